

# ------------------------------------------------------------ one cell


def _print_exception(kind, value, tb):
    import traceback

    traceback.print_exception(kind, value, tb)


class _CellLines:
    # Tracebacks and inspect.getsource read the cell's lines from the line
    # cache (the interpreter's built-in printer reads only real files). They
    # go in when something first loads that module, not before every cell:
    # loading it cost more than a small cell's own work.
    def __init__(self, source):
        self.entry = (len(source), None, source.splitlines(True), "<cell>")

    def find_spec(self, name, path=None, target=None):
        if name != "linecache":
            return None
        _sys.meta_path.remove(self)
        from importlib.util import find_spec

        spec = find_spec(name)
        if spec is not None and spec.loader is not None:
            spec.loader = _FillingLoader(spec.loader, self.entry)
        return spec


class _FillingLoader:
    def __init__(self, loader, entry):
        self._loader = loader
        self._entry = entry

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module):
        self._loader.exec_module(module)
        module.cache["<cell>"] = self._entry

    def __getattr__(self, name):
        return getattr(self._loader, name)


def _run_cell(source):
    # The syntax tree comes from the compiler itself: the ast module around
    # it costs a cell more to import than the cell's own work.
    import _ast

    lines = _CellLines(source)
    if "linecache" in _sys.modules:
        _sys.modules["linecache"].cache["<cell>"] = lines.entry
    else:
        _sys.meta_path.insert(0, lines)
    _sys.excepthook = _print_exception
    tree = compile(source, "<cell>", "exec", _ast.PyCF_ONLY_AST)
    space = globals()
    if tree.body and isinstance(tree.body[-1], _ast.Expr):
        last = tree.body.pop()
        exec(compile(tree, "<cell>", "exec"), space)
        show(eval(compile(_ast.Expression(last.value), "<cell>", "eval"), space))
    else:
        exec(compile(tree, "<cell>", "exec"), space)
    _show_open_figures()


_run_cell(__QUORL_SRC_LITERAL__)
