"""Loopback emulator of the OpenSandbox lifecycle server and of the execd
command endpoint of its sandboxes.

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
``bash -c`` in a fresh temporary directory, with a time limit of
:attr:`command_time_limit` seconds, and streams the SDK's server-sent events
(``init``, one ``stdout``/``stderr`` event per line, ``error`` with the exit
code when it is not 0, ``execution_complete``). Executables named in
:attr:`executables` (name → shell script text) are installed in a directory at
the front of ``PATH`` for each run, so a test decides what ``pip`` does.
:attr:`command_handler`, when set, replaces the run: it receives the command
text and returns ``(stdout lines, stderr lines, exit code)``.

Faults: :meth:`fail` makes requests whose method and path match answer with
an error status. Every request is recorded in :attr:`requests`.

The server runs in a background thread, bound to 127.0.0.1 only.
"""

from __future__ import annotations

import datetime as _dt
import http.server
import itertools
import json
import os
import re
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Callable
from urllib.parse import parse_qs, urlsplit

__all__ = ["OpenSandboxEmulator", "RecordedRequest", "Sandbox", "Snapshot"]

API_KEY_HEADER = "OPEN-SANDBOX-API-KEY"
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


@dataclass
class Sandbox:
    id: str
    request: dict
    killed: bool = False
    commands: list[str] = field(default_factory=list)


@dataclass
class RecordedRequest:
    method: str
    path: str
    query: dict[str, list[str]]
    headers: dict[str, str]
    body: object = None


class OpenSandboxEmulator:
    def __init__(self, api_key: str = "emulator-api-key-0001") -> None:
        self.api_key = api_key
        self._lock = threading.Lock()
        self._server: http.server.ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None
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

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, name="opensandbox-emulator", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def reset(self) -> None:
        with self._lock:
            self.snapshots: list[Snapshot] = []
            self.sandboxes: dict[str, Sandbox] = {}
            self.requests: list[RecordedRequest] = []
            self.fail_pages: set[int] = set()
            self.faults: list[tuple[str, re.Pattern, int, str]] = []
            self.snapshot_states: list[str] = ["Ready"]
            self.snapshot_failure_message: str | None = None
            self.executables: dict[str, str] = {}
            self.command_handler: Callable[[str], tuple[list[str], list[str], int]] | None = None
            self.command_time_limit: float = 30.0
            self._ids = itertools.count(1)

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
        length = int(handler.headers.get("Content-Length") or 0)
        if length:
            raw = handler.rfile.read(length)
            try:
                body = json.loads(raw)
            except ValueError:
                body = raw
        with self._lock:
            self.requests.append(
                RecordedRequest(method, url.path, query, {k: v for k, v in handler.headers.items()}, body)
            )
            faults = list(self.faults)
        if url.path.startswith("/execd/"):
            return self._execd(handler, method, url.path, body)
        if handler.headers.get(API_KEY_HEADER) != self.api_key:
            return self._send(handler, 401, {"code": "UNAUTHORIZED", "message": "missing or wrong API key"})
        for fault_method, pattern, status, message in faults:
            if fault_method == method and pattern.fullmatch(url.path):
                return self._send(handler, status, {"code": "EMULATED", "message": message})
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
        self._send(handler, 200, {"endpoint": f"{self.domain}/execd/{sandbox_id}/{port}"})

    def _kill(self, handler, sandbox_id: str) -> None:
        with self._lock:
            sandbox = self.sandboxes.get(sandbox_id)
            if sandbox is not None:
                sandbox.killed = True
        if sandbox is None:
            return self._send(handler, 404, {"code": "NOT_FOUND", "message": f"no sandbox {sandbox_id}"})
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

    def _execd(self, handler, method: str, path: str, body) -> None:
        match = re.fullmatch(r"/execd/([^/]+)/\d+/command", path)
        with self._lock:
            sandbox = self.sandboxes.get(match.group(1)) if match else None
        if method != "POST" or sandbox is None or sandbox.killed or not isinstance(body, dict):
            return self._send(handler, 404, {"code": "NOT_FOUND", "message": f"no execd route {method} {path}"})
        command = body.get("command", "")
        with self._lock:
            sandbox.commands.append(command)
            scripted = self.command_handler
        started = time.monotonic()
        if scripted is not None:
            stdout, stderr, exit_code = scripted(command)
        else:
            stdout, stderr, exit_code = self._run(command)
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
        events.append({"type": "execution_complete", "execution_time": int((time.monotonic() - started) * 1000)})
        stamp = int(time.time() * 1000)
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Connection", "close")
        handler.end_headers()
        for event in events:
            handler.wfile.write(b"data: " + json.dumps({**event, "timestamp": stamp}).encode() + b"\n\n")
        handler.wfile.flush()
        handler.close_connection = True

    def _run(self, command: str) -> tuple[list[str], list[str], int]:
        with self._lock:
            executables = dict(self.executables)
            limit = self.command_time_limit
        with tempfile.TemporaryDirectory(prefix="opensandbox-emulator-") as workdir:
            bin_dir = os.path.join(workdir, ".bin")
            os.mkdir(bin_dir)
            for name, script in executables.items():
                target = os.path.join(bin_dir, name)
                with open(target, "w") as handle:
                    handle.write(script)
                os.chmod(target, 0o755)
            env = {"PATH": bin_dir + os.pathsep + os.environ.get("PATH", ""), "HOME": workdir, "LC_ALL": "C.UTF-8"}
            try:
                done = subprocess.run(
                    ["bash", "-c", command], cwd=workdir, env=env, capture_output=True, text=True, timeout=limit
                )
            except subprocess.TimeoutExpired:
                return [], [f"command exceeded the emulator's limit of {limit}s"], 124
        return done.stdout.splitlines(keepends=True), done.stderr.splitlines(keepends=True), done.returncode

    @staticmethod
    def _send(handler: http.server.BaseHTTPRequestHandler, status: int, body: dict | None) -> None:
        data = b"" if body is None else json.dumps(body).encode()
        handler.send_response(status)
        if body is not None:
            handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)
