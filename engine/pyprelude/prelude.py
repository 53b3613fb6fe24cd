# The helpers every notebook cell sees. They reach the node only through its
# HTTP API at _API, so a cell behaves alike in a kernel, in a one-shot process
# and in the browser. Public names are the cell's vocabulary; everything else
# starts with "_" so a kernel does not hand it to the cells.
# Only what every cell needs is imported here: a cell that calls no helper
# should start about as fast as the interpreter does. The HTTP client, the
# digests and base64 are loaded when a helper first needs them.
import io as _io
import os as _os
import sys as _sys
import time as _time


class _OnFirstUse:
    # A module imported when one of its names is first read.
    def __init__(self, name):
        self._name = name
        self._module = None

    def __getattr__(self, attr):
        if self._module is None:
            self._module = __import__(self._name)
        return getattr(self._module, attr)


_json = _OnFirstUse("json")

_API = __QUORL_API_LITERAL__
_RESULT_MARK = "__QUORL_RESULT__"
_MAX_ROWS = 200
_BROWSER = _sys.platform == "emscripten"
_BUNDLE_FORMAT = 1
_BUNDLE_ERROR_COL = "_model_error"

if not _os.environ.get("MPLBACKEND"):
    _os.environ["MPLBACKEND"] = "Agg"

if not _BROWSER:
    # The interpreter runs isolated, which leaves the user's own packages out.
    try:
        import site as _site

        _user_site = _site.getusersitepackages()
        if _os.path.isdir(_user_site) and _user_site not in _sys.path:
            _sys.path.append(_user_site)
    except Exception:
        pass

# ------------------------------------------------------------ transport


def _url(path):
    return _API.rstrip("/") + path


def _raise_error(answer):
    if isinstance(answer, dict) and answer.get("error"):
        raise RuntimeError(str(answer["error"]))
    return answer


if _BROWSER:

    def _xhr(method, path, body=None, ctype=None, binary=False):
        from js import XMLHttpRequest
        from pyodide.ffi import to_js

        x = XMLHttpRequest.new()
        x.open(method, _url(path), False)
        if binary:
            x.responseType = "arraybuffer"
        if ctype:
            x.setRequestHeader("Content-Type", ctype)
        if body is None:
            x.send()
        elif isinstance(body, (bytes, bytearray)):
            x.send(to_js(bytes(body)))
        else:
            x.send(body)
        return x

    def _xhr_bytes(x):
        from js import Uint8Array

        return bytes(Uint8Array.new(x.response).to_py())

    def _checked_status(path, x):
        if x.status != 200:
            raise RuntimeError("%s: HTTP %s" % (path, x.status))
        return x

    def _post_get(path):
        x = _xhr("GET", path)
        return _raise_error(_json.loads(x.responseText or "{}"))

    def _post(path, body):
        x = _checked_status(path, _xhr("POST", path, _json.dumps(body), "application/json"))
        return _raise_error(_json.loads(x.responseText or "{}"))

    def _post_bytes(path, body):
        x = _checked_status(path, _xhr("POST", path, _json.dumps(body), "application/json", True))
        return _xhr_bytes(x), x.getResponseHeader("Content-Type") or ""

    def _get_bytes(path):
        x = _checked_status(path, _xhr("GET", path, binary=True))
        return _xhr_bytes(x)

    def _post_raw(path, data):
        x = _xhr("POST", path, bytes(data), "application/octet-stream")
        return _raise_error(_json.loads(x.responseText or "{}"))

else:
    _OPENER = None
    _TIMEOUT = 600

    def _request(method, path, data=None, ctype=None):
        global _OPENER
        import urllib.request as _urlrequest

        if _OPENER is None:
            # The node is on this machine: a proxy from the environment never
            # applies.
            _OPENER = _urlrequest.build_opener(_urlrequest.ProxyHandler({}))
        req = _urlrequest.Request(_url(path), data=data, method=method)
        if ctype:
            req.add_header("Content-Type", ctype)
        return _OPENER.open(req, timeout=_TIMEOUT)

    def _post_get(path):
        with _request("GET", path) as r:
            return _raise_error(_json.loads(r.read() or b"{}"))

    def _post(path, body):
        with _request("POST", path, _json.dumps(body).encode("utf-8"), "application/json") as r:
            return _raise_error(_json.loads(r.read() or b"{}"))

    def _post_bytes(path, body):
        with _request("POST", path, _json.dumps(body).encode("utf-8"), "application/json") as r:
            return r.read(), r.headers.get("Content-Type", "")

    def _get_bytes(path):
        with _request("GET", path) as r:
            return r.read()

    def _post_raw(path, data):
        import urllib.error as _urlerror

        try:
            with _request("POST", path, bytes(data), "application/octet-stream") as r:
                return _raise_error(_json.loads(r.read() or b"{}"))
        except _urlerror.HTTPError as e:
            try:
                answer = _json.loads(e.read() or b"{}")
            except ValueError:
                answer = {}
            if isinstance(answer, dict) and answer.get("error"):
                raise RuntimeError(str(answer["error"])) from None
            raise RuntimeError("%s: HTTP %s" % (path, e.code)) from None


