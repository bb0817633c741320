"""Stand-in for the MCP run-python server, for tests.

Speaks MCP over its standard input and output, one JSON object per line, and
offers one tool, ``run_python_code`` (argument ``python_code``). The code
really runs, in a child Python process (``runner.py``) whose working directory
and whose ``/files`` directory are one temporary folder owned by this server.
The answer text has the server's layout::

    <status>success</status>
    <output>...</output>
    <return_value>...</return_value>

or an ``<error>`` tag; statuses are "success", "install-error" (an imported
module that is not available) and "run-error". A closing tag inside a tag's
content is escaped (``&lt;/output&gt;``).

Fault switches are command-line flags (see ``main``).
"""

from __future__ import annotations

import argparse
import ast
import importlib.util
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "runner.py")


def _escape(text: str, tag: str) -> str:
    return text.replace(f"</{tag}>", f"&lt;/{tag}&gt;")


def _missing_modules(code: str) -> list[str]:
    try:
        tree = ast.parse(code)
    except SyntaxError:
        return []
    names: list[str] = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names.extend(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.append(node.module.split(".")[0])
    return [n for n in dict.fromkeys(names) if importlib.util.find_spec(n) is None]


def run_python(code: str, root: str, scratch: str) -> str:
    missing = _missing_modules(code)
    if missing:
        error = f"ValueError: Can't find a pure Python 3 wheel for: {', '.join(repr(m) for m in missing)}"
        return f"<status>install-error</status>\n<error>{_escape(error, 'error')}</error>"
    code_path = os.path.join(scratch, "main.py")
    result_path = os.path.join(scratch, "result.json")
    with open(code_path, "w", encoding="utf-8") as f:
        f.write(code)
    if os.path.exists(result_path):
        os.remove(result_path)
    proc = subprocess.run(
        [sys.executable, RUNNER, root, code_path, result_path],
        cwd=root,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        env={k: v for k, v in os.environ.items() if k not in ("PYTHONDEVMODE", "PYTHONWARNINGS")},
    )
    output = proc.stdout.decode("utf-8", "replace")
    if output.endswith("\n"):
        output = output[:-1]
    try:
        with open(result_path, encoding="utf-8") as f:
            outcome = json.load(f)
    except OSError:
        outcome = {"status": "run-error", "error": f"runner exited with status {proc.returncode}"}
    parts = [f"<status>{outcome['status']}</status>"]
    if output:
        parts.append(f"<output>{_escape(output, 'output')}</output>")
    if outcome.get("return_value") is not None:
        parts.append(f"<return_value>{_escape(outcome['return_value'], 'return_value')}</return_value>")
    if outcome.get("error"):
        parts.append(f"<error>{_escape(outcome['error'], 'error')}</error>")
    return "\n".join(parts)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--log", help="append every line received to this file")
    parser.add_argument("--slow", type=float, default=0.0, help="seconds to wait before answering tools/call")
    parser.add_argument("--slow-init", type=float, default=0.0, help="seconds to wait before answering initialize")
    parser.add_argument("--garbage", action="store_true", help="send a non-JSON line before the first tools/call answer")
    parser.add_argument("--undecodable", action="store_true",
                        help="send a line of bytes that are not UTF-8 with the first tools/call answer")
    parser.add_argument("--stderr-noise", action="store_true",
                        help="write bytes that are not UTF-8 and then 256 KiB to standard error before each tools/call answer")
    parser.add_argument("--exit-on", choices=["initialize", "call"], help="exit without answering this request")
    parser.add_argument("--rpc-error", choices=["initialize", "call"], help="answer this request with an error object")
    parser.add_argument("--error-message", default="boom", help="message of the error object of --rpc-error")
    parser.add_argument("--reply-id", type=int, help="answer tools/call with this id instead of the request's")
    parser.add_argument("--late-answer", choices=["garbage", "notification"],
                        help="send this line in place of the first tools/call answer, and that answer only once "
                             "the next request has been read")
    parser.add_argument("--repeat-answer", action="store_true",
                        help="send the previous tools/call answer again before each later one")
    parser.add_argument("--hold-until", metavar="PATH",
                        help="answer tools/call only once PATH exists (waiting 10 seconds at most)")
    parser.add_argument("--pid-file", metavar="PATH", help="write the process id to PATH at start")
    parser.add_argument("--notify-before-reply", action="store_true", help="send a notification in place of the tools/call answer")
    parser.add_argument("--raw-result", help="answer tools/call with this JSON result object, without running anything")
    parser.add_argument("--empty-error", action="store_true", help="add an empty error object to tools/call answers")
    parser.add_argument("--ignore-sigterm", action="store_true", help="ignore the terminate signal")
    args = parser.parse_args()
    if args.pid_file:
        with open(args.pid_file, "w", encoding="utf-8") as f:
            f.write(str(os.getpid()))

    pending = bytearray()

    def log(line: str) -> None:
        if args.log:
            with open(args.log, "a", encoding="utf-8") as f:
                f.write(line if line.endswith("\n") else line + "\n")

    def read_line() -> str:
        while b"\n" not in pending:
            # The terminate handler may run while waiting for input, but not
            # between reading a chunk and buffering it (it would be lost).
            select.select([0], [], [])
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
            try:
                chunk = os.read(0, 65536)
                pending.extend(chunk)
            finally:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
            if not chunk:
                line = bytes(pending)
                pending.clear()
                return line.decode("utf-8")
        # Taking a line off the buffer and logging it is one step for the
        # terminate handler, which logs what is still buffered.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        try:
            end = pending.index(b"\n") + 1
            line = bytes(pending[:end]).decode("utf-8")
            del pending[:end]
            log(line)
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
        return line

    def on_terminate(signum, frame):
        # Whatever the client wrote before the signal is logged before leaving.
        os.set_blocking(0, False)
        try:
            while chunk := os.read(0, 65536):
                pending.extend(chunk)
        except (BlockingIOError, OSError):
            pass
        for line in bytes(pending).decode("utf-8", "replace").splitlines(keepends=True):
            log(line)
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, signal.SIG_IGN if args.ignore_sigterm else on_terminate)
    base = tempfile.mkdtemp(prefix="run-python-standin-")
    root = os.path.join(base, "files")
    scratch = os.path.join(base, "scratch")
    os.makedirs(root)
    os.makedirs(scratch)
    garbage_pending = args.garbage
    undecodable_pending = args.undecodable
    late_pending = args.late_answer
    held_back: list[dict] = []
    previous_answer: list[dict] = []

    def send(message: dict, prefix: str = "", raw_prefix: bytes = b"") -> None:
        sys.stdout.buffer.write(raw_prefix + (prefix + json.dumps(message) + "\n").encode("utf-8"))
        sys.stdout.buffer.flush()

    try:
        while line := read_line():
            message = json.loads(line)
            if "id" not in message:
                continue
            method = message.get("method")
            kind = {"initialize": "initialize", "tools/call": "call"}.get(method)
            reply_id = message["id"] if args.reply_id is None or kind != "call" else args.reply_id
            while held_back:
                send(held_back.pop())
            if kind is not None and args.exit_on == kind:
                return
            if kind is not None and args.rpc_error == kind:
                send({"jsonrpc": "2.0", "id": reply_id, "error": {"code": -32603, "message": args.error_message}})
                continue
            if kind == "initialize":
                time.sleep(args.slow_init)
                send({
                    "jsonrpc": "2.0",
                    "id": reply_id,
                    "result": {
                        "protocolVersion": "2024-11-05",
                        "capabilities": {"tools": {"listChanged": False}},
                        "serverInfo": {"name": "run-python-standin", "version": "0.0.0"},
                    },
                })
            elif kind == "call":
                time.sleep(args.slow)
                if args.hold_until:
                    give_up = time.monotonic() + 10
                    while not os.path.exists(args.hold_until) and time.monotonic() < give_up:
                        time.sleep(0.01)
                if args.stderr_noise:
                    sys.stderr.buffer.write(b"\xff\xfe\n" + b"x" * 262144 + b"\n")
                    sys.stderr.buffer.flush()
                prefix = ""
                if garbage_pending:
                    garbage_pending = False
                    prefix = "this is not json\n"
                if args.notify_before_reply:
                    send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "x"}}, prefix)
                    continue
                if args.raw_result is not None:
                    result = json.loads(args.raw_result)
                else:
                    params = message.get("params") or {}
                    code = (params.get("arguments") or {}).get("python_code", "")
                    result = {"content": [{"type": "text", "text": run_python(code, root, scratch)}], "isError": False}
                reply = {"jsonrpc": "2.0", "id": reply_id, "result": result}
                if args.empty_error:
                    reply["error"] = {}
                raw_prefix = b"\xff\xfe\n" if undecodable_pending else b""
                undecodable_pending = False
                if late_pending:
                    held_back.append(reply)
                    if late_pending == "garbage":
                        sys.stdout.buffer.write(b"this is not json\n")
                        sys.stdout.buffer.flush()
                    else:
                        send({"jsonrpc": "2.0", "method": "notifications/message",
                              "params": {"level": "info", "data": "x"}})
                    late_pending = None
                    continue
                if args.repeat_answer and previous_answer:
                    send(previous_answer.pop())
                previous_answer[:] = [reply]
                send(reply, prefix, raw_prefix)
            else:
                send({"jsonrpc": "2.0", "id": reply_id, "error": {"code": -32601, "message": f"Method not found: {method}"}})
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
