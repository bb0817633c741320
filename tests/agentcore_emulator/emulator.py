"""Loopback emulator of the Bedrock AgentCore code-interpreter data plane.

The real aioboto3/aiobotocore client talks to it when
``AWS_ENDPOINT_URL_BEDROCK_AGENTCORE`` points at :attr:`AgentCoreEmulator.endpoint_url`.

Implemented operations (rest-json, API 2024-02-28):

* ``PUT /code-interpreters/{id}/sessions/start``   StartCodeInterpreterSession
* ``POST /code-interpreters/{id}/tools/invoke``    InvokeCodeInterpreter
  (session id in the ``x-amzn-code-interpreter-session-id`` header; the answer
  is an ``application/vnd.amazon.eventstream`` body sent chunk by chunk)
* ``PUT /code-interpreters/{id}/sessions/stop?sessionId=...``
  StopCodeInterpreterSession

Tools of InvokeCodeInterpreter: ``executeCode`` (Python run for real with
``sys.executable -c`` in the session's directory), ``executeCommand``
(``/bin/sh -c``), ``writeFiles`` and ``readFiles``. The other tool names of the
service model are answered with a ValidationException.

Every session owns a fresh temporary directory. It is both the working
directory of the code that runs there and the root onto which absolute file
paths of writeFiles/readFiles are mapped; nothing is ever written outside it.

Tests steer failures through :class:`Faults` (``emulator.faults``) and inspect
what the client sent through :attr:`AgentCoreEmulator.requests` (and how many
requests each operation received through
:meth:`AgentCoreEmulator.request_counts`).

The server runs in a background thread (``ThreadingHTTPServer``), so it can be
used from tests that run their own asyncio event loop.
"""

from __future__ import annotations

import asyncio
import base64
import binascii
import datetime as _dt
import http.server
import json
import mimetypes
import os
import select
import shutil
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zlib
from dataclasses import dataclass, field
from pathlib import Path, PurePosixPath
from typing import Any, Iterable
from urllib.parse import parse_qs, unquote, urlsplit

__all__ = [
    "AgentCoreEmulator",
    "Faults",
    "RecordedRequest",
    "EmulatedSession",
    "ERROR_STATUS",
    "STREAM_EXCEPTION_TYPES",
    "TOOL_NAMES",
    "encode_event_message",
    "unused_loopback_url",
]

# --------------------------------------------------------------------------
# Wire constants, taken from the service model of bedrock-agentcore 2024-02-28
# --------------------------------------------------------------------------

START_SESSION = "StartCodeInterpreterSession"
INVOKE = "InvokeCodeInterpreter"
STOP_SESSION = "StopCodeInterpreterSession"

SESSION_HEADER = "x-amzn-code-interpreter-session-id"
EVENT_STREAM_CONTENT_TYPE = "application/vnd.amazon.eventstream"

#: Modelled error shapes and their HTTP status codes.
ERROR_STATUS: dict[str, int] = {
    "ValidationException": 400,
    "ServiceQuotaExceededException": 402,
    "AccessDeniedException": 403,
    "ResourceNotFoundException": 404,
    "ConflictException": 409,
    "ThrottlingException": 429,
    "InternalServerException": 500,
}

#: Members of the CodeInterpreterStreamOutput union that are exceptions.
STREAM_EXCEPTION_TYPES = frozenset(
    {
        "accessDeniedException",
        "conflictException",
        "internalServerException",
        "resourceNotFoundException",
        "serviceQuotaExceededException",
        "throttlingException",
        "validationException",
    }
)

#: The ToolName enum.
TOOL_NAMES = (
    "executeCode",
    "executeCommand",
    "readFiles",
    "listFiles",
    "removeFiles",
    "writeFiles",
    "startCommandExecution",
    "getTask",
    "stopTask",
)

SESSION_TIMEOUT_MIN = 1
SESSION_TIMEOUT_MAX = 28800
SESSION_TIMEOUT_DEFAULT = 900
NAME_MAX = 100
CLIENT_TOKEN_MIN = 33
CLIENT_TOKEN_MAX = 256


class _ServiceError(Exception):
    """An error answer with one of the service's error types."""

    def __init__(self, error_type: str, message: str, *, status: int | None = None,
                 reason: str = "FieldValidationFailed") -> None:
        super().__init__(message)
        self.error_type = error_type
        self.message = message
        self.status = status if status is not None else ERROR_STATUS.get(error_type, 400)
        self.reason = reason

    def body(self) -> dict[str, Any]:
        body: dict[str, Any] = {"message": self.message}
        if self.error_type == "ValidationException":
            body["reason"] = self.reason
        return body


# --------------------------------------------------------------------------
# Event-stream encoding
# --------------------------------------------------------------------------

_HEADER_TYPE_STRING = 7