# ---------------------------------------------------------------- pandas

_pandas_state = []


def _pandas():
    # Imported once and only when a helper needs it: a plain cell runs
    # without pandas, and its import chatter never reaches the cell.
    if not _pandas_state:
        pd = None
        try:
            import contextlib
            import warnings

            with warnings.catch_warnings(), contextlib.redirect_stderr(_io.StringIO()):
                warnings.simplefilter("ignore")
                import pandas as pd
        except Exception:
            pd = None
        _pandas_state.append(pd)
    return _pandas_state[0]


def _frame(rows, columns=None):
    pd = _pandas()
    rows = list(rows)
    if pd is None:
        if columns is not None:
            return [r if isinstance(r, dict) else dict(zip(columns, r)) for r in rows]
        return rows
    if columns is not None:
        return pd.DataFrame(rows, columns=list(columns))
    return pd.DataFrame(rows)


def _flatten(doc):
    if not isinstance(doc, dict):
        return {"doc": doc}
    out = {}
    for k, v in doc.items():
        if isinstance(v, dict):
            for ik, iv in v.items():
                out["%s.%s" % (k, ik)] = iv
        else:
            out[k] = v
    return out


def _records(frame):
    # Rows of a frame as plain objects, dates in ISO form.
    return _json.loads(frame.to_json(orient="records", date_format="iso"))


# ------------------------------------------------------------------- SQL

_last_transport = [None]


def transport():
    return _last_transport[0]


def _parquet_reader():
    import importlib.util

    return any(importlib.util.find_spec(m) is not None for m in ("pyarrow", "fastparquet"))


def sql(query, direct=False):
    if direct:
        out = _direct_sql(query)
        _last_transport[0] = "direct"
        return out
    pd = _pandas()
    if pd is not None and _parquet_reader():
        data, ctype = _post_bytes("/api/sql", {"query": query, "format": "parquet"})
        if "parquet" in (ctype or "") or data[:4] == b"PAR1":
            _last_transport[0] = "parquet"
            return pd.read_parquet(_io.BytesIO(data))
        _raise_error(_json.loads(data.decode("utf-8") or "{}"))
    answer = _post("/api/sql", {"query": query})
    _last_transport[0] = "json"
    return _frame(answer.get("rows") or [], answer.get("columns"))


_duck = []


def _direct_sql(query):
    if _BROWSER:
        raise RuntimeError("direct=True reads the node's files; run this cell on the host runtime")
    try:
        import duckdb
    except ImportError:
        raise RuntimeError(
            "direct=True needs the duckdb package in the host runtime: orvantis python install 3.12 pandas duckdb"
        ) from None
    if not _duck:
        views = _post_get("/api/python/views")
        con = duckdb.connect()
        for stmt in views.get("statements") or []:
            con.execute(stmt)
        _duck.append(con)
    cur = _duck[0].execute(query)
    if _pandas() is not None:
        return cur.df()
    names = [d[0] for d in cur.description or []]
    return [dict(zip(names, row)) for row in cur.fetchall()]


# ------------------------------------------------------------- documents


def find(collection, filter=None, limit=None):
    answer = _post(
        "/api/doc/find",
        {"collection": collection, "filter": {} if filter is None else filter, "limit": limit or 0},
    )
    return _frame([_flatten(d) for d in answer.get("documents") or []])


def aggregate(collection, pipeline):
    answer = _post("/api/doc/aggregate", {"collection": collection, "pipeline": pipeline})
    return _frame([_flatten(d) for d in answer.get("documents") or []])


def put(collection, docs):
    pd = _sys.modules.get("pandas")
    if pd is not None and isinstance(docs, pd.DataFrame):
        docs = _records(docs)
    elif isinstance(docs, dict):
        docs = [docs]
    else:
        docs = list(docs)
    return _post("/api/doc/put", {"collection": collection, "documents": docs})


# --------------------------------------------------------- library files


