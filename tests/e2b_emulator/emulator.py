"""Loopback emulator of the E2B service: the control-plane REST API
(templates and sandboxes) and, behind the same listener, what runs inside a
sandbox (the envd daemon and the code-execution server). The real SDK
(``e2b``, ``e2b_code_interpreter``) talks to it when ``E2B_API_URL`` and
``E2B_SANDBOX_URL`` (or the ``api_url``/``sandbox_url`` options) both name
:attr:`E2BEmulator.url`; every request for a sandbox then carries the
``E2b-Sandbox-Id`` header, except signed file URLs, which are matched by their
signature.

Template API (used by the synchronous ``e2b.Template``):

* ``GET /templates/aliases/{alias}``: 200 when the alias exists, 404 when it
  does not, or a scripted status (403 "exists but not yours", 500, ...).
* ``GET /templates/{id}/tags``: the alias's tags (possibly none), or a
  scripted error status.
* ``POST /v3/templates``: requests a build; the body (name, cpuCount,
  memoryMB, ...) is recorded in :attr:`E2BEmulator.build_requests`.
* ``GET /templates/{id}/files/{hash}``: reports every file as present.
* ``POST /v2/templates/{id}/builds/{build}``: starts the build; the body is the
  template definition (fromImage, fromImageRegistry, steps, startCmd,
  readyCmd), recorded in :attr:`E2BEmulator.definitions`.
* ``GET /templates/{id}/builds/{build}/status``: the scripted outcome
  (:attr:`E2BEmulator.outcome`, "ready" or "error") with its log lines, served
  from ``logsOffset`` on. A ready build gives the alias a tag, so it is usable
  afterwards; an error leaves it as it was (unless
  :attr:`E2BEmulator.tag_alias_on_error` stands for a concurrent build that won).
* :meth:`E2BEmulator.answer_template` replaces the answer of the template
  requests whose method and path match, with any status and body (bytes are
  sent as they are, so a body can be malformed JSON).

Sandbox API:

* ``POST /v2/sandboxes`` (and ``POST /sandboxes``): starts a sandbox from any
  template; the body (templateID, timeout, metadata, envVars, ...) of every
  create request, answered or not, is recorded in
  :attr:`E2BEmulator.create_bodies`, the sandbox in
  :attr:`E2BEmulator.sandboxes` (ids "sbx-1", "sbx-2", ... in creation order).
  The answer carries the envd version (:attr:`E2BEmulator.envd_version`) and
  an access token of the sandbox's own.
* ``DELETE /sandboxes/{id}``: kills it (its processes end; 404 when it is not
  alive); ``POST /sandboxes/{id}/timeout``: sets its lifetime (recorded in
  :attr:`Sandbox.timeouts`); ``GET /sandboxes/{id}``: its details.
* A sandbox whose lifetime has run out is ended at the next request, as if
  the service had ended it; :meth:`E2BEmulator.expire` does so at once.

A control-plane request without the expected ``X-API-KEY`` header gets 401.

Inside a sandbox (a request for a sandbox that is not alive gets the 502 "The
sandbox ... was not found" of the service's proxy; a wrong ``X-Access-Token``
gets 401):

* ``GET /health``: 204.
* ``POST /execute``: runs the code FOR REAL in one Python process per sandbox
  (``kernel.py``), started at the first run and kept, so variables persist.
  The answer is the NDJSON stream of the code-execution server: one
  ``stdout``/``stderr`` message per printed line (its line end kept), a
  ``result`` with the text of a last expression that is not None, an ``error``
  (name, value, traceback) when the code raised, ``number_of_executions`` and
  ``end_of_execution``. ``env_vars`` reach the run's environment. A client
  that goes away interrupts the run (KeyboardInterrupt in the cell).
* ``POST /process.Process/Start``: the command service of envd, served with the
  SDK's own generated Connect application (server streaming): the command
  runs FOR REAL (``/bin/bash -l -c <cmd>`` as the SDK sends it), its output is
  streamed as it comes and its exit code ends the stream. ``envs`` of the
  sandbox and of the request reach it; the request's deadline and
  :attr:`E2BEmulator.command_time_limit` bound it.
  ``SendSignal`` signals a running command (``commands.kill``); the other
  methods of the service answer UNIMPLEMENTED.
* ``POST /files`` (multipart, one part per file named by its path, or an
  octet-stream body for ``?path=``): writes the files and answers one entry per
  file written; every batch's paths are recorded in :attr:`Sandbox.writes`.
* ``GET /files?path=``: the file's bytes (404 when it is missing), for the
  SDK's ``files.read`` and for the signed URL of ``download_url`` alike (the
  operations "read" and "download").

The SDK's debug mode (``debug=True``) needs no control plane: the sandbox
"debug_sandbox_id" comes into being with its first request.

A sandbox's file system is a host directory (:attr:`Sandbox.root`): a sandbox
path ``/p`` is ``<root>/p`` (:meth:`Sandbox.host_path`); relative paths are
relative to ``/home/user``, the working directory of code and commands.
Code runs and commands see the root as ``SANDBOX_ROOT``; paths under the
prefixes of :attr:`E2BEmulator.mapped_paths` are rewritten to the root in a
command's text and when code calls ``open``. pip never reaches an index
(``PIP_NO_INDEX``): installing what the test interpreter has succeeds, anything
else fails.

Fault switches (each matches the requests of one operation, see
:data:`OPERATIONS`; ``times`` is how many requests it affects, None for all
until :meth:`E2BEmulator.clear_faults` or :meth:`E2BEmulator.reset`):

* :meth:`E2BEmulator.fail`: answer with an error status and message. 429, 502,
  503 and 504 carry ``Should-Retry: false`` unless ``sdk_retry`` is set, so
  the SDK reports them at once instead of repeating the request.
* :meth:`E2BEmulator.delay`: hold the request for some seconds, or (no
  seconds) until :meth:`E2BEmulator.release`; it then goes on normally. A
  client that gives up meanwhile leaves nothing behind (a held create starts
  no sandbox); the operation is recorded in :attr:`E2BEmulator.abandoned`.
  :attr:`E2BEmulator.hold_limit` bounds every hold: after it, and on
  :meth:`E2BEmulator.reset` or :meth:`E2BEmulator.stop`, the connection is
  closed without an answer. :meth:`E2BEmulator.held` waits until requests
  are being held, :meth:`E2BEmulator.settled` until none is being served.
* :meth:`E2BEmulator.drop_execute_after`: the execute stream breaks (connection
  closed mid-body) after that many NDJSON lines; with ``kill_sandbox`` the
  sandbox is gone as well.
* :attr:`E2BEmulator.write_confirm_limit`: a write answers at most that many
  entries (all files are still written).

Records: :attr:`E2BEmulator.requests` (every request: method, path, query,
headers, body, operation; :meth:`E2BEmulator.requests_of` selects one
operation's), :attr:`E2BEmulator.counts` (requests per operation),
:attr:`E2BEmulator.create_bodies`, :attr:`E2BEmulator.sandboxes`,
:attr:`E2BEmulator.killed` (ids killed through the API, in order),
:meth:`E2BEmulator.live_sandboxes`, :attr:`E2BEmulator.processes` and
:meth:`E2BEmulator.live_processes` (kernels and commands started; none is left
after a kill, :meth:`E2BEmulator.reset` or :meth:`E2BEmulator.stop`).

The server (uvicorn, HTTP/1.1) runs in a background thread with its own event
loop, bound to 127.0.0.1 only; :meth:`E2BEmulator.stop` ends it and every
process it started, and it is stopped at interpreter exit at the latest.
"""