def encode_event_message(headers: Iterable[tuple[str, str]], payload: bytes) -> bytes:
    """Encode one AWS event-stream message.

    Layout: total length (4), headers length (4), CRC32 of those 8 bytes (4),
    headers, payload, CRC32 of everything before it (4). Every header here is
    a string header (type 7) with a 2-byte value length.
    """
    header_bytes = bytearray()
    for name, value in headers:
        raw_name = name.encode("utf-8")
        raw_value = value.encode("utf-8")
        header_bytes += struct.pack("!B", len(raw_name)) + raw_name
        header_bytes += struct.pack("!BH", _HEADER_TYPE_STRING, len(raw_value)) + raw_value
    total = 12 + len(header_bytes) + len(payload) + 4
    prelude = struct.pack("!II", total, len(header_bytes))
    prelude += struct.pack("!I", zlib.crc32(prelude) & 0xFFFFFFFF)
    message = prelude + bytes(header_bytes) + payload
    return message + struct.pack("!I", zlib.crc32(message) & 0xFFFFFFFF)


def _result_message(result: dict[str, Any]) -> bytes:
    return encode_event_message(
        [
            (":message-type", "event"),
            (":event-type", "result"),
            (":content-type", "application/json"),
        ],
        json.dumps(result).encode("utf-8"),
    )


def _unknown_event_message(event_type: str) -> bytes:
    """An event of a type that the service model does not know (yet)."""
    return encode_event_message(
        [
            (":message-type", "event"),
            (":event-type", event_type),
            (":content-type", "application/json"),
        ],
        json.dumps({"note": "an event type this client does not know"}).encode("utf-8"),
    )


def _exception_message(exception_type: str, message: str) -> bytes:
    payload: dict[str, Any] = {"message": message}
    if exception_type == "validationException":
        payload["reason"] = "FieldValidationFailed"
    return encode_event_message(
        [
            (":message-type", "exception"),
            (":exception-type", exception_type),
            (":content-type", "application/json"),
        ],
        json.dumps(payload).encode("utf-8"),
    )


def _b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def _encode_blobs(result: dict[str, Any]) -> dict[str, Any]:
    """Base64-encode the bytes found in the blob fields of a scripted result."""
    out = dict(result)
    items = []
    for item in out.get("content", []) or []:
        if not isinstance(item, dict):  # sent as scripted, whatever it is
            items.append(item)
            continue
        item = dict(item)
        if isinstance(item.get("data"), (bytes, bytearray)):
            item["data"] = _b64(bytes(item["data"]))
        resource = item.get("resource")
        if isinstance(resource, dict) and isinstance(resource.get("blob"), (bytes, bytearray)):
            item["resource"] = dict(resource, blob=_b64(bytes(resource["blob"])))
        items.append(item)
    if "content" in out:
        out["content"] = items
    return out