def _file_entry(name, version=None):
    if version:
        for e in _post_get("/api/files?all=1"):
            if e.get("name") == name and str(e.get("hash", "")).startswith(version):
                return e
        return None
    best = None
    for e in _post_get("/api/files"):
        if e.get("name") == name and e.get("head") and (best is None or e.get("ts", 0) > best.get("ts", 0)):
            best = e
    return best


def _quote_name(name):
    import urllib.parse

    return urllib.parse.quote(name, safe="")


def save_file(name, source):
    if isinstance(source, (bytes, bytearray, memoryview)):
        data = bytes(source)
    else:
        with open(source, "rb") as f:
            data = f.read()
    if not data:
        raise ValueError("save_file: nothing to save for %r" % (name,))
    path = "/api/add?name=" + _quote_name(name)
    current = _file_entry(name)
    if current is not None:
        path += "&update=" + _quote_name(str(current["hash"]))
    return _post_raw(path, data)


def _private_dir(path):
    # The local copies are trusted only inside a folder nobody else can
    # write to: made 0700, and refused when it is not this user's own.
    try:
        _os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    import stat

    st = _os.lstat(path)
    if not stat.S_ISDIR(st.st_mode) or (hasattr(_os, "getuid") and st.st_uid != _os.getuid()):
        raise PermissionError("the file cache %s is not a folder of this user's own" % path)
    if st.st_mode & 0o077:
        _os.chmod(path, 0o700)
    return path


def _cache_dir():
    base = _os.environ.get("XDG_CACHE_HOME", "")
    if not _os.path.isabs(base):
        home = _os.environ.get("HOME", "")
        base = _os.path.join(home, ".cache") if _os.path.isabs(home) else ""
    if base:
        _os.makedirs(base, mode=0o700, exist_ok=True)
        return _private_dir(_os.path.join(base, "orvantis-files"))
    import tempfile

    uid = _os.getuid() if hasattr(_os, "getuid") else 0
    return _private_dir(_os.path.join(tempfile.gettempdir(), "orvantis-files-%d" % uid))


def _blob_root(chunks):
    # The name a library gives content: the root of the SHA-256 tree over
    # its 16 KiB blocks, padded with zero leaves to a power of two.
    import hashlib as _hashlib

    layer = [_hashlib.sha256(c).digest() for c in chunks]
    if not layer:
        return ""
    width = 1
    while width < len(layer):
        width *= 2
    layer += [bytes(32)] * (width - len(layer))
    while len(layer) > 1:
        layer = [_hashlib.sha256(layer[i] + layer[i + 1]).digest() for i in range(0, len(layer), 2)]
    return layer[0].hex()


def _file_chunks(f):
    while True:
        c = f.read(16384)
        if not c:
            return
        yield c


def _copy_ok(path, entry):
    try:
        with open(path, "rb") as f:
            if _os.fstat(f.fileno()).st_size != entry.get("length"):
                return False
            return _blob_root(_file_chunks(f)) == entry.get("hash")
    except OSError:
        return False


def _write_new(path, data):
    # O_EXCL: the bytes go into a file this process made, never into one
    # someone planted under the name.
    flags = _os.O_WRONLY | _os.O_CREAT | _os.O_EXCL | getattr(_os, "O_NOFOLLOW", 0) | getattr(_os, "O_BINARY", 0)
    try:
        fd = _os.open(path, flags, 0o600)
    except FileExistsError:
        _os.unlink(path)
        fd = _os.open(path, flags, 0o600)
    with _os.fdopen(fd, "wb") as f:
        f.write(data)


def file_path(name, version=None):
    entry = _file_entry(name, version)
    if entry is None:
        raise FileNotFoundError(
            "no file named %r%s in this library" % (name, (" at version " + version) if version else "")
        )
    h = str(entry["hash"])
    folder = _private_dir(_os.path.join(_cache_dir(), h[:16]))
    path = _os.path.join(folder, _os.path.basename(name) or h)
    if _copy_ok(path, entry):
        return path
    if not entry.get("local", True):
        began = _time.monotonic()
        while True:
            data, _ = _post_bytes("/api/fetch", {"hash": h})
            answer = _json.loads(data or b"{}")
            status = answer.get("status")
            if status == "done":
                break
            if status != "running" or _time.monotonic() - began > 600:
                why = answer.get("error") or (status if status != "running" else "") or "timed out"
                raise RuntimeError("fetching %r from a peer: %s" % (name, why))
            _time.sleep(0.5)
    data = _get_bytes("/api/blob/" + h)
    if len(data) != entry.get("length") or _blob_root(data[i : i + 16384] for i in range(0, len(data), 16384)) != h:
        raise RuntimeError("the node's bytes for %r do not match its hash %s" % (name, h))
    part = "%s.part%d" % (path, _os.getpid())
    _write_new(part, data)
    _os.replace(part, path)
    return path


