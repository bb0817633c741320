"""Loopback emulator of the OpenSandbox lifecycle server and of the execd
API of its sandboxes (commands, code runs, files).

The real ``opensandbox`` SDK talks to it when its connection settings name
``emulator.domain`` over plain HTTP::

    ConnectionConfigSync(domain=emulator.domain, protocol="http", api_key=emulator.api_key)

Lifecycle API (under ``/v1``, every request needs the ``OPEN-SANDBOX-API-KEY``
header, else 401):

* ``GET /v1/snapshots`` with the query parameters the SDK sends (``state``
  repeated once per state, ``page`` starting at 1, ``pageSize``, optionally
  ``name`` and ``sandboxId``), answered in the SDK's wire form::

      {"items": [{"id", "sandboxId", "name"?, "status": {"state"}, "createdAt"}],
       "pagination": {"page", "pageSize", "totalItems", "totalPages", "hasNextPage"}}

  Snapshots are served in the order they were added, filtered by state when
  the request names states; pages named in :attr:`fail_pages` get a 500.
* ``POST /v1/sandboxes``: creates a sandbox and records the request body
  (image, auth, entrypoint, env, extensions) in :attr:`Sandbox.request`.
* ``GET /v1/sandboxes/{id}/endpoints/{port}``: the execd endpoint of the
  sandbox, served by this same server under ``/execd/{id}``.
* ``DELETE /v1/sandboxes/{id}``: kills the sandbox.
* ``POST /v1/sandboxes/{id}/snapshots``: makes a snapshot in state
  "Creating". Each later ``GET /v1/snapshots/{id}`` moves it one step along
  :attr:`snapshot_states` (default: "Ready"), staying at the last one; a
  "Failed" snapshot carries :attr:`snapshot_failure_message`.
* ``DELETE /v1/snapshots/{id}``: deletes the snapshot.
* ``POST /v1/metrics/events``: accepted and ignored (the SDK's telemetry).

Execd API: ``POST /execd/{id}/command`` runs the command FOR REAL with
``bash -c`` in the sandbox's home directory (``<root>/root``, also ``HOME``), with a time limit of
:attr:`command_time_limit` seconds, and streams the SDK's server-sent events
(``init``, one ``stdout``/``stderr`` event per line, ``error`` with the exit
code when it is not 0, ``execution_complete``). Executables named in
:attr:`executables` (name → shell script text) are installed in a directory at
the front of ``PATH``, so a test decides what ``pip`` does; each distinct set is
written once, by a child process, so that no process of the emulator's own can
hold a script open for writing while another command runs it ("Text file
busy"). Command output that is not UTF-8 is decoded with replacement
characters, as the real execd's JSON encoding does.
Container path prefixes listed in :attr:`mapped_paths` are rewritten in the
command text to their place under the sandbox's host directory, and a
command's own ``timeout`` (milliseconds) shortens the time limit.
:attr:`command_handler`, when set, replaces the run: it receives the command
text and returns ``(stdout lines, stderr lines, exit code)``.

The readiness probes run through the command endpoint are answered without
a shell: the backend's Jupyter API probe ("curl -sf http://127.0.0.1:<port>/api
...") prints OK while :attr:`jupyter_ready` is true and FAIL otherwise; the
code-interpreter SDK's runtime port probe always passes. ``envs`` of a command
request reach the command's environment.

The execd API is served on a listener of its own (the endpoint lookup names
it), under ``/execd/{id}/{port}``:

* ``GET /ping``.
* ``POST /directories`` and ``POST /files/upload`` (multipart: a metadata part
  with the path, then the file part) write into a host directory standing in
  for the sandbox file system (:meth:`Sandbox.host_path`); every upload's paths
  are recorded in :attr:`Sandbox.uploads`. ``GET /files/download?path=`` reads
  it back (404 when the file is missing).
* ``POST /code`` runs the code FOR REAL in one Python interpreter process per
  sandbox, kept across runs (variables persist), and streams ``init`` (the
  execution id), one ``stdout``/``stderr`` event per output line, ``error``
  when the cell raised, then ``execution_complete``. Code runs and commands
  see the sandbox file system root as the variable ``SANDBOX_ROOT``.
* ``DELETE /code?id=`` interrupts that run (SIGINT: the cell gets
  KeyboardInterrupt); requested ids are recorded in :attr:`interrupts`.

Faults: :meth:`fail` makes requests whose method and path match answer with
an error status (lifecycle and execd paths alike). :meth:`refuse_execd`
closes the execd listener, so connections to it are refused until
:meth:`reset`; :attr:`code_stream_reset_after` makes the server abort a code
stream with a TCP reset after that many output events;
:attr:`drop_completion` makes code and command streams end cleanly without
their ``execution_complete`` event. Every request is recorded in
:attr:`requests`.

Every process a sandbox starts (commands, whatever they leave running, its
code interpreter) carries a marker in its environment that is unique to the
sandbox. Killing the sandbox kills all of them, as stopping its container
would; :meth:`Sandbox.processes` lists the live ones.

The servers run in background threads, bound to 127.0.0.1 only, with a listen
backlog deep enough for many concurrent connections.
"""