from __future__ import annotations

import asyncio
import atexit
import base64
import collections
import contextvars
import email.parser
import email.policy
import hashlib
import json
import logging
import os
import re
import secrets
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass, field
from urllib.parse import parse_qs, unquote

import uvicorn
from connectrpc.code import Code
from connectrpc.errors import ConnectError
from protobuf import Oneof

from e2b.envd.process import process_connect, process_pb

__all__ = [
    "API_KEY",
    "OPERATIONS",
    "Alias",
    "E2BEmulator",
    "Fault",
    "ProcessRecord",
    "RecordedRequest",
    "Sandbox",
    "unused_loopback_url",
]

API_KEY = "e2b_00112233445566778899aabbccddeeff"
CREATED_AT = "2026-01-01T00:00:00Z"

#: Operation names of :attr:`E2BEmulator.counts` and of the fault switches.
OPERATIONS = (
    "template",  # every template API request
    "create",
    "kill",
    "set_timeout",
    "info",
    "health",
    "execute",
    "command",  # process.Process/Start
    "process",  # any other process.Process method
    "write",
    "read",  # GET /files by the SDK's filesystem API
    "download",  # GET /files through a signed URL
    "other",
)

_KERNEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kernel.py")
_KERNEL_LINE_LIMIT = 64 * 1024 * 1024  # one message holds one printed line, however long
_DEBUG_SANDBOX_ID = "debug_sandbox_id"
_HOME = "/home/user"

# Set in the request's task when the emulator ends a response on purpose
# without completing it, so the server's log does not report it as a fault.
_deliberate_abort: contextvars.ContextVar[bool] = contextvars.ContextVar("_deliberate_abort", default=False)


class _QuietDeliberateAborts(logging.Filter):
    def filter(self, record: logging.LogRecord) -> bool:
        return not _deliberate_abort.get()


logging.getLogger("uvicorn.error").addFilter(_QuietDeliberateAborts())


def unused_loopback_url() -> str:
    """A loopback URL on which nothing listens: connections are refused."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    return f"http://127.0.0.1:{port}"


def _signature(path: str, operation: str, user: str | None, token: str, expiration: int | None) -> str:
    raw = f"{path}:{operation}:{user or ''}:{token}"
    if expiration is not None:
        raw += f":{expiration}"
    digest = hashlib.sha256(raw.encode()).digest()
    return "v1_" + base64.b64encode(digest).rstrip(b"=").decode("ascii")


@dataclass
class Alias:
    """Server-side state of one alias: ``status`` overrides the existence
    answer (403, 500, ...); ``tags_status`` the tag listing's."""

    template_id: str
    tags: list[str] = field(default_factory=list)
    status: int | None = None
    tags_status: int | None = None


@dataclass
class RecordedRequest:
    """One request: ``body`` is the decoded JSON when the body is JSON, else
    its bytes (None when empty); ``raw`` is always the bytes."""

    method: str
    path: str
    query: dict[str, list[str]]
    headers: dict[str, str]
    body: object
    operation: str = "other"
    raw: bytes = b""


@dataclass
class Fault:
    """One scripted fault; see :meth:`E2BEmulator.fail` and
    :meth:`E2BEmulator.delay`."""

    operation: str
    status: int | None = None
    message: str | None = None
    seconds: float | None = None  # with no status: held that long, or (None) until released
    times: int | None = None
    sdk_retry: bool = False


@dataclass
class ProcessRecord:
    """A process the emulator started: a sandbox's code kernel or a command."""

    kind: str
    sandbox_id: str
    pid: int
    argv: list[str]
    _process: asyncio.subprocess.Process = field(repr=False)

    @property
    def alive(self) -> bool:
        if self._process.returncode is not None:
            return False
        try:
            with open(f"/proc/{self.pid}/stat") as handle:
                return handle.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False


@dataclass
class Sandbox:
    sandbox_id: str
    template: str
    timeout: int | None
    metadata: dict
    envs: dict
    body: dict
    access_token: str | None
    root: str
    end_at: float | None
    alive: bool = True
    timeouts: list[int] = field(default_factory=list)
    writes: list[list[str]] = field(default_factory=list)
    _kernel: "_Kernel | None" = field(default=None, repr=False)
    _kernel_start: asyncio.Lock = field(default_factory=asyncio.Lock, repr=False)
    _commands: set = field(default_factory=set, repr=False)

    def host_path(self, path: str) -> str:
        """Where the sandbox path ``path`` lives on the host."""
        if not path.startswith("/"):
            path = f"{_HOME}/{path}"
        return os.path.join(self.root, os.path.normpath(path).lstrip("/"))