def open_file(name, mode="rb"):
    if mode not in ("rb", "r"):
        raise ValueError("open_file reads; use save_file(name, source) to write")
    path = file_path(name)
    if mode == "r":
        return open(path, "r", encoding="utf-8")
    return open(path, "rb")


# ---------------------------------------------------------- model bundles

__QUORL_BUNDLE_LIB__


def _same_answers(a, b):
    if list(a.columns) != list(b.columns) or len(a) != len(b):
        return False
    pd = _pandas()
    for c in a.columns:
        x, y = a[c].reset_index(drop=True), b[c].reset_index(drop=True)
        if pd.api.types.is_float_dtype(x) and pd.api.types.is_float_dtype(y):
            d = (x - y).abs()
            if bool((d > 0.001).any()):
                return False
        elif [repr(v) for v in x] != [repr(v) for v in y]:
            return False
    return True


def _found_requires(source):
    import ast

    found = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            found.update(a.name.split(".")[0] for a in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            found.add(node.module.split(".")[0])
    std = getattr(_sys, "stdlib_module_names", frozenset())
    return sorted(m for m in found if m not in std and m not in _sys.builtin_module_names)


def _found_versions(mods):
    versions = {}
    try:
        import importlib.metadata as md

        dists = md.packages_distributions()
        for m in mods:
            if dists.get(m):
                versions[m] = md.version(dists[m][0])
    except Exception:
        pass
    return versions


def _bundle_source(load):
    import inspect
    import textwrap

    if callable(load) and not isinstance(load, str):
        try:
            src = textwrap.dedent(inspect.getsource(load))
        except (OSError, TypeError):
            raise ValueError(
                "cannot read the source of load; define it in a cell with def, or pass its source as a string"
            ) from None
        if getattr(load, "__name__", "load") != "load":
            src = src.rstrip("\n") + "\n\nload = %s\n" % load.__name__
        return src
    return textwrap.dedent(str(load))


def _zip_folder(folder, out):
    import zipfile

    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for root, dirs, files in _os.walk(folder):
            dirs.sort()
            for f in sorted(files):
                full = _os.path.join(root, f)
                z.write(full, _os.path.relpath(full, folder))


def save_model(name, load, files=None, sample=None, inputs=None, outputs=None, requires=None, gpu="used"):
    import shutil
    import tempfile

    if gpu not in ("needed", "used", "none"):
        raise ValueError('gpu is "needed", "used" or "none"')
    source = _bundle_source(load)
    work = tempfile.mkdtemp(prefix="orvantis-bundle-")
    out_dir = None
    try:
        files_dir = _os.path.join(work, "files")
        _os.mkdir(files_dir)
        for key, value in (files or {}).items():
            if not key or key in (".", "..") or "/" in key or "\\" in key:
                raise ValueError("file name %r: a plain name, no directories" % (key,))
            dest = _os.path.join(files_dir, key)
            if isinstance(value, (bytes, bytearray, memoryview)):
                with open(dest, "wb") as f:
                    f.write(bytes(value))
            elif _os.path.isdir(value):
                shutil.copytree(value, dest)
            else:
                shutil.copyfile(value, dest)
        predict = _bundle_compile(source)(files_dir)
        if not callable(predict):
            raise ValueError("load(dir) did not return a predict function")
        declared = None
        if outputs is not None:
            declared = [o["name"] if isinstance(o, dict) else str(o) for o in outputs]
        if sample is not None:
            if inputs is None:
                inputs = [str(c) for c in sample.columns]
            check = _bundle_checked(name, list(inputs), declared, predict)
            answer = check(sample).reset_index(drop=True)
            if len(sample) > 1:
                back = check(sample.iloc[::-1]).iloc[::-1].reset_index(drop=True)
                if not _same_answers(answer, back):
                    raise ValueError(
                        "predict gives different answers for the same rows in another order: rows out must follow "
                        "rows in, and a row's answer must not depend on its neighbours"
                    )
            if outputs is None:
                outputs = [
                    {"name": str(c), "type": _bundle_dtype(answer[c])} for c in answer.columns if c != _BUNDLE_ERROR_COL
                ]
        if not inputs:
            raise ValueError("pass sample= (a few rows of input) or inputs= (the column names predict reads)")
        inputs = [str(c) for c in inputs]
        outs = [o if isinstance(o, dict) else {"name": str(o), "type": ""} for o in outputs or []]
        clash = [o["name"] for o in outs if o["name"] in inputs or o["name"] == "_id"]
        if clash:
            raise ValueError("output column(s) %s would overwrite an input or _id" % ", ".join(clash))
        if requires is not None:
            req = sorted(set(requires))
            versions = _found_versions(req)
        else:
            req = _found_requires(source)
            versions = _found_versions(req)
        meta = {
            "format": _BUNDLE_FORMAT,
            "name": name,
            "inputs": inputs,
            "outputs": outs,
            "requires": req,
            "versions": versions,
            "gpu": gpu,
            "python": "%d.%d" % _sys.version_info[:2],
            "checked": sample is not None,
            "created": _time.strftime("%Y-%m-%dT%H:%M:%SZ", _time.gmtime()),
        }
        with open(_os.path.join(work, "bundle.json"), "w", encoding="utf-8") as f:
            _json.dump(meta, f, indent=2)
        with open(_os.path.join(work, "predict.py"), "w", encoding="utf-8") as f:
            f.write(source)
        out_dir = tempfile.mkdtemp(prefix="orvantis-bundle-")
        bundle = _os.path.join(out_dir, "%s.model" % name)
        _zip_folder(work, bundle)
        answer = save_file("%s.model" % name, bundle)
        meta["hash"] = answer.get("hash")
        meta["length"] = answer.get("length")
        return meta
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if out_dir:
            shutil.rmtree(out_dir, ignore_errors=True)


def load_model(name, version=None):
    meta, predict = _bundle_open(file_path("%s.model" % name, version))
    predict.meta = meta
    return predict


# ----------------------------------------------------------------- show


def _jsonable(v):
    if isinstance(v, float) and (v != v or v in (float("inf"), float("-inf"))):
        return str(v)
    if isinstance(v, dict):
        return {str(k): _jsonable(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [_jsonable(x) for x in v]
    if v is None or isinstance(v, (str, int, float, bool)):
        return v
    return str(v)


def _emit_result(columns, rows, count):
    body = {"columns": [str(c) for c in columns], "rows": _jsonable(list(rows[:_MAX_ROWS])), "count": count}
    print(_RESULT_MARK + _json.dumps(body, allow_nan=False))


def _print_html(html):
    import base64 as _base64

    print("data:text/html;base64," + _base64.b64encode(html.encode("utf-8")).decode("ascii"))


def _escape(v):
    return str(v).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _show_frame(pd, frame):
    head = frame.head(_MAX_ROWS)
    idx = frame.index
    plain = isinstance(idx, pd.RangeIndex) and idx.start == 0 and idx.step == 1
    html = head.to_html(border=0, classes="nbframe", index=not plain)
    if len(frame) > _MAX_ROWS:
        html += '<div class="nbmore">%d rows x %d columns, first %d shown</div>' % (
            len(frame),
            len(frame.columns),
            _MAX_ROWS,
        )
    _print_html(html)
    _emit_result(head.columns, _records(head), len(head))


def _show_records(items):
    columns = []
    for it in items:
        for k in it:
            if k not in columns:
                columns.append(k)
    parts = ['<table class="nbframe"><thead><tr>']
    parts += ["<th>%s</th>" % _escape(c) for c in columns]
    parts.append("</tr></thead><tbody>")
    for it in items[:_MAX_ROWS]:
        parts.append("<tr>" + "".join("<td>%s</td>" % _escape(it.get(c, "")) for c in columns) + "</tr>")
    parts.append("</tbody></table>")
    if len(items) > _MAX_ROWS:
        parts.append('<div class="nbmore">%d rows, first %d shown</div>' % (len(items), _MAX_ROWS))
    _print_html("".join(parts))
    _emit_result(columns, items, len(items))


def _show_figure(fig):
    import base64 as _base64
    import warnings

    buf = _io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fig.savefig(buf, format="png", bbox_inches="tight", dpi=110)
    print("data:image/png;base64," + _base64.b64encode(buf.getvalue()).decode("ascii"))


def show(obj):
    if obj is None:
        return
    # A frame can only exist once pandas is imported: a plain value never
    # pays for the import.
    pd = _sys.modules.get("pandas")
    if pd is not None:
        if isinstance(obj, pd.Series):
            obj = obj.to_frame()
        if isinstance(obj, pd.DataFrame):
            return _show_frame(pd, obj)
    if isinstance(obj, list) and obj and all(isinstance(x, dict) for x in obj):
        return _show_records(obj)
    if callable(getattr(obj, "savefig", None)):
        return _show_figure(obj)
    print(repr(obj))


def _show_open_figures():
    plt = _sys.modules.get("matplotlib.pyplot")
    if plt is None:
        return
    for num in sorted(plt.get_fignums()):
        show(plt.figure(num))
    plt.close("all")