from __future__ import annotations

import datetime as _dt
import email.parser
import email.policy
import hashlib
import http.server
import itertools
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass, field
from typing import Callable
from urllib.parse import parse_qs, urlsplit

__all__ = ["OpenSandboxEmulator", "RecordedRequest", "Sandbox", "Snapshot"]

API_KEY_HEADER = "OPEN-SANDBOX-API-KEY"
# Environment variable that marks the processes of one sandbox.
SANDBOX_MARK_VARIABLE = "OPENSANDBOX_EMULATOR_SANDBOX"
_ORIGIN = _dt.datetime(2026, 1, 1, tzinfo=_dt.UTC)


def _wire_time(moment: _dt.datetime) -> str:
    return moment.isoformat().replace("+00:00", "Z")


@dataclass
class Snapshot:
    id: str
    name: str | None
    state: str = "Ready"
    created_at: _dt.datetime = field(default_factory=lambda: _ORIGIN)
    sandbox_id: str = "sbx-1"
    message: str | None = None
    # States still to come, one per status read.
    pending: list[str] = field(default_factory=list)

    def to_wire(self) -> dict:
        status = {"state": self.state}
        if self.message is not None:
            status["message"] = self.message
        record = {
            "id": self.id,
            "sandboxId": self.sandbox_id,
            "status": status,
            "createdAt": _wire_time(self.created_at),
        }
        if self.name is not None:
            record["name"] = self.name
        return record


# Readiness probes that the backend and the code-interpreter SDK run through
# the command endpoint; answered by the emulator instead of a shell.
_JUPYTER_API_PROBE = re.compile(r"curl -sf http://127\.0\.0\.1:\d+/api")
_RUNTIME_PORT_PROBE = re.compile(r"/dev/tcp/127\.0\.0\.1/")

# The interpreter behind the code endpoint: reads one JSON request per line
# ({"code"}) and answers with JSON frames, one per line: "stdout"/"stderr"
# (one output line each), "error" (an exception escaped the cell) and "done".
# SIGINT interrupts the running cell with KeyboardInterrupt.
_KERNEL_PROGRAM = r"""
import json, os, sys, traceback

_frames = os.fdopen(os.dup(1), "w", buffering=1)
_namespace = {"__name__": "__main__"}


def _emit(frame):
    _frames.write(json.dumps(frame) + "\n")
    _frames.flush()


class _Lines:
    def __init__(self, kind):
        self.kind, self.pending = kind, ""

    def write(self, text):
        self.pending += text
        while "\n" in self.pending:
            line, self.pending = self.pending.split("\n", 1)
            _emit({"type": self.kind, "text": line + "\n"})
        return len(text)

    def flush(self):
        if self.pending:
            _emit({"type": self.kind, "text": self.pending})
            self.pending = ""


sys.stdout, sys.stderr = _Lines("stdout"), _Lines("stderr")
while True:
    try:
        request = sys.stdin.readline()
    except KeyboardInterrupt:
        continue
    if not request:
        break
    try:
        try:
            exec(compile(json.loads(request)["code"], "<cell>", "exec"), _namespace)
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
    except BaseException as error:
        _emit({"type": "error", "error": {"ename": type(error).__name__, "evalue": str(error),
                                           "traceback": traceback.format_exception(error)}})
    _emit({"type": "done"})
"""


