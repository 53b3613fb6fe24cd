# Model bundles: a zip of bundle.json, predict.py and files/. Loading one runs
# its predict.py: a bundle is code, trusted as much as whoever saved it.


def _bundle_digest(path):
    import hashlib

    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def _bundle_extracted(folder, digest):
    # An extraction counts only when its marker names the very bundle it came
    # from; a folder someone else left under the name does not.
    import os

    try:
        with open(os.path.join(folder, ".extracted"), "r", encoding="ascii") as f:
            return f.read().strip() == digest
    except (OSError, UnicodeDecodeError):
        return False


def _bundle_extract(path):
    import os
    import shutil
    import tempfile
    import zipfile

    digest = _bundle_digest(path)
    folder = path + ".d"
    if _bundle_extracted(folder, digest):
        return folder
    with zipfile.ZipFile(path) as z:
        for member in z.namelist():
            parts = member.replace("\\", "/").split("/")
            if member.startswith(("/", "\\")) or ".." in parts:
                raise ValueError("bundle member %r leaves the bundle" % (member,))
        if os.path.lexists(folder):
            if os.path.isdir(folder) and not os.path.islink(folder):
                shutil.rmtree(folder, ignore_errors=True)
            else:
                os.unlink(folder)
        part = tempfile.mkdtemp(
            prefix="%s.part%d-" % (os.path.basename(folder), os.getpid()), dir=os.path.dirname(folder) or "."
        )
        try:
            z.extractall(part)
            fd = os.open(os.path.join(part, ".extracted"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "w", encoding="ascii") as f:
                f.write(digest + "\n")
            try:
                os.rename(part, folder)
            except OSError:
                # Another process finished first.
                if not _bundle_extracted(folder, digest):
                    raise
                shutil.rmtree(part, ignore_errors=True)
        except BaseException:
            shutil.rmtree(part, ignore_errors=True)
            raise
    return folder


def _bundle_compile(source):
    ns = {"__name__": "model_bundle"}
    exec(compile(source, "predict.py", "exec"), ns)
    load = ns.get("load")
    if not callable(load):
        raise ValueError("the bundle's predict.py does not define load(dir)")
    return load


def _bundle_checked(name, inputs, outputs, predict):
    import pandas as pd

    inputs = list(inputs)

    def checked(frame):
        lacking = [c for c in inputs if c not in frame.columns]
        if lacking:
            raise ValueError("the model %r reads column(s) %s, which the frame lacks" % (name, ", ".join(lacking)))
        given = frame[inputs].reset_index(drop=True)
        answer = predict(given)
        if not isinstance(answer, pd.DataFrame):
            answer = pd.DataFrame(answer)
        if len(answer) != len(given):
            raise ValueError(
                "the model %r returned %d row(s) for %d: a bundle returns one row per input row, in the same order"
                % (name, len(answer), len(given))
            )
        if outputs:
            got = [str(c) for c in answer.columns if c != "_model_error"]
            if sorted(got) != sorted(str(o) for o in outputs):
                raise ValueError(
                    "the model %r declares outputs %s and returned %s" % (name, ", ".join(outputs), ", ".join(got))
                )
        return answer

    return checked


def _bundle_open(path):
    import json
    import os

    folder = _bundle_extract(path)
    with open(os.path.join(folder, "bundle.json"), "r", encoding="utf-8") as f:
        meta = json.load(f)
    if meta.get("format") != 1:
        raise ValueError("bundle format %r, this node reads %d" % (meta.get("format"), 1))
    with open(os.path.join(folder, "predict.py"), "r", encoding="utf-8") as f:
        source = f.read()
    predict = _bundle_compile(source)(os.path.join(folder, "files"))
    if not callable(predict):
        raise ValueError("the bundle's load(dir) did not return a predict function")
    outputs = [o.get("name") if isinstance(o, dict) else str(o) for o in meta.get("outputs") or []]
    return meta, _bundle_checked(meta.get("name", ""), meta.get("inputs") or [], outputs, predict)


def _bundle_dtype(column):
    import pandas as pd

    t = pd.api.types
    if t.is_bool_dtype(column):
        return "boolean"
    if t.is_integer_dtype(column):
        return "integer"
    if t.is_float_dtype(column):
        return "number"
    if t.is_datetime64_any_dtype(column):
        return "timestamp"
    for v in column:
        if v is None:
            continue
        if isinstance(v, str):
            return "string"
        if isinstance(v, dict):
            return "struct"
        if hasattr(v, "__len__") and not isinstance(v, (bytes, bytearray)):
            return "list"
        return type(v).__name__
    return "string"