def unused_loopback_url() -> str:
    """URL of a loopback port that nothing listens on (connections are refused)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    return f"http://127.0.0.1:{port}"


# --------------------------------------------------------------------------
# Recorded requests, sessions, faults
# --------------------------------------------------------------------------


@dataclass
class RecordedRequest:
    """One request as the emulator received it, plus what became of it."""

    operation: str | None  # API operation, None for an unknown route
    method: str
    path: str
    query: dict[str, str]
    headers: dict[str, str]  # lower-case names
    raw_body: bytes
    body: Any  # parsed JSON (key order as on the wire), None when empty/invalid
    code_interpreter_id: str | None = None
    session_id: str | None = None  # header (invoke) or query (stop)
    tool: str | None = None  # InvokeCodeInterpreter "name"
    arguments: Any = None  # "arguments" with writeFiles blobs decoded to bytes
    status: int | None = None  # HTTP status answered (None: no answer sent)
    error_type: str | None = None
    events_sent: int = 0
    exception_sent: str | None = None
    client_closed: threading.Event = field(default_factory=threading.Event, repr=False)
    done: threading.Event = field(default_factory=threading.Event, repr=False)

    def wait_client_closed(self, timeout: float = 5.0) -> bool:
        """Block until the emulator saw the client drop this request's
        connection. Do not call it on a running event loop: asyncio closes
        sockets on a later loop iteration, so blocking the loop hides the
        close; use :meth:`client_closed_soon` there."""
        return self.client_closed.wait(timeout)

    async def client_closed_soon(self, timeout: float = 5.0) -> bool:
        """Awaitable form of :meth:`wait_client_closed` that keeps the event
        loop running."""
        return await asyncio.to_thread(self.client_closed.wait, timeout)


@dataclass
class EmulatedSession:
    session_id: str
    code_interpreter_id: str
    name: str | None
    timeout_seconds: int
    client_token: str | None
    created_at: _dt.datetime
    workdir: Path
    expires_at: float  # time.monotonic() deadline
    active: bool = True
    stopped_at: _dt.datetime | None = None


@dataclass
class _Rule:
    kind: str
    operation: str | None
    times: int | None
    params: dict[str, Any]


class Faults:
    """Failure switches. Every rule applies to calls whose API operation
    (``"StartCodeInterpreterSession"``, ``"InvokeCodeInterpreter"``,
    ``"StopCodeInterpreterSession"``) or invoke tool name (``"executeCode"``,
    ``"readFiles"``...) equals ``operation``; ``operation=None`` matches every
    call. ``times`` is how many matching calls the rule affects (``None``: all
    of them). When several rules of one kind match, the oldest one is used.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._rules: list[_Rule] = []
        #: When true, readFiles answers with ``{"type": "image", "data": ...}``
        #: items instead of resource items.
        self.read_files_as_image = False

    # -- registration -------------------------------------------------------
    def _add(self, kind: str, operation: str | None, times: int | None, **params: Any) -> None:
        if times is not None and times < 1:
            raise ValueError("times must be at least 1 (or None for every call)")
        with self._lock:
            self._rules.append(_Rule(kind, operation, times, params))

    def error(self, error_type: str, *, operation: str | None = None, times: int | None = 1,
              message: str | None = None, status: int | None = None,
              reason: str = "FieldValidationFailed") -> None:
        """Answer with an HTTP error of ``error_type`` (status from the model
        unless ``status`` is given) instead of handling the call."""
        self._add("error", operation, times, error_type=error_type,
                  message=message or f"emulated {error_type}", status=status, reason=reason)

    def delay(self, seconds: float, *, operation: str | None = None, times: int | None = 1) -> None:
        """Hold the answer back for ``seconds`` (the request is recorded first).
        A client that gives up meanwhile is noticed and gets no answer."""
        self._add("delay", operation, times, seconds=seconds)

    def drop_connection(self, *, operation: str | None = None, times: int | None = 1) -> None:
        """Close the connection after reading the request, without any answer."""
        self._add("drop", operation, times)

    def reset_connection(self, *, operation: str | None = None, times: int | None = 1) -> None:
        """Read the whole request, then reset the connection (an RST, through
        ``SO_LINGER`` 0) without any answer."""
        self._add("reset", operation, times)

    def exception_event(self, exception_type: str = "internalServerException", *,
                        after_events: int = 0, operation: str | None = None,
                        times: int | None = 1, message: str | None = None) -> None:
        """End an invoke stream with an exception message after
        ``after_events`` result events (all of them when there are fewer)."""
        self._add("exception_event", operation, times, exception_type=exception_type,
                  after_events=after_events,
                  message=message or f"emulated {exception_type}")

    def break_stream(self, *, after_events: int = 0, operation: str | None = None,
                     times: int | None = 1) -> None:
        """Cut the connection in the middle of an invoke stream, after
        ``after_events`` result events, without the closing chunk."""
        self._add("break_stream", operation, times, after_events=after_events)

    def stall_stream(self, seconds: float, *, after_events: int = 0,
                     operation: str | None = None, times: int | None = 1) -> None:
        """Pause an invoke stream for ``seconds`` after ``after_events`` result
        events. A client that closes the stream meanwhile is noticed
        (:meth:`RecordedRequest.wait_client_closed`) and the stream ends there."""
        self._add("stall_stream", operation, times, seconds=seconds, after_events=after_events)

    def unknown_events(self, count: int = 1, *, after_events: int = 0,
                       operation: str | None = None, times: int | None = 1,
                       event_type: str = "futureEvent") -> None:
        """Insert ``count`` events of a type that the service model does not
        know into an invoke stream, after ``after_events`` result events."""
        self._add("unknown_events", operation, times, count=count, after_events=after_events,
                  event_type=event_type)

    def truncate_stream(self, *, after_events: int = 0, operation: str | None = None,
                        times: int | None = 1) -> None:
        """After ``after_events`` result events, send only the first half of
        the next event message and then end the stream properly (closing
        chunk included), as a body cut short by a proxy would."""
        self._add("truncate_stream", operation, times, after_events=after_events)

    def end_without_result(self, how: str = "empty", *, operation: str | None = "executeCode",
                           times: int | None = 1) -> None:
        """Answer an invoke call with a well-formed stream that carries no
        result: ``"empty"`` (no event at all), ``"truncated"`` (half an event
        message) or ``"unknown"`` (only events of unknown types). The tool is
        not run."""
        if how not in ("empty", "truncated", "unknown"):
            raise ValueError(f"unknown way to end without a result: {how!r}")
        if how == "empty":
            self.script([], operation=operation, times=times)
        elif how == "truncated":
            self.script([{"content": [{"type": "text", "text": "never arrives"}],
                          "isError": False}], operation=operation, times=times)
            self.truncate_stream(operation=operation, times=times)
        else:
            self.script([], operation=operation, times=times)
            self.unknown_events(2, operation=operation, times=times)

    def script(self, results: list[dict[str, Any]], *, operation: str | None = "InvokeCodeInterpreter",
               times: int | None = 1) -> None:
        """Answer an invoke call with these result records instead of running
        the tool. Bytes in ``data`` and ``resource.blob`` are base64-encoded
        for the wire. Stream faults still apply."""
        self._add("script", operation, times, results=[_encode_blobs(r) for r in results])

    def error_result_without_structured_content(self, *, operation: str | None = "executeCode",
                                                times: int | None = 1,
                                                text: str = "emulated failure") -> None:
        """One result with ``isError`` true and no ``structuredContent``."""
        self.script([{"content": [{"type": "text", "text": text}], "isError": True}],
                    operation=operation, times=times)

    def error_result_with_empty_stderr(self, *, operation: str | None = "executeCode",
                                       times: int | None = 1, stdout: str = "") -> None:
        """One result with ``isError`` true whose structured stderr is empty."""
        self.script([{
            "content": [{"type": "text", "text": stdout}],
            "structuredContent": {"stdout": stdout, "stderr": "", "exitCode": 1,
                                  "executionTime": 0.0},
            "isError": True,
        }], operation=operation, times=times)

    def reset(self) -> None:
        with self._lock:
            self._rules.clear()
            self.read_files_as_image = False

    # -- consumption --------------------------------------------------------
    def _take(self, kind: str, operation: str | None, tool: str | None) -> dict[str, Any] | None:
        with self._lock:
            for rule in self._rules:
                if rule.kind != kind:
                    continue
                if rule.operation is not None and rule.operation not in (operation, tool):
                    continue
                if rule.times is not None:
                    rule.times -= 1
                    if rule.times == 0:
                        self._rules.remove(rule)
                return dict(rule.params)
        return None