class _Kernel:
    """One interpreter process per sandbox, kept across runs."""

    def __init__(self, root: str, mark: str) -> None:
        self.lock = threading.Lock()
        self.process = subprocess.Popen(
            [sys.executable, "-u", "-c", _KERNEL_PROGRAM],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            cwd=root,
            env={
                "PATH": os.environ.get("PATH", ""),
                "SANDBOX_ROOT": root,
                "LC_ALL": "C.UTF-8",
                SANDBOX_MARK_VARIABLE: mark,
            },
        )

    def run(self, code: str):
        """Frames of one run, up to (not including) its "done" frame."""
        self.process.stdin.write(json.dumps({"code": code}) + "\n")
        self.process.stdin.flush()
        for line in self.process.stdout:
            frame = json.loads(line)
            if frame["type"] == "done":
                return
            yield frame
        yield {"type": "error", "error": {"ename": "KernelDied", "evalue": "the interpreter exited", "traceback": []}}

    def interrupt(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except OSError:
                pass


@dataclass
class Sandbox:
    id: str
    request: dict
    killed: bool = False
    commands: list[str] = field(default_factory=list)
    # Host directory standing in for the container's file system: the
    # sandbox path /a/b is <root>/a/b. Code runs and commands see it as
    # the environment variable SANDBOX_ROOT.
    root: str = field(default_factory=lambda: tempfile.mkdtemp(prefix="opensandbox-emulator-fs-"))
    uploads: list[list[str]] = field(default_factory=list)
    code_runs: list[str] = field(default_factory=list)
    kernel: _Kernel | None = None
    # Value of SANDBOX_MARK_VARIABLE in the environment of every process of
    # this sandbox (ids repeat after a reset; marks do not).
    mark: str = field(default_factory=lambda: uuid.uuid4().hex)

    def host_path(self, path: str) -> str:
        return os.path.join(self.root, os.path.normpath("/" + path).lstrip("/"))

    def processes(self) -> list[int]:
        """Pids of the live processes that this sandbox started."""
        entry = f"{SANDBOX_MARK_VARIABLE}={self.mark}".encode()
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/environ", "rb") as handle:
                    environ = handle.read()
            except OSError:  # gone meanwhile, or not ours to read
                continue
            if entry in environ.split(b"\0"):
                found.append(int(name))
        return found

    def stop_processes(self, limit: float = 30.0) -> None:
        """Kills every process of the sandbox, again and again until none is
        left (one may fork while the others are killed). A process that has
        exited shows no environment, so zombies do not count."""
        if self.kernel is not None:
            self.kernel.close()
            self.kernel = None
        end = time.monotonic() + limit
        while (pids := self.processes()) and time.monotonic() < end:
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.01)

    def discard(self) -> None:
        self.stop_processes()
        shutil.rmtree(self.root, ignore_errors=True)


@dataclass
class RecordedRequest:
    method: str
    path: str
    query: dict[str, list[str]]
    headers: dict[str, str]
    body: object = None


class _Server(http.server.ThreadingHTTPServer):
    # The default backlog of 5 drops connections when tests open dozens at once.
    request_queue_size = 1024
    daemon_threads = True
    allow_reuse_address = True


