"""Code kernel of one emulated E2B sandbox: a Python process that runs cells
in one namespace, so variables persist between runs.

Protocol (one JSON object per line):

* in, on stdin: ``{"code": str, "env": {name: value}}``, one cell;
* out, on the file descriptor that was stdout when the process started:
  ``{"type": "stdout"|"stderr", "text": str}`` for each printed line (its own
  line end kept; a last piece without one is sent when the cell ends),
  ``{"type": "result", "text": str}`` for the value of a last expression that
  is not None, ``{"type": "error", "name", "value", "traceback"}`` when the
  cell raised, then ``{"type": "end", "execution_count": int}``.

SIGINT interrupts the running cell (it ends with a KeyboardInterrupt error);
between cells it is ignored. The process ends when stdin closes.

Absolute paths under the prefixes named by ``E2B_EMULATOR_MAPPED_PATHS``
(separated by ``os.pathsep``) are opened under ``SANDBOX_ROOT`` by ``open``,
so cells can name sandbox paths such as ``/home/user/x`` or ``/files/x``.
"""

from __future__ import annotations

import ast
import builtins
import io
import json
import os
import signal
import sys
import traceback

_PROTOCOL = os.fdopen(os.dup(1), "w", encoding="utf-8", buffering=1)
_null = os.open(os.devnull, os.O_WRONLY)
os.dup2(_null, 1)
os.close(_null)

_ROOT = os.environ.get("SANDBOX_ROOT", "")
_MAPPED = tuple(p for p in os.environ.get("E2B_EMULATOR_MAPPED_PATHS", "").split(os.pathsep) if p)
_running = False


def _emit(message: dict) -> None:
    _PROTOCOL.write(json.dumps(message) + "\n")
    _PROTOCOL.flush()


def _map(path):
    if isinstance(path, str) and _ROOT:
        for prefix in _MAPPED:
            if path == prefix or path.startswith(prefix.rstrip("/") + "/"):
                return _ROOT + path
    return path


_open = builtins.open


def _mapped_open(file, *args, **kwargs):
    return _open(_map(file), *args, **kwargs)


builtins.open = _mapped_open
io.open = _mapped_open


class _Stream(io.TextIOBase):
    """Sends every complete line as one message; keeps the rest until the
    next line end or the end of the cell."""

    def __init__(self, kind: str) -> None:
        self._kind = kind
        self._pending = ""

    @property
    def encoding(self) -> str:
        return "utf-8"

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        self._pending += text
        *lines, self._pending = self._pending.split("\n")
        for line in lines:
            _emit({"type": self._kind, "text": line + "\n"})
        return len(text)

    def flush(self) -> None:
        pass

    def finish(self) -> None:
        if self._pending:
            _emit({"type": self._kind, "text": self._pending})
            self._pending = ""


def _interrupt(signum, frame):
    if _running:
        raise KeyboardInterrupt


def _compile(code: str):
    tree = ast.parse(code, "<cell>", "exec")
    last = None
    if tree.body and isinstance(tree.body[-1], ast.Expr):
        last = ast.Expression(tree.body.pop().value)
    body = compile(tree, "<cell>", "exec")
    return body, (compile(last, "<cell>", "eval") if last is not None else None)


def _run(code: str, env: dict, namespace: dict) -> None:
    global _running
    saved = {name: os.environ.get(name) for name in env}
    os.environ.update(env)
    out, err = _Stream("stdout"), _Stream("stderr")
    sys.stdout, sys.stderr = out, err
    try:
        try:
            _running = True
            try:
                body, last = _compile(code)
                exec(body, namespace)
                value = eval(last, namespace) if last is not None else None
            finally:
                _running = False
        except BaseException as exc:  # noqa: BLE001 - every failure of the cell is its result
            out.finish()
            err.finish()
            frames = traceback.extract_tb(exc.__traceback__)
            skip = next((i for i, f in enumerate(frames) if f.filename == "<cell>"), len(frames))
            lines = ["Traceback (most recent call last):\n", *traceback.format_list(frames[skip:])]
            lines += traceback.format_exception_only(type(exc), exc)
            _emit({"type": "error", "name": type(exc).__name__, "value": str(exc),
                   "traceback": "".join(lines)})
            return
        out.finish()
        err.finish()
        if value is not None:
            _emit({"type": "result", "text": repr(value)})
    finally:
        sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
        for name, old in saved.items():
            if old is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = old


def main() -> None:
    signal.signal(signal.SIGINT, _interrupt)
    namespace: dict = {"__name__": "__main__", "__builtins__": builtins}
    count = 0
    while True:
        try:
            line = sys.stdin.readline()
        except KeyboardInterrupt:
            continue
        if not line:
            return
        request = json.loads(line)
        count += 1
        _run(request["code"], request.get("env") or {}, namespace)
        _emit({"type": "end", "execution_count": count})


if __name__ == "__main__":
    main()