# --------------------------------------------------------------------------
# HTTP plumbing
# --------------------------------------------------------------------------


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, emulator: "AgentCoreEmulator") -> None:
        self.emulator = emulator
        self.open_connections: set[socket.socket] = set()
        self.connections_lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), _Handler)

    def process_request(self, request, client_address):  # type: ignore[override]
        # Answers go out in several small writes (status and headers, then
        # body or chunk by chunk); with Nagle's algorithm each later write
        # waits for the client's delayed acknowledgement.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.connections_lock:
            self.open_connections.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):  # type: ignore[override]
        with self.connections_lock:
            self.open_connections.discard(request)
        super().shutdown_request(request)

    def handle_error(self, request, client_address):  # type: ignore[override]
        exc = sys.exc_info()[1]
        if isinstance(exc, OSError):  # the client went away: nothing to report
            return
        super().handle_error(request, client_address)


class _StopStreaming(Exception):
    """The client closed the connection in the middle of a stream."""


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "AgentCoreEmulator/1.0"
    sys_version = ""
    server: _Server

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        pass

    def do_GET(self) -> None:
        self._dispatch()

    do_PUT = do_POST = do_DELETE = do_HEAD = do_PATCH = do_GET

    def _dispatch(self) -> None:
        try:
            self.server.emulator._handle(self)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    # -- body ---------------------------------------------------------------
    def read_body(self) -> bytes:
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            data = bytearray()
            while True:
                size_line = self.rfile.readline()
                size = int(size_line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(data)
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    # -- answers ------------------------------------------------------------
    def send_json(self, status: int, payload: Any, extra_headers: dict[str, str] | None = None) -> None:
        data = json.dumps(payload).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("x-amzn-RequestId", str(uuid.uuid4()))
        for name, value in (extra_headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def send_service_error(self, error: _ServiceError) -> None:
        self.send_json(error.status, error.body(), {"x-amzn-ErrorType": error.error_type})

    def begin_stream(self, extra_headers: dict[str, str]) -> None:
        self.send_response(200)
        self.send_header("Content-Type", EVENT_STREAM_CONTENT_TYPE)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("x-amzn-RequestId", str(uuid.uuid4()))
        for name, value in extra_headers.items():
            self.send_header(name, value)
        self.end_headers()

    def write_chunk(self, data: bytes) -> None:
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

    def end_stream(self) -> None:
        self.wfile.write(b"0\r\n\r\n")

    def abort_connection(self) -> None:
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def reset_connection(self) -> None:
        """Close with a zero linger time, so that the client gets an RST and no
        FIN. The socket closes for real once the handler has released its
        stream objects; the server's own shutdown then fails quietly."""
        self.close_connection = True
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()

    def wait_watching_client(self, seconds: float, abort: threading.Event) -> str:
        """Wait ``seconds``. Returns "elapsed", or earlier "client_closed" when
        the client dropped the connection, or "aborted" when the emulator is
        stopping or being reset."""
        deadline = time.monotonic() + seconds
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return "elapsed"
            if abort.is_set():
                return "aborted"
            try:
                readable, _, _ = select.select([self.connection], [], [], min(remaining, 0.05))
            except (OSError, ValueError):
                return "client_closed"
            if readable:
                try:
                    peek = self.connection.recv(1, socket.MSG_PEEK)
                except OSError:
                    return "client_closed"
                if not peek:
                    return "client_closed"
                time.sleep(min(remaining, 0.05))


# --------------------------------------------------------------------------
# The emulator
# --------------------------------------------------------------------------


def _now() -> _dt.datetime:
    return _dt.datetime.now(_dt.timezone.utc)


def _iso(ts: _dt.datetime) -> str:
    return ts.isoformat(timespec="milliseconds").replace("+00:00", "Z")


class AgentCoreEmulator:
    """The emulated service. Use :meth:`start`/:meth:`stop` or ``with``."""

    def __init__(self, *, execution_time_limit: float = 120.0,
                 enforce_session_timeout: bool = True) -> None:
        #: Wall-clock limit for one executeCode/executeCommand run; the process
        #: group is killed when it passes.
        self.execution_time_limit = execution_time_limit
        #: End a session once its sessionTimeoutSeconds (counted from the start)
        #: have passed; later calls on it get ResourceNotFoundException.
        self.enforce_session_timeout = enforce_session_timeout
        #: Extra environment for code run in sessions (on top of os.environ).
        #: pip never reaches a package index from inside a session.
        self.process_env: dict[str, str] = {
            "PIP_NO_INDEX": "1",
            "PIP_DISABLE_PIP_VERSION_CHECK": "1",
            "PYTHONUNBUFFERED": "1",
        }
        self.faults = Faults()
        self._lock = threading.Lock()
        self._requests: list[RecordedRequest] = []
        self._sessions: dict[str, EmulatedSession] = {}
        self._processes: dict[subprocess.Popen, str] = {}
        self._abort = threading.Event()
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None
        self._root: tempfile.TemporaryDirectory | None = None

    # -- lifecycle ----------------------------------------------------------
    def start(self) -> "AgentCoreEmulator":
        if self._server is not None:
            return self
        self._root = tempfile.TemporaryDirectory(prefix="agentcore-emulator-")
        self._abort = threading.Event()
        self._server = _Server(self)
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
            name="agentcore-emulator", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        server, self._server = self._server, None
        if server is None:
            return
        self._abort.set()
        self._kill_processes()
        server.shutdown()
        with server.connections_lock:
            connections = list(server.open_connections)
        for conn in connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        server.server_close()
        if self._thread is not None:
            self._thread.join(timeout=5)
        if self._root is not None:
            self._root.cleanup()
            self._root = None

    def __enter__(self) -> "AgentCoreEmulator":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def reset(self) -> None:
        """Forget faults, requests and sessions; wake delayed/stalled answers
        and kill code still running."""
        self.faults.reset()
        old_abort, self._abort = self._abort, threading.Event()
        old_abort.set()
        self._kill_processes()
        with self._lock:
            self._requests.clear()
            sessions = list(self._sessions.values())
            self._sessions.clear()
        for session in sessions:
            _remove_tree(session.workdir)

    # -- inspection ---------------------------------------------------------
    @property
    def port(self) -> int:
        if self._server is None:
            raise RuntimeError("emulator is not running")
        return self._server.server_address[1]

    @property
    def endpoint_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def requests(self) -> list[RecordedRequest]:
        """Every request received so far, in arrival order (a copy)."""
        with self._lock:
            return list(self._requests)

    def request_counts(self) -> dict[str, int]:
        """How many requests arrived per API operation; invoke calls are
        counted under their tool name (``"executeCode"``, ``"writeFiles"``...)."""
        counts: dict[str, int] = {}
        for request in self.requests:
            key = request.tool if request.operation == INVOKE and request.tool else request.operation
            key = key or "unknown route"
            counts[key] = counts.get(key, 0) + 1
        return counts

    def requests_for(self, operation: str) -> list[RecordedRequest]:
        """Requests whose API operation or invoke tool name is ``operation``."""
        return [r for r in self.requests if operation in (r.operation, r.tool)]

    @property
    def sessions(self) -> dict[str, EmulatedSession]:
        with self._lock:
            return dict(self._sessions)

    def session_dir(self, session_id: str) -> Path:
        return self.sessions[session_id].workdir

    def active_sessions(self) -> list[EmulatedSession]:
        return [s for s in self.sessions.values() if s.active and not self._expired(s)]

    # -- request handling ---------------------------------------------------
    def _route(self, method: str, path: str) -> tuple[str | None, str | None]:
        parts = [unquote(p) for p in path.split("/")]
        if len(parts) == 5 and parts[0] == "" and parts[1] == "code-interpreters" and parts[2]:
            tail = (parts[3], parts[4])
            if tail == ("sessions", "start") and method == "PUT":
                return START_SESSION, parts[2]
            if tail == ("sessions", "stop") and method == "PUT":
                return STOP_SESSION, parts[2]
            if tail == ("tools", "invoke") and method == "POST":
                return INVOKE, parts[2]
        return None, None

    def _handle(self, handler: _Handler) -> None:
        abort = self._abort
        split = urlsplit(handler.path)
        query = {k: v[0] for k, v in parse_qs(split.query, keep_blank_values=True).items()}
        raw = handler.read_body()
        operation, interpreter_id = self._route(handler.command, split.path)
        body: Any = None
        body_error = None
        if raw:
            try:
                body = json.loads(raw)
            except ValueError as exc:
                body_error = f"request body is not valid JSON: {exc}"
        req = RecordedRequest(
            operation=operation,
            method=handler.command,
            path=split.path,
            query=query,
            headers={k.lower(): v for k, v in handler.headers.items()},
            raw_body=raw,
            body=body,
            code_interpreter_id=interpreter_id,
        )
        if operation == INVOKE:
            req.session_id = req.headers.get(SESSION_HEADER)
            if isinstance(body, dict):
                req.tool = body.get("name") if isinstance(body.get("name"), str) else None
                req.arguments = _decode_arguments(body.get("arguments"))
        elif operation == STOP_SESSION:
            req.session_id = query.get("sessionId")
        with self._lock:
            self._requests.append(req)
        try:
            self._serve(handler, req, body_error, abort)
        finally:
            req.done.set()

    def _serve(self, handler: _Handler, req: RecordedRequest, body_error: str | None,
               abort: threading.Event) -> None:
        op, tool = req.operation, req.tool
        delay = self.faults._take("delay", op, tool)
        if delay is not None:
            outcome = handler.wait_watching_client(delay["seconds"], abort)
            if outcome != "elapsed":
                if outcome == "client_closed":
                    req.client_closed.set()
                handler.abort_connection()
                return
        if self.faults._take("drop", op, tool) is not None:
            handler.abort_connection()
            return
        if self.faults._take("reset", op, tool) is not None:
            handler.reset_connection()
            return
        try:
            injected = self.faults._take("error", op, tool)
            if injected is not None:
                raise _ServiceError(injected["error_type"], injected["message"],
                                    status=injected["status"], reason=injected["reason"])
            if op is None:
                raise _ServiceError("UnknownOperationException",
                                    f"no operation for {req.method} {req.path}", status=404)
            if body_error is not None:
                raise _ServiceError("ValidationException", body_error, reason="CannotParse")
            if req.body is not None and not isinstance(req.body, dict):
                raise _ServiceError("ValidationException", "request body must be a JSON object",
                                    reason="CannotParse")
            body = req.body or {}
            if op == START_SESSION:
                answer = self._start_session(req, body)
            elif op == STOP_SESSION:
                answer = self._stop_session(req)
            else:
                self._invoke(handler, req, body, abort)
                return
        except _ServiceError as err:
            req.status, req.error_type = err.status, err.error_type
            handler.send_service_error(err)
            return
        req.status = 200
        handler.send_json(200, answer)

    # -- StartCodeInterpreterSession ----------------------------------------
    def _start_session(self, req: RecordedRequest, body: dict[str, Any]) -> dict[str, Any]:
        name = body.get("name")
        if name is not None and (not isinstance(name, str) or not 1 <= len(name) <= NAME_MAX):
            raise _ServiceError("ValidationException",
                                f"name must be a string of 1 to {NAME_MAX} characters")
        timeout = body.get("sessionTimeoutSeconds", SESSION_TIMEOUT_DEFAULT)
        if (not isinstance(timeout, int) or isinstance(timeout, bool)
                or not SESSION_TIMEOUT_MIN <= timeout <= SESSION_TIMEOUT_MAX):
            raise _ServiceError(
                "ValidationException",
                f"sessionTimeoutSeconds must be an integer from {SESSION_TIMEOUT_MIN} "
                f"to {SESSION_TIMEOUT_MAX}")
        token = body.get("clientToken")
        if token is not None and (not isinstance(token, str)
                                  or not CLIENT_TOKEN_MIN <= len(token) <= CLIENT_TOKEN_MAX):
            raise _ServiceError(
                "ValidationException",
                f"clientToken must be a string of {CLIENT_TOKEN_MIN} to {CLIENT_TOKEN_MAX} characters")
        interpreter_id = req.code_interpreter_id or ""
        with self._lock:
            if token is not None:
                for existing in self._sessions.values():
                    if existing.client_token == token:
                        if (existing.name, existing.timeout_seconds,
                                existing.code_interpreter_id) != (name, timeout, interpreter_id):
                            raise _ServiceError(
                                "ValidationException",
                                "clientToken was already used with other parameters",
                                reason="IdempotentParameterMismatchException")
                        return self._session_answer(existing)
            if self._root is None:
                raise _ServiceError("InternalServerException", "emulator is stopping")
            session_id = uuid.uuid4().hex
            workdir = Path(tempfile.mkdtemp(prefix=f"session-{session_id[:8]}-",
                                            dir=self._root.name))
            session = EmulatedSession(
                session_id=session_id,
                code_interpreter_id=interpreter_id,
                name=name,
                timeout_seconds=timeout,
                client_token=token,
                created_at=_now(),
                workdir=workdir,
                expires_at=time.monotonic() + timeout,
            )
            self._sessions[session_id] = session
        req.session_id = session_id
        return self._session_answer(session)

    @staticmethod
    def _session_answer(session: EmulatedSession) -> dict[str, Any]:
        return {
            "codeInterpreterIdentifier": session.code_interpreter_id,
            "sessionId": session.session_id,
            "createdAt": _iso(session.created_at),
        }

    # -- StopCodeInterpreterSession -----------------------------------------
    def _stop_session(self, req: RecordedRequest) -> dict[str, Any]:
        session_id = req.session_id
        if not session_id:
            raise _ServiceError("ValidationException", "sessionId is required")
        session = self._live_session(session_id, req.code_interpreter_id)
        session.active = False
        session.stopped_at = _now()
        self._kill_processes(session_id)
        return {
            "codeInterpreterIdentifier": session.code_interpreter_id,
            "sessionId": session.session_id,
            "lastUpdatedAt": _iso(session.stopped_at),
        }

    def _expired(self, session: EmulatedSession) -> bool:
        return self.enforce_session_timeout and time.monotonic() >= session.expires_at

    def _live_session(self, session_id: str, interpreter_id: str | None) -> EmulatedSession:
        with self._lock:
            session = self._sessions.get(session_id)
        if session is None or session.code_interpreter_id != interpreter_id:
            raise _ServiceError("ResourceNotFoundException", f"session {session_id} not found")
        if session.active and self._expired(session):
            session.active = False
            self._kill_processes(session_id)
        if not session.active:
            raise _ServiceError("ResourceNotFoundException",
                                f"session {session_id} is not active")
        return session

    # -- InvokeCodeInterpreter ----------------------------------------------
    def _invoke(self, handler: _Handler, req: RecordedRequest, body: dict[str, Any],
                abort: threading.Event) -> None:
        if not req.session_id:
            raise _ServiceError("ValidationException",
                                f"header {SESSION_HEADER} (sessionId) is required")
        session = self._live_session(req.session_id, req.code_interpreter_id)
        tool = body.get("name")
        if tool not in TOOL_NAMES:
            raise _ServiceError("ValidationException", f"unknown tool name {tool!r}")
        arguments = body.get("arguments", {})
        if not isinstance(arguments, dict):
            raise _ServiceError("ValidationException", "arguments must be an object")

        _validate_tool_arguments(tool, arguments)
        scripted = self.faults._take("script", INVOKE, tool)
        if scripted is not None:
            results = scripted["results"]
        elif tool == "executeCode":
            results = [self._execute_code(session, arguments)]
        elif tool == "executeCommand":
            results = [self._execute_command(session, arguments)]
        elif tool == "writeFiles":
            results = [self._write_files(session, arguments)]
        elif tool == "readFiles":
            results = [self._read_files(session, arguments)]
        else:
            raise _ServiceError("ValidationException",
                                f"tool {tool!r} is not supported by this emulator")
        self._stream(handler, req, session, results, abort)

    def _stream(self, handler: _Handler, req: RecordedRequest, session: EmulatedSession,
                results: list[dict[str, Any]], abort: threading.Event) -> None:
        exception = self.faults._take("exception_event", INVOKE, req.tool)
        broken = self.faults._take("break_stream", INVOKE, req.tool)
        stall = self.faults._take("stall_stream", INVOKE, req.tool)
        unknown = self.faults._take("unknown_events", INVOKE, req.tool)
        truncated = self.faults._take("truncate_stream", INVOKE, req.tool)

        def position(fault: dict[str, Any] | None) -> int | None:
            return None if fault is None else min(fault["after_events"], len(results))

        req.status = 200
        handler.begin_stream({SESSION_HEADER: session.session_id})
        try:
            for index in range(len(results) + 1):
                if position(stall) == index:
                    outcome = handler.wait_watching_client(stall["seconds"], abort)
                    if outcome == "aborted":
                        handler.abort_connection()
                        return
                    if outcome == "client_closed":
                        raise _StopStreaming
                if position(broken) == index:
                    handler.abort_connection()
                    return
                if position(unknown) == index:
                    for _ in range(unknown["count"]):
                        handler.write_chunk(_unknown_event_message(unknown["event_type"]))
                if position(truncated) == index:
                    whole = _result_message(results[index] if index < len(results)
                                            else {"content": [], "isError": False})
                    handler.write_chunk(whole[: len(whole) // 2])
                    break
                if position(exception) == index:
                    handler.write_chunk(_exception_message(exception["exception_type"],
                                                           exception["message"]))
                    req.exception_sent = exception["exception_type"]
                    break
                if index == len(results):
                    break
                handler.write_chunk(_result_message(results[index]))
                req.events_sent += 1
            handler.end_stream()
        except (_StopStreaming, BrokenPipeError, ConnectionResetError):
            req.client_closed.set()
            handler.abort_connection()

    # -- tools --------------------------------------------------------------
    def _execute_code(self, session: EmulatedSession, arguments: dict[str, Any]) -> dict[str, Any]:
        return self._run(session, [sys.executable, "-c", arguments["code"]])

    def _execute_command(self, session: EmulatedSession, arguments: dict[str, Any]) -> dict[str, Any]:
        return self._run(session, ["/bin/sh", "-c", arguments["command"]])

    def _run(self, session: EmulatedSession, argv: list[str]) -> dict[str, Any]:
        env = dict(os.environ)
        env.update(self.process_env)
        started = time.monotonic()
        proc = subprocess.Popen(
            argv, cwd=session.workdir, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        with self._lock:
            self._processes[proc] = session.session_id
        timed_out = False
        try:
            try:
                out, err = proc.communicate(timeout=self.execution_time_limit)
            except subprocess.TimeoutExpired:
                timed_out = True
                _kill_group(proc)
                out, err = proc.communicate()
        finally:
            with self._lock:
                self._processes.pop(proc, None)
        elapsed_ms = (time.monotonic() - started) * 1000.0
        stdout = out.decode("utf-8", errors="replace")
        stderr = err.decode("utf-8", errors="replace")
        exit_code = proc.returncode
        if timed_out:
            stderr += (f"\nTimeoutError: execution exceeded {self.execution_time_limit:g} "
                       "seconds\n")
        is_error = exit_code != 0
        content = [{"type": "text", "text": stdout}]
        if stderr:
            content.append({"type": "text", "text": stderr})
        return {
            "content": content,
            "structuredContent": {
                "stdout": stdout,
                "stderr": stderr,
                "exitCode": exit_code,
                "executionTime": elapsed_ms,
            },
            "isError": is_error,
        }

    def _write_files(self, session: EmulatedSession, arguments: dict[str, Any]) -> dict[str, Any]:
        written: list[str] = []
        failures: list[str] = []
        for entry in arguments["content"]:
            path = entry["path"]
            try:
                if isinstance(entry.get("blob"), str):
                    data = base64.b64decode(entry["blob"], validate=True)
                elif isinstance(entry.get("text"), str):
                    data = entry["text"].encode("utf-8")
                else:
                    data = b""
                target = _resolve_in(session.workdir, path)
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(data)
                written.append(path)
            except (OSError, ValueError) as exc:
                failures.append(f"{path}: {exc}")
        if failures:
            text = "Failed to write " + "; ".join(failures)
            if written:
                text += ". Wrote " + ", ".join(written)
            return {"content": [{"type": "text", "text": text}], "isError": True}
        return {
            "content": [{"type": "text",
                         "text": f"Successfully wrote {len(written)} file(s): "
                                 + ", ".join(written)}],
            "isError": False,
        }

    def _read_files(self, session: EmulatedSession, arguments: dict[str, Any]) -> dict[str, Any]:
        items: list[dict[str, Any]] = []
        failures: list[str] = []
        for path in arguments["paths"]:
            try:
                target = _resolve_in(session.workdir, path)
                data = target.read_bytes()
            except (OSError, ValueError) as exc:
                reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else exc
                failures.append(f"{path}: {reason}")
                continue
            mime = mimetypes.guess_type(path)[0]
            if self.faults.read_files_as_image:
                items.append({"type": "image", "data": _b64(data),
                              "mimeType": mime or "application/octet-stream"})
                continue
            resource: dict[str, Any] = {"uri": f"file://{target}"}
            try:
                text = data.decode("utf-8")
            except UnicodeDecodeError:
                resource.update(type="blob", mimeType=mime or "application/octet-stream",
                                blob=_b64(data))
            else:
                resource.update(type="text", mimeType=mime or "text/plain", text=text)
            items.append({"type": "resource", "resource": resource})
        if failures:
            items.append({"type": "text",
                          "text": "Failed to read " + "; ".join(failures)})
            return {"content": items, "isError": True}
        return {"content": items, "isError": False}

    # -- processes ----------------------------------------------------------
    def _kill_processes(self, session_id: str | None = None) -> None:
        with self._lock:
            procs = [p for p, sid in self._processes.items()
                     if session_id is None or sid == session_id]
        for proc in procs:
            _kill_group(proc)


def _validate_tool_arguments(tool: str, arguments: dict[str, Any]) -> None:
    """Reject malformed arguments the way the service does: with a
    ValidationException before anything runs."""

    def invalid(message: str) -> _ServiceError:
        return _ServiceError("ValidationException", message)

    if tool == "executeCode":
        language = arguments.get("language")
        if language != "python":
            raise invalid("language must be one of python, javascript, typescript (this "
                          f"emulator runs python only), got {language!r}")
        if not isinstance(arguments.get("code"), str):
            raise invalid("arguments.code is required")
    elif tool == "executeCommand":
        if not isinstance(arguments.get("command"), str):
            raise invalid("arguments.command is required")
    elif tool == "writeFiles":
        entries = arguments.get("content")
        if not isinstance(entries, list):
            raise invalid("arguments.content must be a list")
        for entry in entries:
            if not isinstance(entry, dict) or not isinstance(entry.get("path"), str):
                raise invalid("every content entry needs a path")
            blob = entry.get("blob")
            if blob is not None:
                try:
                    base64.b64decode(blob, validate=True)
                except (binascii.Error, ValueError, TypeError) as exc:
                    raise invalid(f"blob of {entry['path']} is not base64: {exc}") from exc
    elif tool == "readFiles":
        paths = arguments.get("paths")
        if not isinstance(paths, list) or not all(isinstance(p, str) for p in paths):
            raise invalid("arguments.paths must be a list of strings")


def _kill_group(proc: subprocess.Popen) -> None:
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def _remove_tree(path: Path) -> None:
    shutil.rmtree(path, ignore_errors=True)


def _resolve_in(root: Path, path: str) -> Path:
    """Map a session path into ``root``: relative paths sit under it, absolute
    ones are re-rooted onto it. A path that leads out of it (through ``..``
    or a symlink) is refused with ValueError."""
    pure = PurePosixPath(path)
    parts = [p for p in pure.parts if p not in ("/", ".")]
    if not parts:
        raise ValueError("path names no file")
    target = root.joinpath(*parts)
    real_root = os.path.realpath(root)
    real_target = os.path.realpath(target)
    if real_target != real_root and not real_target.startswith(real_root + os.sep):
        raise ValueError("path leads outside the session directory")
    return target


def _decode_arguments(arguments: Any) -> Any:
    """Copy of invoke arguments with writeFiles blobs decoded to bytes."""
    if not isinstance(arguments, dict):
        return arguments
    decoded = dict(arguments)
    content = arguments.get("content")
    if isinstance(content, list):
        entries = []
        for entry in content:
            if isinstance(entry, dict) and isinstance(entry.get("blob"), str):
                entry = dict(entry)
                try:
                    entry["blob"] = base64.b64decode(entry["blob"], validate=True)
                except (binascii.Error, ValueError):
                    pass
            entries.append(entry)
        decoded["content"] = entries
    return decoded