class OpenSandboxEmulator:
    def __init__(self, api_key: str = "emulator-api-key-0001") -> None:
        self.api_key = api_key
        self._lock = threading.Lock()
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None
        # Second listener serving the execd API of every sandbox, so that
        # execd can refuse connections while the lifecycle API stays up.
        self._gate: _Server | None = None
        self._gate_port: int = 0
        self._gate_closed = False
        self._handler_class = None
        # Directories of installed executables, one per distinct set.
        self._bin_root = tempfile.mkdtemp(prefix="opensandbox-emulator-bin-")
        self._bin_dirs: dict[str, str] = {}
        self._bin_lock = threading.Lock()
        self.reset()

    # ------------------------------------------------------------ lifecycle

    def start(self) -> "OpenSandboxEmulator":
        emulator = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self) -> None:  # noqa: N802
                emulator._handle(self, "GET")

            def do_POST(self) -> None:  # noqa: N802
                emulator._handle(self, "POST")

            def do_DELETE(self) -> None:  # noqa: N802
                emulator._handle(self, "DELETE")

            def log_message(self, *args) -> None:
                pass

        self._handler_class = Handler
        self._server = _Server(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, name="opensandbox-emulator", daemon=True)
        self._thread.start()
        self._open_gate()
        return self

    def _open_gate(self) -> None:
        self._gate = _Server(("127.0.0.1", self._gate_port), self._handler_class)
        self._gate_port = self._gate.server_address[1]
        self._gate_closed = False
        threading.Thread(target=self._gate.serve_forever, name="opensandbox-emulator-execd", daemon=True).start()

    def refuse_execd(self) -> None:
        """Closes the execd listener: new connections to execd are refused
        until :meth:`reset`."""
        if self._gate is not None and not self._gate_closed:
            self._gate.shutdown()
            self._gate.server_close()
            self._gate_closed = True

    def stop(self) -> None:
        self.refuse_execd()
        with self._lock:
            for old in self.sandboxes.values():
                old.discard()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
        shutil.rmtree(self._bin_root, ignore_errors=True)

    def reset(self) -> None:
        with self._lock:
            for old in getattr(self, "sandboxes", {}).values():
                old.discard()
            self.snapshots: list[Snapshot] = []
            self.sandboxes: dict[str, Sandbox] = {}
            # The Jupyter API inside the sandboxes answers the readiness probe.
            self.jupyter_ready: bool = True
            # Code streams are reset by the server after this many output events.
            self.code_stream_reset_after: int | None = None
            # Code and command streams end without their completion event.
            self.drop_completion: bool = False
            self.interrupts: list[str] = []
            self._running: dict[str, _Kernel] = {}
            self.requests: list[RecordedRequest] = []
            self.fail_pages: set[int] = set()
            self.faults: list[tuple[str, re.Pattern, int, str]] = []
            self.snapshot_states: list[str] = ["Ready"]
            self.snapshot_failure_message: str | None = None
            self.executables: dict[str, str] = {}
            self.command_handler: Callable[[str], tuple[list[str], list[str], int]] | None = None
            self.command_time_limit: float = 30.0
            # Container path prefixes that commands name literally; each is
            # rewritten to its place under the sandbox's host directory.
            self.mapped_paths: list[str] = []
            self._ids = itertools.count(1)
        if self._gate is not None and self._gate_closed:
            self._open_gate()

    @property
    def domain(self) -> str:
        assert self._server is not None, "emulator not started"
        return f"127.0.0.1:{self._server.server_address[1]}"

    # ------------------------------------------------------------ test helpers

    def add(self, id: str, name: str | None, *, state: str = "Ready", created_at: _dt.datetime | int = 0) -> Snapshot:
        """Adds a snapshot at the end of the listing; an integer creation time
        counts minutes after a fixed origin."""
        if isinstance(created_at, int):
            created_at = _ORIGIN + _dt.timedelta(minutes=created_at)
        snapshot = Snapshot(id=id, name=name, state=state, created_at=created_at)
        with self._lock:
            self.snapshots.append(snapshot)
        return snapshot

    def fail(self, method: str, path_pattern: str, *, status: int = 500, message: str = "emulated failure") -> None:
        """Requests whose method matches and whose path fully matches the
        regular expression answer ``status`` with ``message``."""
        with self._lock:
            self.faults.append((method, re.compile(path_pattern), status, message))

    def listing_requests(self) -> list[RecordedRequest]:
        return [r for r in self.requests if r.path == "/v1/snapshots"]

    def lifecycle_calls(self) -> list[tuple[str, str]]:
        """(method, path) of every lifecycle request but listings and telemetry, in order."""
        return [
            (r.method, r.path)
            for r in self.requests
            if r.path.startswith("/v1/") and r.path not in ("/v1/snapshots", "/v1/metrics/events")
        ]

    def snapshot_ids(self) -> list[str]:
        with self._lock:
            return [s.id for s in self.snapshots]

    # ------------------------------------------------------------ serving

    def _handle(self, handler: http.server.BaseHTTPRequestHandler, method: str) -> None:
        url = urlsplit(handler.path)
        query = parse_qs(url.query, keep_blank_values=True)
        body = None
        raw = b""
        length = int(handler.headers.get("Content-Length") or 0)
        if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(handler.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    handler.rfile.readline()
                    break
                chunks.append(handler.rfile.read(size))
                handler.rfile.readline()
            raw = b"".join(chunks)
        elif length:
            raw = handler.rfile.read(length)
        if raw:
            try:
                body = json.loads(raw)
            except ValueError:
                body = raw
        with self._lock:
            self.requests.append(
                RecordedRequest(method, url.path, query, {k: v for k, v in handler.headers.items()}, body)
            )
            faults = list(self.faults)
        for fault_method, pattern, status, message in faults:
            if fault_method == method and pattern.fullmatch(url.path) and (
                url.path.startswith("/execd/") or handler.headers.get(API_KEY_HEADER) == self.api_key
            ):
                return self._send(handler, status, {"code": "EMULATED", "message": message})
        if url.path.startswith("/execd/"):
            return self._execd(handler, method, url.path, query, body, raw)
        if handler.headers.get(API_KEY_HEADER) != self.api_key:
            return self._send(handler, 401, {"code": "UNAUTHORIZED", "message": "missing or wrong API key"})
        path = url.path
        if method == "GET" and path == "/v1/snapshots":
            return self._list_snapshots(handler, query)
        if method == "POST" and path == "/v1/metrics/events":
            return self._send(handler, 204, None)
        if method == "POST" and path == "/v1/sandboxes":
            return self._create_sandbox(handler, body)
        match = re.fullmatch(r"/v1/sandboxes/([^/]+)/endpoints/(\d+)", path)
        if method == "GET" and match:
            return self._endpoint(handler, match.group(1), int(match.group(2)))
        match = re.fullmatch(r"/v1/sandboxes/([^/]+)", path)
        if method == "DELETE" and match:
            return self._kill(handler, match.group(1))
        match = re.fullmatch(r"/v1/sandboxes/([^/]+)/snapshots", path)
        if method == "POST" and match:
            return self._create_snapshot(handler, match.group(1), body or {})
        match = re.fullmatch(r"/v1/snapshots/([^/]+)", path)
        if match and method in ("GET", "DELETE"):
            return self._snapshot(handler, method, match.group(1))
        return self._send(handler, 404, {"code": "NOT_FOUND", "message": f"no route {method} {path}"})

    def _list_snapshots(self, handler, query) -> None:
        with self._lock:
            snapshots = list(self.snapshots)
            fail_pages = set(self.fail_pages)
        try:
            page = int(query.get("page", ["1"])[0])
            page_size = int(query.get("pageSize", ["20"])[0])
        except ValueError:
            return self._send(handler, 400, {"code": "INVALID_ARGUMENT", "message": "bad paging"})
        if page < 1 or page_size < 1:
            return self._send(handler, 400, {"code": "INVALID_ARGUMENT", "message": "bad paging"})
        if page in fail_pages:
            return self._send(handler, 500, {"code": "INTERNAL", "message": f"emulated failure of page {page}"})

        states = query.get("state")
        if states:
            snapshots = [s for s in snapshots if s.state in states]
        if "name" in query:
            snapshots = [s for s in snapshots if s.name == query["name"][0]]
        total = len(snapshots)
        items = snapshots[(page - 1) * page_size : page * page_size]
        body = {
            "items": [s.to_wire() for s in items],
            "pagination": {
                "page": page,
                "pageSize": page_size,
                "totalItems": total,
                "totalPages": (total + page_size - 1) // page_size,
                "hasNextPage": page * page_size < total,
            },
        }
        self._send(handler, 200, body)

    def _create_sandbox(self, handler, body) -> None:
        with self._lock:
            sandbox = Sandbox(id=f"sbx-{next(self._ids)}", request=body if isinstance(body, dict) else {})
            self.sandboxes[sandbox.id] = sandbox
        self._send(
            handler,
            202,
            {
                "id": sandbox.id,
                "status": {"state": "Running"},
                "createdAt": _wire_time(_ORIGIN),
                "entrypoint": sandbox.request.get("entrypoint") or [],
            },
        )

    def _endpoint(self, handler, sandbox_id: str, port: int) -> None:
        with self._lock:
            known = sandbox_id in self.sandboxes
        if not known:
            return self._send(handler, 404, {"code": "NOT_FOUND", "message": f"no sandbox {sandbox_id}"})
        self._send(handler, 200, {"endpoint": f"127.0.0.1:{self._gate_port}/execd/{sandbox_id}/{port}"})

    def _kill(self, handler, sandbox_id: str) -> None:
        with self._lock:
            sandbox = self.sandboxes.get(sandbox_id)
            if sandbox is not None:
                sandbox.killed = True
                kernel, sandbox.kernel = sandbox.kernel, None
        if sandbox is None:
            return self._send(handler, 404, {"code": "NOT_FOUND", "message": f"no sandbox {sandbox_id}"})
        # The container stops with everything that runs in it.
        if kernel is not None:
            kernel.close()
        sandbox.stop_processes()
        self._send(handler, 204, None)

    def _create_snapshot(self, handler, sandbox_id: str, body: dict) -> None:
        with self._lock:
            if sandbox_id not in self.sandboxes or self.sandboxes[sandbox_id].killed:
                snapshot = None
            else:
                latest = max((s.created_at for s in self.snapshots), default=_ORIGIN)
                snapshot = Snapshot(
                    id=f"snap-new-{next(self._ids)}",
                    name=body.get("name"),
                    state="Creating",
                    created_at=latest + _dt.timedelta(minutes=1),
                    sandbox_id=sandbox_id,
                    pending=list(self.snapshot_states),
                )
                self.snapshots.append(snapshot)
        if snapshot is None:
            return self._send(handler, 404, {"code": "NOT_FOUND", "message": f"no running sandbox {sandbox_id}"})
        self._send(handler, 202, snapshot.to_wire())

    def _snapshot(self, handler, method: str, snapshot_id: str) -> None:
        with self._lock:
            snapshot = next((s for s in self.snapshots if s.id == snapshot_id), None)
            if snapshot is not None and method == "DELETE":
                self.snapshots.remove(snapshot)
            elif snapshot is not None and snapshot.pending:
                snapshot.state = snapshot.pending.pop(0)
                if snapshot.state == "Failed":
                    snapshot.message = self.snapshot_failure_message
            wire = snapshot.to_wire() if snapshot is not None else None
        if snapshot is None:
            return self._send(handler, 404, {"code": "NOT_FOUND", "message": f"no snapshot {snapshot_id}"})
        if method == "DELETE":
            return self._send(handler, 204, None)
        self._send(handler, 200, wire)

    # ------------------------------------------------------------ execd

    def _execd(self, handler, method: str, path: str, query, body, raw: bytes) -> None:
        match = re.fullmatch(r"/execd/([^/]+)/\d+(/.*)", path)
        with self._lock:
            sandbox = self.sandboxes.get(match.group(1)) if match else None
        if sandbox is None or sandbox.killed:
            return self._send(handler, 404, {"code": "NOT_FOUND", "message": f"no execd route {method} {path}"})
        route = match.group(2)
        if method == "GET" and route == "/ping":
            return self._send(handler, 200, None)
        if method == "POST" and route == "/command" and isinstance(body, dict):
            return self._command(handler, sandbox, body)
        if method == "POST" and route == "/directories" and isinstance(body, dict):
            for directory in body:
                os.makedirs(sandbox.host_path(directory), exist_ok=True)
            return self._send(handler, 200, None)
        if method == "POST" and route == "/files/upload":
            return self._upload(handler, sandbox, raw)
        if method == "GET" and route == "/files/download":
            target = sandbox.host_path(query.get("path", [""])[0])
            if not os.path.isfile(target):
                return self._send(handler, 404, {"code": "FILE_NOT_FOUND", "message": "no such file"})
            with open(target, "rb") as handle:
                data = handle.read()
            handler.send_response(200)
            handler.send_header("Content-Type", "application/octet-stream")
            handler.send_header("Content-Length", str(len(data)))
            handler.end_headers()
            handler.wfile.write(data)
            return None
        if method == "POST" and route == "/code" and isinstance(body, dict):
            return self._run_code(handler, sandbox, body)
        if method == "DELETE" and route == "/code":
            execution_id = query.get("id", [""])[0]
            with self._lock:
                self.interrupts.append(execution_id)
                kernel = self._running.get(execution_id)
            if kernel is None:
                return self._send(handler, 404, {"code": "NOT_FOUND", "message": f"no execution {execution_id}"})
            kernel.interrupt()
            return self._send(handler, 200, None)
        return self._send(handler, 404, {"code": "NOT_FOUND", "message": f"no execd route {method} {path}"})

    def _command(self, handler, sandbox: "Sandbox", body: dict) -> None:
        command = body.get("command", "")
        with self._lock:
            sandbox.commands.append(command)
            scripted = self.command_handler
            jupyter_ready = self.jupyter_ready
        started = time.monotonic()
        if _JUPYTER_API_PROBE.search(command):
            stdout, stderr, exit_code = ["OK\n" if jupyter_ready else "FAIL\n"], [], 0
        elif _RUNTIME_PORT_PROBE.search(command):
            stdout, stderr, exit_code = [], [], 0
        elif scripted is not None:
            stdout, stderr, exit_code = scripted(command)
        else:
            stdout, stderr, exit_code = self._run(command, sandbox, body.get("envs") or {}, body.get("timeout"))
        events = [{"type": "init", "text": f"exec-{next(self._ids)}"}]
        events += [{"type": "stdout", "text": line} for line in stdout]
        events += [{"type": "stderr", "text": line} for line in stderr]
        if exit_code != 0:
            events.append(
                {
                    "type": "error",
                    "error": {"ename": "CommandExecError", "evalue": str(exit_code), "traceback": [], "exit_code": exit_code},
                }
            )
        if not self.drop_completion:
            events.append({"type": "execution_complete", "execution_time": int((time.monotonic() - started) * 1000)})
        self._start_events(handler)
        for event in events:
            self._write_event(handler, event)
        handler.close_connection = True

    def _upload(self, handler, sandbox: "Sandbox", raw: bytes) -> None:
        content_type = handler.headers.get("Content-Type", "")
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + raw
        )
        metadata = None
        written = []
        for part in message.iter_parts():
            name = part.get_param("name", header="content-disposition")
            payload = part.get_payload(decode=True) or b""
            if name == "metadata":
                metadata = json.loads(payload)
            elif name == "file" and metadata is not None:
                target = sandbox.host_path(metadata["path"])
                if not os.path.isdir(os.path.dirname(target)):
                    return self._send(handler, 500, {"code": "IO_ERROR", "message": "no such directory"})
                with open(target, "wb") as handle:
                    handle.write(payload)
                written.append(metadata["path"])
                metadata = None
        with self._lock:
            sandbox.uploads.append(written)
        self._send(handler, 200, None)

    def _run_code(self, handler, sandbox: "Sandbox", body: dict) -> None:
        code = body.get("code", "")
        with self._lock:
            sandbox.code_runs.append(code)
            reset_after = self.code_stream_reset_after
            if sandbox.kernel is None:
                sandbox.kernel = _Kernel(sandbox.root, sandbox.mark)
            kernel = sandbox.kernel
        execution_id = f"run-{next(self._ids)}"
        started = time.monotonic()
        with kernel.lock:
            with self._lock:
                self._running[execution_id] = kernel
            writing = True
            sent = 0
            try:
                self._start_events(handler)
                self._write_event(handler, {"type": "init", "text": execution_id})
                for frame in kernel.run(code):
                    if not writing:
                        continue
                    if reset_after is not None and sent >= reset_after:
                        self._reset(handler)
                        writing = False
                        continue
                    try:
                        self._write_event(handler, frame)
                        sent += frame["type"] in ("stdout", "stderr")
                    except OSError:
                        writing = False
                if writing and not self.drop_completion:
                    self._write_event(
                        handler,
                        {"type": "execution_complete", "execution_time": int((time.monotonic() - started) * 1000)},
                    )
            except OSError:
                pass
            finally:
                with self._lock:
                    self._running.pop(execution_id, None)
        handler.close_connection = True

    @staticmethod
    def _start_events(handler) -> None:
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Connection", "close")
        handler.end_headers()

    @staticmethod
    def _write_event(handler, event: dict) -> None:
        stamp = int(time.time() * 1000)
        handler.wfile.write(b"data: " + json.dumps({**event, "timestamp": stamp}).encode() + b"\n\n")
        handler.wfile.flush()

    @staticmethod
    def _reset(handler) -> None:
        """Aborts the connection with a reset, as a crashed proxy would."""
        connection = handler.connection
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()

    def _run(
        self, command: str, sandbox: "Sandbox", envs: dict, timeout_ms: int | None = None
    ) -> tuple[list[str], list[str], int]:
        with self._lock:
            executables = dict(self.executables)
            limit = self.command_time_limit
            mapped = tuple(self.mapped_paths)
        if timeout_ms:
            limit = min(limit, timeout_ms / 1000)
        for container_path in mapped:
            command = command.replace(container_path, sandbox.host_path(container_path))
        bin_dir = self._installed(executables)
        # Home and working directory last as long as the sandbox: a process a
        # command leaves running keeps both.
        home = os.path.join(sandbox.root, "root")
        os.makedirs(home, exist_ok=True)
        env = {
            "PATH": bin_dir + os.pathsep + os.environ.get("PATH", ""),
            "HOME": home,
            "LC_ALL": "C.UTF-8",
            "SANDBOX_ROOT": sandbox.root,
            **envs,
            SANDBOX_MARK_VARIABLE: sandbox.mark,
        }
        try:
            done = subprocess.run(
                ["bash", "-c", command],
                cwd=home,
                env=env,
                capture_output=True,
                encoding="utf-8",
                errors="replace",
                timeout=limit,
            )
        except subprocess.TimeoutExpired:
            return [], [f"command exceeded the emulator's limit of {limit}s"], 124
        return done.stdout.splitlines(keepends=True), done.stderr.splitlines(keepends=True), done.returncode

    def _installed(self, executables: dict[str, str]) -> str:
        """The directory holding this set of executables, written on first use.

        A script that a process of ours holds open for writing cannot be run
        ("Text file busy"), and every process this one forks inherits the
        descriptors open at that moment, until it execs. So the scripts are
        written by a child process, once per set, and never rewritten."""
        key = hashlib.sha256(json.dumps(sorted(executables.items())).encode()).hexdigest()[:16]
        with self._bin_lock:
            bin_dir = self._bin_dirs.get(key)
            if bin_dir is None:
                bin_dir = os.path.join(self._bin_root, key)
                os.mkdir(bin_dir)
                for name, script in executables.items():
                    subprocess.run(
                        ["sh", "-c", 'cat > "$1" && chmod 755 "$1"', "sh", os.path.join(bin_dir, name)],
                        input=script.encode(),
                        check=True,
                    )
                self._bin_dirs[key] = bin_dir
        return bin_dir

    @staticmethod
    def _send(handler: http.server.BaseHTTPRequestHandler, status: int, body: dict | None) -> None:
        data = b"" if body is None else json.dumps(body).encode()
        handler.send_response(status)
        if body is not None:
            handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)
