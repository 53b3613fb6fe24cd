

# ------------------------------------------------------------ one cell


def _run_cell(source):
    import ast
    import linecache
    import traceback

    # Tracebacks and inspect.getsource read the cell's lines from here; the
    # interpreter's built-in printer reads only real files, the traceback
    # module the line cache too.
    linecache.cache["<cell>"] = (len(source), None, source.splitlines(True), "<cell>")
    _sys.excepthook = traceback.print_exception
    tree = ast.parse(source, "<cell>")
    space = globals()
    if tree.body and isinstance(tree.body[-1], ast.Expr):
        last = tree.body.pop()
        exec(compile(tree, "<cell>", "exec"), space)
        show(eval(compile(ast.Expression(last.value), "<cell>", "eval"), space))
    else:
        exec(compile(tree, "<cell>", "exec"), space)
    _show_open_figures()


_run_cell(__QUORL_SRC_LITERAL__)
