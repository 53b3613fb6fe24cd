# The prelude of a one-shot cell, compiled once rather than for every cell:
# compiling its text took most of what a cell costs beyond the interpreter.
# The text is kept in this user's own cache folder under its digest, and
# Python's bytecode cache beside it keeps the compiled code. The copy is
# used only once its bytes are the text carried here (one that differs is
# written again); when anything is amiss (no cache folder, one someone else
# owns or may write to, a failed write) the text is compiled as it is.
_API_BASE = __QUORL_API_LITERAL__


def _prelude_code(text, digest):
    import os
    import stat

    try:
        base = os.environ.get("XDG_CACHE_HOME", "")
        if not os.path.isabs(base):
            home = os.environ.get("HOME", "")
            base = os.path.join(home, ".cache") if os.path.isabs(home) else ""
        if base and hasattr(os, "getuid"):
            folder = os.path.join(base, "orvantis-prelude")
            os.makedirs(folder, mode=0o700, exist_ok=True)
            st = os.lstat(folder)
            if stat.S_ISDIR(st.st_mode) and st.st_uid == os.getuid() and not st.st_mode & 0o077:
                path = os.path.join(folder, digest + ".py")
                data = text.encode("utf-8")
                try:
                    with open(path, "rb") as f:
                        same = f.read() == data
                except FileNotFoundError:
                    same = False
                if not same:
                    # Written whole under another name first: a cell running
                    # beside never reads half a copy.
                    part = "%s.%d.part" % (path, os.getpid())
                    with os.fdopen(os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
                        f.write(data)
                    os.replace(part, path)
                from importlib.machinery import SourceFileLoader

                return SourceFileLoader("_quorl_prelude", path).get_code("_quorl_prelude")
    except Exception:
        pass
    return compile(text, "<string>", "exec")


exec(_prelude_code(__QUORL_PRELUDE_LITERAL__, __QUORL_PRELUDE_DIGEST__), globals())
del _prelude_code
