

# ---------------------------------------------------------- kernel loop


def _kernel_main(nonce):
    import ast
    import builtins
    import json
    import linecache
    import traceback
    import types

    prefix = ("\x1e" + nonce + " ").encode("utf-8")
    # The protocol keeps the real standard input; a cell that asks for input
    # reads end of file, never a request line.
    proto = _os.fdopen(_os.dup(0), "rb")
    null = _os.open(_os.devnull, _os.O_RDONLY)
    _os.dup2(null, 0)
    _os.close(null)
    _sys.stdin = open(_os.devnull, "r")

    space = {k: v for k, v in globals().items() if not k.startswith("_")}
    space["__name__"] = "__main__"
    space["__builtins__"] = builtins
    own = dict(space)
    base = set(space)

    def mark(fd, obj):
        for s in (_sys.stdout, _sys.stderr):
            try:
                s.flush()
            except Exception:
                pass
        data = prefix + json.dumps(obj, ensure_ascii=False).encode("utf-8") + b"\n"
        while data:
            data = data[_os.write(fd, data) :]

    def cell_frames(tb):
        return [f for f in traceback.extract_tb(tb) if f.filename.startswith("<cell-")]

    def run(n, source):
        name = "<cell-%s>" % n
        linecache.cache[name] = (len(source), None, source.splitlines(True), name)
        try:
            tree = ast.parse(source, name)
            last = None
            if tree.body and isinstance(tree.body[-1], ast.Expr):
                last = tree.body.pop()
            exec(compile(tree, name, "exec"), space)
            if last is not None:
                show(eval(compile(ast.Expression(last.value), name, "eval"), space))
            _show_open_figures()
            return 0
        except SystemExit as e:
            if e.code is None:
                return 0
            return e.code if isinstance(e.code, int) else 1
        except KeyboardInterrupt as e:
            text = "Traceback (most recent call last):\n"
            text += "".join(traceback.format_list(cell_frames(e.__traceback__)))
            _sys.stderr.write(text + "KeyboardInterrupt\n")
            return 130
        except BaseException as e:
            tb = e.__traceback__
            while tb is not None and not tb.tb_frame.f_code.co_filename.startswith("<cell-"):
                tb = tb.tb_next
            _sys.stderr.write("".join(traceback.format_exception(type(e), e, tb)))
            return 1

    def entry(name, v):
        t = type(v)
        mod = getattr(t, "__module__", "") or ""
        tname = t.__name__ if mod in ("builtins", "__main__") else "%s.%s" % (mod.split(".")[0], t.__name__)
        if isinstance(v, type):
            kind = "class"
        elif (
            callable(v)
            and not hasattr(v, "shape")
            and isinstance(v, (types.FunctionType, types.BuiltinFunctionType, types.MethodType))
        ):
            kind = "function"
        else:
            kind = "value"
        e = {"kind": kind, "type": tname, "size": "", "value": "", "name": name}
        try:
            fill(e, v, kind)
        except Exception:
            pass
        return e

    def fill(e, v, kind):
        shape = getattr(v, "shape", None) if kind != "class" else None
        if shape is not None and not callable(shape):
            try:
                dims = tuple(shape)
                if all(isinstance(d, int) or hasattr(d, "__index__") for d in dims):
                    e["size"] = " \u00d7 ".join(str(int(d)) for d in dims) if dims else "scalar"
                else:
                    e["size"] = str(shape)
            except TypeError:
                e["size"] = str(shape)
            dtype = getattr(v, "dtype", None)
            if dtype is not None and not callable(dtype):
                e["value"] = str(getattr(dtype, "name", None) or dtype)
            device = getattr(v, "device", None)
            if device is not None and not callable(device):
                text = str(device)
                if not text.lower().startswith("cpu"):
                    where = text.rsplit("device:", 1)[-1]
                    e["value"] = e["value"] + " on " + where if e["value"] else "on " + where
            return
        if isinstance(v, str):
            e["size"] = "%d chars" % len(v)
            e["value"] = repr(v[:60]) + ("\u2026" if len(v) > 60 else "")
            return
        if isinstance(v, (bytes, bytearray)):
            e["size"] = "%d bytes" % len(v)
            e["value"] = repr(v[:60]) + ("\u2026" if len(v) > 60 else "")
            return
        if v is None or isinstance(v, (bool, int, float, complex)):
            e["value"] = repr(v)[:80]
            return
        if isinstance(v, (list, tuple, set, frozenset, dict)):
            e["size"] = "%d items" % len(v)
            return
        if kind != "value":
            return
        if getattr(v, "built", False) and callable(getattr(v, "count_params", None)):
            e["size"] = "{:,} parameters".format(int(v.count_params()))
        elif callable(getattr(v, "parameters", None)) and callable(getattr(v, "state_dict", None)):
            e["size"] = "{:,} parameters".format(int(sum(p.numel() for p in v.parameters())))
        elif hasattr(v, "__len__"):
            e["size"] = "%d items" % len(v)

    def describe():
        out = []
        for name, v in list(space.items()):
            if name.startswith("_") or (name in base and own.get(name) is v):
                continue
            if isinstance(v, types.ModuleType):
                continue
            try:
                out.append(entry(name, v))
            except Exception:
                continue
        order = {"value": 0, "function": 1, "class": 2}
        out.sort(key=lambda e: (order.get(e["kind"], 3), e["name"].lower()))
        return out[:300]

    mark(1, {"ready": True, "pid": _os.getpid()})
    while True:
        try:
            line = proto.readline()
        except KeyboardInterrupt:
            continue
        if not line:
            return
        try:
            req = json.loads(line)
        except ValueError:
            continue
        if not isinstance(req, dict) or req.get("op") != "run":
            continue
        n = req.get("id") or 0
        code = run(n, req.get("source") or "")
        mark(2, {"id": n})
        try:
            described = describe()
        except Exception:
            described = []
        mark(1, {"id": n, "code": code, "vars": described})


_kernel_main(__QUORL_NONCE_LITERAL__)
