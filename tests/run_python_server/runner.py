"""Runs one piece of code for the run-python stand-in.

Arguments: the files root, the code file and the result file. The code's
output goes to standard output; the outcome (status, return value as JSON with
strings raw and None left out, error text) is written to the result file.
Paths under "/files" are mapped into the files root, and no file or directory
outside the root may be created or written.
"""

from __future__ import annotations

import ast
import builtins
import json
import os
import sys
import traceback

ROOT, CODE_PATH, RESULT_PATH = sys.argv[1:4]
ROOT = os.path.realpath(ROOT)
FILES = "/files"
_open, _makedirs = builtins.open, os.makedirs


def _map(path):
    if isinstance(path, os.PathLike):
        path = os.fspath(path)
    if isinstance(path, str) and (path == FILES or path.startswith(FILES + "/")):
        return os.path.join(ROOT, path[len(FILES):].lstrip("/"))
    return path


def _inside_root(path) -> bool:
    real = os.path.realpath(path)
    return real == ROOT or real.startswith(ROOT + os.sep)


def _guarded_open(file, mode="r", *args, **kwargs):
    file = _map(file)
    if isinstance(file, str) and any(c in mode for c in "wax+") and not _inside_root(file):
        raise PermissionError(f"writing outside the sandbox folder is not allowed: {file!r}")
    return _open(file, mode, *args, **kwargs)


def _guarded_makedirs(name, *args, **kwargs):
    name = _map(name)
    if not _inside_root(name):
        raise PermissionError(f"creating directories outside the sandbox folder is not allowed: {name!r}")
    return _makedirs(name, *args, **kwargs)


def _mapped(fn):
    return lambda path, *a, **k: fn(_map(path), *a, **k)


builtins.open = _guarded_open
os.makedirs = _guarded_makedirs
for _name in ("exists", "isfile", "isdir", "getsize"):
    setattr(os.path, _name, _mapped(getattr(os.path, _name)))
os.listdir = _mapped(os.listdir)
os.stat = _mapped(os.stat)


def _result(status, return_value=None, error=None):
    with _open(RESULT_PATH, "w", encoding="utf-8") as f:
        json.dump({"status": status, "return_value": return_value, "error": error}, f)


def main() -> None:
    with _open(CODE_PATH, encoding="utf-8") as f:
        source = f.read()
    try:
        tree = ast.parse(source, "main.py")
    except SyntaxError as exc:
        _result("run-error", error="".join(traceback.format_exception_only(exc)).rstrip("\n"))
        return
    last = tree.body.pop() if tree.body and isinstance(tree.body[-1], ast.Expr) else None
    namespace = {"__name__": "__main__"}
    try:
        exec(compile(tree, "main.py", "exec"), namespace)
        value = eval(compile(ast.Expression(last.value), "main.py", "eval"), namespace) if last else None
    except BaseException as exc:  # the code's own failure, SystemExit included
        sys.stdout.flush()
        text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__.tb_next)).rstrip("\n")
        _result("run-error", error=text)
        return
    sys.stdout.flush()
    if value is None:
        _result("success")
    else:
        _result("success", return_value=value if isinstance(value, str) else json.dumps(value, default=repr))


if __name__ == "__main__":
    main()