class _Kernel:
    """The code process of one sandbox, driven cell by cell."""

    def __init__(self, process: asyncio.subprocess.Process) -> None:
        self.process = process
        self.lock = asyncio.Lock()

    async def send(self, code: str, env: dict) -> None:
        self.process.stdin.write((json.dumps({"code": code, "env": env}) + "\n").encode())
        await self.process.stdin.drain()

    async def next_message(self, timeout: float) -> dict | None:
        """The kernel's next message; None when it ended or stayed silent."""
        try:
            line = await asyncio.wait_for(self.process.stdout.readline(), timeout)
        except TimeoutError:
            return None
        return json.loads(line) if line else None

    def interrupt(self) -> None:
        if self.process.returncode is None:
            try:
                self.process.send_signal(signal.SIGINT)
            except ProcessLookupError:
                pass

    async def drain(self, timeout: float) -> bool:
        """Reads up to the end of the current cell; False when it did not end."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            message = await self.next_message(left)
            if message is None:
                return False
            if message["type"] == "end":
                return True
        return False


async def _kill_process(process: asyncio.subprocess.Process) -> None:
    if process.returncode is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
    try:
        await asyncio.wait_for(process.wait(), 10)
    except TimeoutError:
        pass


class _Abort(Exception):
    """Ends the current response without completing it."""


class _Request:
    def __init__(self, scope, receive, body: bytes, recorded: RecordedRequest) -> None:
        self.scope = scope
        self.receive = receive
        self.body = body
        self.recorded = recorded
        self.headers = recorded.headers
        self.query = recorded.query
        self.path = recorded.path
        self.method = recorded.method
        self._disconnect: asyncio.Task | None = None

    def param(self, name: str) -> str | None:
        values = self.query.get(name)
        return values[0] if values else None

    def disconnected(self) -> asyncio.Task:
        """A task that ends when the client goes away."""
        if self._disconnect is None:
            async def watch() -> None:
                while (await self.receive())["type"] != "http.disconnect":
                    pass

            self._disconnect = asyncio.ensure_future(watch())
        return self._disconnect

    def close(self) -> None:
        if self._disconnect is not None:
            self._disconnect.cancel()

    def replay_receive(self):
        """A receive callable that hands over the body already read, then
        the real client events."""
        sent = False

        async def receive():
            nonlocal sent
            if not sent:
                sent = True
                return {"type": "http.request", "body": self.body, "more_body": False}
            return await self.receive()

        return receive


async def _respond(send, status: int, payload=None, *, headers=(), content_type="application/json") -> None:
    if payload is None:
        data = b""
    elif isinstance(payload, bytes):
        data = payload
    else:
        data = json.dumps(payload).encode()
    all_headers = [(b"content-length", str(len(data)).encode())]
    if payload is not None:
        all_headers.append((b"content-type", content_type.encode()))
    all_headers += [(k.encode(), v.encode()) for k, v in headers]
    await send({"type": "http.response.start", "status": status, "headers": all_headers})
    await send({"type": "http.response.body", "body": data, "more_body": False})


class _ProcessService(process_connect.Process):
    """envd's process service: the command part the SDK uses; the other
    methods answer UNIMPLEMENTED (their generated defaults)."""

    def __init__(self, emulator: "E2BEmulator") -> None:
        self._emulator = emulator

    def start(self, request, ctx):
        return self._emulator._run_command(request, ctx)

    async def send_signal(self, request, ctx):
        sandbox = self._emulator._sandbox_for(ctx.request_headers.get("e2b-sandbox-id"))
        selector = request.process.selector if request.process is not None else None
        pid = selector.value if selector is not None and selector.field == "pid" else None
        for process in list(sandbox._commands):
            if process.pid == pid and process.returncode is None:
                number = signal.SIGKILL if request.signal == process_pb.Signal.SIGKILL else signal.SIGTERM
                os.killpg(process.pid, number)
                return process_pb.SendSignalResponse()
        raise ConnectError(Code.NOT_FOUND, f"process with pid {pid} not found")


class E2BEmulator:
    def __init__(self, api_key: str = API_KEY) -> None:
        self.api_key = api_key
        self._lock = threading.Lock()
        self._server: uvicorn.Server | None = None
        self._thread: threading.Thread | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._port: int | None = None
        self._holds: set[asyncio.Future] = set()
        self._idle = threading.Condition()
        self._inflight = 0
        self._base = ""  # the sandboxes' file systems, made by start()
        self._process_app = process_connect.ProcessASGIApplication(_ProcessService(self))
        self._clear()

    def _clear(self) -> None:
        with self._lock:
            # Template API.
            self.aliases: dict[str, Alias] = {}
            self.build_requests: list[dict] = []
            self.definitions: list[dict] = []
            self.outcome = "ready"
            self.error_message = "Build step failed"
            self.build_logs: list[str] = ["step 1/1: done"]
            self.request_build_error: tuple[int, str] | None = None
            self.template_answers: list[tuple[str, re.Pattern, int, object]] = []
            # A concurrent builder wins: the alias gets its tag although this build failed.
            self.tag_alias_on_error = False
            self._builds: dict[str, str] = {}  # build id -> alias
            # Sandboxes.
            self.envd_version = "0.6.4"
            self.mapped_paths: list[str] = [_HOME, "/files"]
            self.command_time_limit = 120.0
            self.run_time_limit = 300.0
            self.hold_limit = 60.0
            self.write_confirm_limit: int | None = None
            self.faults: list[Fault] = []
            self._drops: list[dict] = []
            # Records.
            self.requests: list[RecordedRequest] = []
            self.counts: collections.Counter[str] = collections.Counter()
            self.create_bodies: list[dict] = []
            self.sandboxes: dict[str, Sandbox] = {}
            self.killed: list[str] = []
            self.abandoned: list[str] = []
            self.processes: list[ProcessRecord] = []
            self._next_id = 1

    # ------------------------------------------------------------ scripting

    def add_alias(self, name: str, *, tags=("default",), status=None, tags_status=None) -> Alias:
        alias = Alias(f"tpl-{name}", list(tags), status, tags_status)
        self.aliases[name] = alias
        return alias

    def answer_template(self, method: str, path_pattern: str, status: int, payload: object) -> None:
        """Template requests whose method matches and whose path fully matches
        the regular expression answer ``status`` with ``payload`` (JSON, or
        bytes sent as they are) instead of their scripted answer."""
        with self._lock:
            self.template_answers.append((method, re.compile(path_pattern), status, payload))

    def paths(self) -> list[str]:
        return [f"{r.method} {r.path}" for r in self.requests]

    def fail(self, operation: str, status: int, *, message: str | None = None, times: int | None = None,
             sdk_retry: bool = False) -> Fault:
        """Requests of ``operation`` answer ``status`` with ``message``."""
        return self._add(Fault(operation, status=status, message=message, times=times, sdk_retry=sdk_retry))

    def delay(self, operation: str, seconds: float | None = None, *, times: int | None = None) -> Fault:
        """Requests of ``operation`` are held for ``seconds``, or until
        :meth:`release` when no seconds are given, then go on."""
        return self._add(Fault(operation, seconds=seconds, times=times))

    def drop_execute_after(self, lines: int, *, kill_sandbox: bool = False, times: int | None = 1) -> None:
        """The next execute streams (``times`` of them, None for all) break
        after ``lines`` NDJSON lines; ``kill_sandbox`` ends the sandbox too."""
        with self._lock:
            self._drops.append({"lines": lines, "kill": kill_sandbox, "times": times})

    def release(self) -> None:
        """Lets every held request go on."""
        self._wake_holds("go")

    def clear_faults(self) -> None:
        with self._lock:
            self.faults.clear()
            self._drops.clear()
            self.write_confirm_limit = None

    def expire(self, sandbox_id: str) -> None:
        """Ends the sandbox as the service does when its lifetime runs out."""
        self._call(self._end_sandbox(self.sandboxes[sandbox_id]))

    def live_sandboxes(self) -> list[str]:
        with self._lock:
            return [s.sandbox_id for s in self.sandboxes.values() if s.alive]

    def live_processes(self) -> list[ProcessRecord]:
        with self._lock:
            records = list(self.processes)
        return [r for r in records if r.alive]

    def settle(self, timeout: float = 30) -> bool:
        """Waits until no request is being served (a held one counts as being
        served); False when that did not happen within ``timeout``."""
        with self._idle:
            return self._idle.wait_for(lambda: self._inflight == 0, timeout)

    async def settled(self, timeout: float = 30) -> bool:
        """:meth:`settle` for a coroutine: the caller's event loop keeps running."""
        return await asyncio.to_thread(self.settle, timeout)

    def wait_held(self, count: int = 1, timeout: float = 30) -> bool:
        """Waits until at least ``count`` requests are held by :meth:`delay`;
        False when that did not happen within ``timeout``."""
        with self._idle:
            return self._idle.wait_for(lambda: len(self._holds) >= count, timeout)

    async def held(self, count: int = 1, timeout: float = 30) -> bool:
        """:meth:`wait_held` for a coroutine."""
        return await asyncio.to_thread(self.wait_held, count, timeout)

    def requests_of(self, operation: str) -> list[RecordedRequest]:
        with self._lock:
            return [r for r in self.requests if r.operation == operation]

    def _add(self, fault: Fault) -> Fault:
        if fault.operation not in OPERATIONS:
            raise ValueError(f"unknown operation {fault.operation!r}; one of {OPERATIONS}")
        with self._lock:
            self.faults.append(fault)
        return fault

    # ------------------------------------------------------------ lifecycle

    @property
    def url(self) -> str:
        assert self._port is not None, "the emulator is not running"
        return f"http://127.0.0.1:{self._port}"

    def start(self) -> "E2BEmulator":
        self._base = tempfile.mkdtemp(prefix="e2b-emulator-")
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        self._port = sock.getsockname()[1]
        config = uvicorn.Config(self, http="h11", lifespan="off", log_config=None, log_level="warning",
                                access_log=False, timeout_graceful_shutdown=2, ws="none",
                                proxy_headers=False)
        self._server = uvicorn.Server(config)
        self._loop = asyncio.new_event_loop()

        def serve() -> None:
            asyncio.set_event_loop(self._loop)
            try:
                self._loop.run_until_complete(self._server.serve(sockets=[sock]))
            finally:
                self._loop.close()

        self._thread = threading.Thread(target=serve, name="e2b-emulator", daemon=True)
        self._thread.start()
        deadline = time.monotonic() + 10
        while not self._server.started and time.monotonic() < deadline and self._thread.is_alive():
            time.sleep(0.01)
        if not self._server.started:
            raise RuntimeError("the E2B emulator did not start")
        atexit.register(self.stop)
        return self

    def stop(self) -> None:
        """Ends every sandbox and its processes, then the server."""
        if self._server is None:
            return
        try:
            self._call(self._shutdown_sandboxes())
        finally:
            self._server.should_exit = True
            self._thread.join(15)
            self._server = None
            shutil.rmtree(self._base, ignore_errors=True)
            atexit.unregister(self.stop)

    def reset(self) -> None:
        """Ends every sandbox and held request and forgets all state."""
        if self._server is not None:
            self._call(self._shutdown_sandboxes())
        with self._lock:
            roots = [s.root for s in self.sandboxes.values()]
        for root in roots:
            shutil.rmtree(root, ignore_errors=True)
        self._clear()

    def _call(self, coroutine, timeout: float = 30):
        if self._loop is None or self._server is None:
            coroutine.close()
            return None
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    async def _shutdown_sandboxes(self) -> None:
        self._abort_holds()
        with self._lock:
            sandboxes = list(self.sandboxes.values())
        for sandbox in sandboxes:
            await self._end_sandbox(sandbox)

    def _wake_holds(self, outcome: str) -> None:
        if self._loop is None or self._server is None:
            return

        def wake() -> None:
            with self._idle:
                holds = list(self._holds)
            for hold in holds:
                if not hold.done():
                    hold.set_result(outcome)

        self._loop.call_soon_threadsafe(wake)

    def _abort_holds(self) -> None:
        with self._idle:
            holds = list(self._holds)
        for hold in holds:
            if not hold.done():
                hold.set_result("abort")

    # ------------------------------------------------------------ ASGI

    async def __call__(self, scope, receive, send) -> None:
        if scope["type"] != "http":
            return
        chunks = []
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                return
            chunks.append(message.get("body", b""))
            if not message.get("more_body"):
                break
        body = b"".join(chunks)
        headers = {k.decode("latin-1").lower(): v.decode("latin-1") for k, v in scope["headers"]}
        path = unquote(scope["path"])
        query = parse_qs(scope.get("query_string", b"").decode(), keep_blank_values=True)
        parsed: object = None
        if body:
            try:
                parsed = json.loads(body)
            except ValueError:
                parsed = body
        recorded = RecordedRequest(scope["method"], path, query, headers, parsed, raw=body)
        recorded.operation = self._operation(recorded)
        with self._lock:
            self.requests.append(recorded)
            self.counts[recorded.operation] += 1
            if recorded.operation == "create":
                self.create_bodies.append(parsed if isinstance(parsed, dict) else {})
        request = _Request(scope, receive, body, recorded)
        with self._idle:
            self._inflight += 1
        try:
            await self._dispatch(request, send)
        except _Abort:
            _deliberate_abort.set(True)
        finally:
            request.close()
            with self._idle:
                self._inflight -= 1
                self._idle.notify_all()

    @staticmethod
    def _operation(r: RecordedRequest) -> str:
        parts = r.path.strip("/").split("/")
        if parts[0] == "templates" or r.path.startswith("/v2/templates") or r.path.startswith("/v3/templates"):
            return "template"
        if r.method == "POST" and r.path in ("/v2/sandboxes", "/sandboxes"):
            return "create"
        if parts[0] == "sandboxes" and len(parts) == 2:
            return {"DELETE": "kill", "GET": "info"}.get(r.method, "other")
        if parts[0] == "sandboxes" and len(parts) == 3 and parts[2] == "timeout" and r.method == "POST":
            return "set_timeout"
        if r.path == "/health":
            return "health"
        if r.path == "/execute" and r.method == "POST":
            return "execute"
        if r.path == "/process.Process/Start":
            return "command"
        if r.path.startswith("/process.Process/"):
            return "process"
        if r.path == "/files":
            if r.method == "POST":
                return "write"
            if r.method == "GET":
                return "read" if "e2b-sandbox-id" in r.headers else "download"
        return "other"

    def _take_faults(self, operation: str) -> list[Fault]:
        taken = []
        with self._lock:
            for fault in list(self.faults):
                if fault.operation != operation:
                    continue
                if fault.status is not None and any(t.status is not None for t in taken):
                    continue
                taken.append(fault)
                if fault.times is not None:
                    fault.times -= 1
                    if fault.times <= 0:
                        self.faults.remove(fault)
        return taken

    async def _hold(self, request: _Request, seconds: float | None) -> str:
        """Waits for the hold to end: "go", "gone" (client left) or "abort"."""
        loop = asyncio.get_running_loop()
        hold = loop.create_future()
        with self._idle:
            self._holds.add(hold)
            self._idle.notify_all()
        limit = self.hold_limit if seconds is None else min(seconds, self.hold_limit)
        timer = loop.call_later(limit, lambda: hold.done() or hold.set_result("go" if seconds is not None else "abort"))
        gone = request.disconnected()
        try:
            await asyncio.wait([hold, gone], return_when=asyncio.FIRST_COMPLETED)
        finally:
            timer.cancel()
            with self._idle:
                self._holds.discard(hold)
                self._idle.notify_all()
        if gone.done():
            return "gone"
        return hold.result()

    @staticmethod
    async def _drop_connection(request: _Request, send) -> None:
        """Closes the connection before any answer, as a crashed proxy would."""
        # The server's request cycle (whose method ``send`` is) owns the
        # connection; ASGI itself has no way to drop one unanswered.
        transport = getattr(getattr(send, "__self__", None), "transport", None)
        if transport is not None:
            transport.abort()
            await asyncio.wait([request.disconnected()], timeout=5)

    async def _dispatch(self, request: _Request, send) -> None:
        operation = request.recorded.operation
        self._expire_overdue()
        for fault in self._take_faults(operation):
            if fault.status is None:
                outcome = await self._hold(request, fault.seconds)
                if outcome == "gone":
                    with self._lock:
                        self.abandoned.append(operation)
                    raise _Abort
                if outcome == "abort":
                    await self._drop_connection(request, send)
                    raise _Abort
                continue
            headers = []
            if fault.status in (429, 502, 503, 504) and not fault.sdk_retry:
                headers.append(("Should-Retry", "false"))
            message = fault.message or f"emulated failure of {operation} ({fault.status})"
            await _respond(send, fault.status, {"code": fault.status, "message": message}, headers=headers)
            return

        if operation in ("template", "create", "kill", "set_timeout", "info") or (
                operation == "other" and "e2b-sandbox-id" not in request.headers):
            if request.headers.get("x-api-key") != self.api_key:
                await _respond(send, 401, {"code": 401, "message": "Invalid API key"})
                return
            await self._control_plane(request, send)
            return

        if operation == "download":
            await self._download(request, send)
            return

        sandbox = self._sandbox_for(request.headers.get("e2b-sandbox-id"))
        if sandbox is None or not sandbox.alive:
            sandbox_id = request.headers.get("e2b-sandbox-id")
            await _respond(send, 502, {"code": 502, "sandboxId": sandbox_id,
                                       "message": f"The sandbox {sandbox_id} was not found"})
            return
        if sandbox.access_token is not None and request.headers.get("x-access-token") != sandbox.access_token:
            await _respond(send, 401, {"code": 401, "message": "invalid access token"})
            return
        if operation == "health":
            await _respond(send, 204)
        elif operation == "execute":
            await self._execute(request, sandbox, send)
        elif operation in ("command", "process"):
            await self._process_app(request.scope, request.replay_receive(), send)
        elif operation == "write":
            await self._write(request, sandbox, send)
        elif operation == "read":
            await self._read(sandbox, request.param("path") or "", send)
        else:
            await _respond(send, 404, {"code": 404, "message": f"no route for {request.method} {request.path}"})

    # ------------------------------------------------------------ control plane

    async def _control_plane(self, request: _Request, send) -> None:
        r = request.recorded
        operation = r.operation
        if operation == "template" or operation == "other":
            with self._lock:
                status, payload = self._route(r)
            await _respond(send, status, payload)
            return
        if operation == "create":
            await self._create(request, send)
            return
        sandbox_id = r.path.strip("/").split("/")[1]
        with self._lock:
            sandbox = self.sandboxes.get(sandbox_id)
        if sandbox is None or not sandbox.alive:
            await _respond(send, 404, {"code": 404, "message": f"sandbox \"{sandbox_id}\" not found"})
            return
        if operation == "kill":
            await self._end_sandbox(sandbox)
            with self._lock:
                self.killed.append(sandbox_id)
            await _respond(send, 204)
        elif operation == "set_timeout":
            timeout = int((r.body or {}).get("timeout", 0))
            with self._lock:
                sandbox.timeouts.append(timeout)
                sandbox.end_at = time.monotonic() + timeout
            await _respond(send, 204)
        else:
            await _respond(send, 200, self._detail(sandbox))

    async def _create(self, request: _Request, send) -> None:
        body = request.recorded.body if isinstance(request.recorded.body, dict) else {}
        with self._lock:
            sandbox_id = f"sbx-{self._next_id}"
            self._next_id += 1
            timeout = body.get("timeout")
            root = os.path.join(self._base, sandbox_id)
            sandbox = Sandbox(
                sandbox_id=sandbox_id, template=body.get("templateID", ""), timeout=timeout,
                metadata=dict(body.get("metadata") or {}), envs=dict(body.get("envVars") or {}), body=body,
                access_token=secrets.token_hex(16), root=root,
                end_at=time.monotonic() + timeout if timeout else None)
            self.sandboxes[sandbox_id] = sandbox
        os.makedirs(sandbox.host_path(_HOME), exist_ok=True)
        await _respond(send, 201, {
            "templateID": sandbox.template, "sandboxID": sandbox_id, "clientID": "emulator",
            "envdVersion": self.envd_version, "envdAccessToken": sandbox.access_token,
            "trafficAccessToken": None, "domain": None,
        })

    def _detail(self, sandbox: Sandbox) -> dict:
        return {
            "templateID": sandbox.template, "sandboxID": sandbox.sandbox_id, "clientID": "emulator",
            "startedAt": CREATED_AT, "endAt": CREATED_AT, "envdVersion": self.envd_version,
            "cpuCount": 2, "memoryMB": 512, "diskSizeMB": 1024, "state": "running",
            "metadata": sandbox.metadata, "envdAccessToken": sandbox.access_token,
            # required by newer SDK lines
            "pausedRetentionSeconds": None, "expiresAt": CREATED_AT,
        }

    def _sandbox_for(self, sandbox_id: str | None) -> Sandbox | None:
        with self._lock:
            sandbox = self.sandboxes.get(sandbox_id or "")
            if sandbox is None and sandbox_id == _DEBUG_SANDBOX_ID:
                # The SDK's debug mode skips the control plane and talks to
                # the sandbox at once, without an access token.
                sandbox = Sandbox(_DEBUG_SANDBOX_ID, "", None, {}, {}, {}, None,
                                  os.path.join(self._base, _DEBUG_SANDBOX_ID), None)
                self.sandboxes[_DEBUG_SANDBOX_ID] = sandbox
                os.makedirs(sandbox.host_path(_HOME), exist_ok=True)
        return sandbox

    def _expire_overdue(self) -> None:
        now = time.monotonic()
        with self._lock:
            overdue = [s for s in self.sandboxes.values() if s.alive and s.end_at is not None and s.end_at <= now]
        for sandbox in overdue:
            # The processes end in the background; the sandbox is gone at once.
            sandbox.alive = False
            asyncio.ensure_future(self._end_sandbox(sandbox))

    async def _end_sandbox(self, sandbox: Sandbox) -> None:
        sandbox.alive = False
        sandbox._kernel = None
        with self._lock:
            records = [r for r in self.processes if r.sandbox_id == sandbox.sandbox_id]
        for record in records:
            await _kill_process(record._process)

    def _route(self, r: RecordedRequest) -> tuple[int, object]:
        for method, pattern, status, payload in self.template_answers:
            if r.method == method and pattern.fullmatch(r.path):
                return status, payload
        if r.method == "GET" and (m := _match(r"/templates/aliases/(.+)", r.path)):
            alias = self.aliases.get(m[1])
            if alias is None:
                return 404, {"code": 404, "message": f"Template alias '{m[1]}' not found"}
            if alias.status is not None:
                return alias.status, {"code": alias.status, "message": f"alias lookup answered {alias.status}"}
            return 200, {"templateID": alias.template_id, "public": False}
        if r.method == "GET" and (m := _match(r"/templates/([^/]+)/tags", r.path)):
            alias = self.aliases.get(m[1])
            if alias is None:
                return 404, {"code": 404, "message": f"Template '{m[1]}' not found"}
            if alias.tags_status is not None:
                return alias.tags_status, {"code": alias.tags_status, "message": "tag listing failed"}
            return 200, [{"tag": t, "buildID": str(uuid.uuid4()), "createdAt": CREATED_AT} for t in alias.tags]
        if r.method == "POST" and r.path == "/v3/templates":
            self.build_requests.append(r.body)
            if self.request_build_error is not None:
                status, message = self.request_build_error
                return status, {"code": status, "message": message}
            name = r.body["name"]
            build_id = str(uuid.uuid4())
            self._builds[build_id] = name
            alias = self.aliases.get(name)
            template_id = alias.template_id if alias else f"tpl-{name}"
            return 202, {"templateID": template_id, "buildID": build_id, "public": False,
                         "names": [name], "tags": [], "aliases": [name]}
        if r.method == "GET" and _match(r"/templates/[^/]+/files/[^/]+", r.path):
            return 201, {"present": True}
        if r.method == "POST" and _match(r"/v2/templates/[^/]+/builds/[^/]+", r.path):
            self.definitions.append(r.body)
            return 202, None
        if r.method == "GET" and (m := _match(r"/templates/([^/]+)/builds/([^/]+)/status", r.path)):
            return 200, self._status(m[1], m[2], int(r.query.get("logsOffset", ["0"])[0]))
        return 404, {"code": 404, "message": f"no route for {r.method} {r.path}"}

    def _status(self, template_id: str, build_id: str, offset: int) -> dict:
        entries = [{"timestamp": CREATED_AT, "level": "error" if self.outcome == "error" else "info",
                    "message": line} for line in self.build_logs][offset:]
        answer = {"templateID": template_id, "buildID": build_id, "status": self.outcome,
                  "logs": [e["message"] for e in entries], "logEntries": entries}
        if self.outcome == "error":
            answer["reason"] = {"message": self.error_message}
        if self.outcome == "ready" or self.tag_alias_on_error:
            name = self._builds.get(build_id)
            if name is not None:
                alias = self.aliases.setdefault(name, Alias(template_id))
                alias.status = None
                if "default" not in alias.tags:
                    alias.tags.append("default")
        return answer

    # ------------------------------------------------------------ sandbox: processes

    def _environment(self, sandbox: Sandbox, extra: dict) -> dict:
        home = sandbox.host_path(_HOME)
        return {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "LC_ALL": "C.UTF-8",
            "SANDBOX_ROOT": sandbox.root,
            "E2B_EMULATOR_MAPPED_PATHS": os.pathsep.join(self.mapped_paths),
            "E2B_SANDBOX": "true",
            "E2B_SANDBOX_ID": sandbox.sandbox_id,
            "PIP_NO_INDEX": "1",
            "PIP_DISABLE_PIP_VERSION_CHECK": "1",
            "PYTHONUSERBASE": os.path.join(sandbox.root, "usr", "local"),
            "PYTHONDONTWRITEBYTECODE": "1",
            **sandbox.envs,
            **extra,
        }

    async def _spawn(self, kind: str, sandbox: Sandbox, argv: list[str], env: dict, cwd: str,
                     **pipes) -> asyncio.subprocess.Process:
        process = await asyncio.create_subprocess_exec(*argv, cwd=cwd, env=env, start_new_session=True, **pipes)
        with self._lock:
            self.processes.append(ProcessRecord(kind, sandbox.sandbox_id, process.pid, argv, process))
        if not sandbox.alive:
            # The sandbox ended while the process was starting: it goes down with it.
            await _kill_process(process)
        return process

    async def _kernel(self, sandbox: Sandbox) -> _Kernel:
        async with sandbox._kernel_start:
            if sandbox._kernel is None or sandbox._kernel.process.returncode is not None:
                home = sandbox.host_path(_HOME)
                log = open(os.path.join(sandbox.root, "kernel.log"), "ab")
                try:
                    process = await self._spawn("kernel", sandbox, [sys.executable, "-u", _KERNEL],
                                                self._environment(sandbox, {}), home, stdin=asyncio.subprocess.PIPE,
                                                stdout=asyncio.subprocess.PIPE, stderr=log, limit=_KERNEL_LINE_LIMIT)
                finally:
                    log.close()
                sandbox._kernel = _Kernel(process)
                if not sandbox.alive:
                    await _kill_process(process)
            return sandbox._kernel

    # ------------------------------------------------------------ sandbox: code

    async def _execute(self, request: _Request, sandbox: Sandbox, send) -> None:
        body = request.recorded.body if isinstance(request.recorded.body, dict) else {}
        language = body.get("language")
        if language not in (None, "python"):
            await _respond(send, 400, {"code": 400, "message": f"the emulator runs no {language} code"})
            return
        with self._lock:
            drop = None
            for candidate in self._drops:
                drop = dict(candidate)
                if candidate["times"] is not None:
                    candidate["times"] -= 1
                    if candidate["times"] <= 0:
                        self._drops.remove(candidate)
                break
        kernel = await self._kernel(sandbox)
        gone = request.disconnected()
        async with kernel.lock:
            if gone.done():
                # The client left while an earlier run held the kernel.
                raise _Abort
            await send({"type": "http.response.start", "status": 200,
                        "headers": [(b"content-type", b"application/x-ndjson")]})
            sent = 0
            await kernel.send(body.get("code") or "", {str(k): str(v) for k, v in (body.get("env_vars") or {}).items()})
            deadline = time.monotonic() + self.run_time_limit
            while True:
                reader = asyncio.ensure_future(kernel.next_message(max(0.0, deadline - time.monotonic())))
                await asyncio.wait([reader, gone], return_when=asyncio.FIRST_COMPLETED)
                if not reader.done():
                    # The client went away: the run is interrupted.
                    reader.cancel()
                    await asyncio.wait([reader])
                    await self._interrupt(sandbox, kernel)
                    raise _Abort
                message = reader.result()
                if message is None:
                    # The run outlasted the emulator's bound, or the kernel died.
                    await self._interrupt(sandbox, kernel)
                    raise _Abort
                for line in self._wire(message):
                    await send({"type": "http.response.body", "body": line, "more_body": True})
                    sent += 1
                    if drop is not None and sent >= drop["lines"]:
                        if message["type"] != "end":
                            await self._interrupt(sandbox, kernel)
                        if drop["kill"]:
                            await self._end_sandbox(sandbox)
                        raise _Abort
                if message["type"] == "end":
                    break
            await send({"type": "http.response.body", "body": b"", "more_body": False})

    async def _interrupt(self, sandbox: Sandbox, kernel: _Kernel) -> None:
        kernel.interrupt()
        if not await kernel.drain(10):
            await _kill_process(kernel.process)
            if sandbox._kernel is kernel:
                sandbox._kernel = None

    @staticmethod
    def _wire(message: dict) -> list[bytes]:
        kind = message["type"]
        if kind in ("stdout", "stderr"):
            out = [{"type": kind, "text": message["text"], "timestamp": time.time_ns()}]
        elif kind == "result":
            out = [{"type": "result", "text": message["text"], "is_main_result": True}]
        elif kind == "error":
            out = [{"type": "error", "name": message["name"], "value": message["value"],
                    "traceback": message["traceback"]}]
        else:
            out = [{"type": "number_of_executions", "execution_count": message["execution_count"]},
                   {"type": "end_of_execution"}]
        return [(json.dumps(m) + "\n").encode() for m in out]

    # ------------------------------------------------------------ sandbox: commands

    async def _run_command(self, request, ctx):
        sandbox = self._sandbox_for(ctx.request_headers.get("e2b-sandbox-id"))
        config = request.process
        argv = [config.cmd, *config.args]
        for prefix in self.mapped_paths:
            argv = [a.replace(prefix, sandbox.root + prefix) for a in argv]
        cwd = sandbox.host_path(config.cwd) if config.cwd else sandbox.host_path(_HOME)
        limit = self.command_time_limit
        if ctx.timeout_ms:
            limit = min(limit, ctx.timeout_ms / 1000)
        process = await self._spawn("command", sandbox, argv, self._environment(sandbox, dict(config.envs or {})),
                                    cwd, stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
                                    stderr=asyncio.subprocess.PIPE)
        sandbox._commands.add(process)
        queue: asyncio.Queue = asyncio.Queue()

        async def pump(stream, name: str) -> None:
            while chunk := await stream.read(65536):
                await queue.put((name, chunk))
            await queue.put((name, None))

        pumps = [asyncio.ensure_future(pump(process.stdout, "stdout")),
                 asyncio.ensure_future(pump(process.stderr, "stderr"))]
        event = process_pb.ProcessEvent
        try:
            yield process_pb.StartResponse(event=event(event=Oneof("start", event.StartEvent(pid=process.pid))))
            deadline = time.monotonic() + limit
            open_streams = 2
            while open_streams:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ConnectError(Code.DEADLINE_EXCEEDED, "the command ran out of time")
                try:
                    name, chunk = await asyncio.wait_for(queue.get(), min(left, 0.2))
                except TimeoutError:
                    # Keepalives let the server notice a client that left.
                    yield process_pb.StartResponse(event=event(event=Oneof("keepalive", event.KeepAlive())))
                    continue
                if chunk is None:
                    open_streams -= 1
                    continue
                yield process_pb.StartResponse(event=event(event=Oneof(
                    "data", event.DataEvent(output=Oneof(name, chunk)))))
            code = await asyncio.wait_for(process.wait(), max(0.1, deadline - time.monotonic()))
            if code < 0:
                status = f"signal: {signal.Signals(-code).name.removeprefix('SIG').lower()}"
            else:
                status = f"exit status {code}"
            end = event.EndEvent(exit_code=code, exited=code >= 0, status=status)
            if code != 0:
                end.error = status
            yield process_pb.StartResponse(event=event(event=Oneof("end", end)))
        except TimeoutError:
            raise ConnectError(Code.DEADLINE_EXCEEDED, "the command ran out of time") from None
        finally:
            for task in pumps:
                task.cancel()
            await _kill_process(process)
            sandbox._commands.discard(process)

    # ------------------------------------------------------------ sandbox: files

    async def _write(self, request: _Request, sandbox: Sandbox, send) -> None:
        content_type = request.headers.get("content-type", "")
        files: list[tuple[str, bytes]] = []
        if content_type.startswith("multipart/form-data"):
            message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + request.body)
            for part in message.iter_parts():
                files.append((part.get_filename() or request.param("path") or "", part.get_payload(decode=True)))
        else:
            files.append((request.param("path") or "", request.body))
        written = []
        for path, data in files:
            target = sandbox.host_path(path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as handle:
                handle.write(data)
            written.append({"name": os.path.basename(path), "type": "file", "path": path})
        with self._lock:
            sandbox.writes.append([path for path, _ in files])
            limit = self.write_confirm_limit
        if limit is not None:
            written = written[:limit]
        await _respond(send, 200, written)

    async def _read(self, sandbox: Sandbox, path: str, send) -> None:
        target = sandbox.host_path(path)
        if not os.path.isfile(target):
            await _respond(send, 404, {"code": 404, "message": f"path '{path}' does not exist"})
            return
        with open(target, "rb") as handle:
            data = handle.read()
        await _respond(send, 200, data, content_type="application/octet-stream")

    async def _download(self, request: _Request, send) -> None:
        path = request.param("path") or ""
        signature = request.param("signature")
        expiration = request.param("signature_expiration")
        user = request.param("username")
        with self._lock:
            sandboxes = list(self.sandboxes.values())
        if signature is None:
            match = [s for s in sandboxes if s.access_token is None]
        else:
            exp = int(expiration) if expiration else None
            match = [s for s in sandboxes if s.access_token is not None
                     and _signature(path, "read", user, s.access_token, exp) == signature]
            if exp is not None and exp < time.time():
                match = []
        if not match:
            await _respond(send, 401, {"code": 401, "message": "invalid signature"})
            return
        sandbox = match[-1]
        if not sandbox.alive:
            await _respond(send, 502, {"code": 502, "sandboxId": sandbox.sandbox_id,
                                       "message": f"The sandbox {sandbox.sandbox_id} was not found"})
            return
        await self._read(sandbox, path, send)


def _match(pattern: str, path: str):
    return re.fullmatch(pattern, path)
