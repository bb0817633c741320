"""Loopback emulator of the OpenSandbox lifecycle server's snapshot listing.

The real ``opensandbox`` SDK talks to it when its connection settings name
``emulator.domain`` over plain HTTP::

    ConnectionConfigSync(domain=emulator.domain, protocol="http", api_key=emulator.api_key)

Implemented: ``GET /v1/snapshots`` with the query parameters the SDK sends
(``state`` repeated once per state, ``page`` starting at 1, ``pageSize``,
optionally ``name`` and ``sandboxId``). The answer is the SDK's wire form::

    {"items": [{"id", "sandboxId", "name"?, "status": {"state"}, "createdAt"}],
     "pagination": {"page", "pageSize", "totalItems", "totalPages", "hasNextPage"}}

Snapshots are served in the order they were added (the server's listing
order), filtered by state when the request names states. A request without
the expected ``OPEN-SANDBOX-API-KEY`` header gets 401. Every request is
recorded in :attr:`OpenSandboxEmulator.requests`; pages named in
:attr:`OpenSandboxEmulator.fail_pages` are answered with a 500 error.

The server runs in a background thread, bound to 127.0.0.1 only.
"""

from __future__ import annotations

import datetime as _dt
import http.server
import json
import threading
from dataclasses import dataclass, field
from urllib.parse import parse_qs, urlsplit

__all__ = ["OpenSandboxEmulator", "RecordedRequest", "Snapshot"]

API_KEY_HEADER = "OPEN-SANDBOX-API-KEY"


@dataclass
class Snapshot:
    id: str
    name: str | None
    state: str = "Ready"
    created_at: _dt.datetime = field(default_factory=lambda: _dt.datetime(2026, 1, 1, tzinfo=_dt.UTC))
    sandbox_id: str = "sbx-1"

    def to_wire(self) -> dict:
        record = {
            "id": self.id,
            "sandboxId": self.sandbox_id,
            "status": {"state": self.state},
            "createdAt": self.created_at.isoformat().replace("+00:00", "Z"),
        }
        if self.name is not None:
            record["name"] = self.name
        return record


@dataclass
class RecordedRequest:
    method: str
    path: str
    query: dict[str, list[str]]
    headers: dict[str, str]


class OpenSandboxEmulator:
    def __init__(self, api_key: str = "emulator-api-key-0001") -> None:
        self.api_key = api_key
        self.snapshots: list[Snapshot] = []
        self.requests: list[RecordedRequest] = []
        self.fail_pages: set[int] = set()
        self._lock = threading.Lock()
        self._server: http.server.ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    # ------------------------------------------------------------ lifecycle

    def start(self) -> "OpenSandboxEmulator":
        emulator = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self) -> None:  # noqa: N802
                emulator._handle(self)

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
            self.snapshots = []
            self.requests = []
            self.fail_pages = set()

    @property
    def domain(self) -> str:
        assert self._server is not None, "emulator not started"
        return f"127.0.0.1:{self._server.server_address[1]}"

    # ------------------------------------------------------------ test helpers

    def add(self, id: str, name: str | None, *, state: str = "Ready", created_at: _dt.datetime | int = 0) -> Snapshot:
        """Adds a snapshot at the end of the listing; an integer creation time
        counts minutes after a fixed origin."""
        if isinstance(created_at, int):
            created_at = _dt.datetime(2026, 1, 1, tzinfo=_dt.UTC) + _dt.timedelta(minutes=created_at)
        snapshot = Snapshot(id=id, name=name, state=state, created_at=created_at)
        with self._lock:
            self.snapshots.append(snapshot)
        return snapshot

    def listing_requests(self) -> list[RecordedRequest]:
        return [r for r in self.requests if r.path == "/v1/snapshots"]

    # ------------------------------------------------------------ serving

    def _handle(self, handler: http.server.BaseHTTPRequestHandler) -> None:
        url = urlsplit(handler.path)
        query = parse_qs(url.query, keep_blank_values=True)
        with self._lock:
            self.requests.append(
                RecordedRequest("GET", url.path, query, {k: v for k, v in handler.headers.items()})
            )
            snapshots = list(self.snapshots)
            fail_pages = set(self.fail_pages)
        if handler.headers.get(API_KEY_HEADER) != self.api_key:
            return self._send(handler, 401, {"code": "UNAUTHORIZED", "message": "missing or wrong API key"})
        if url.path != "/v1/snapshots":
            return self._send(handler, 404, {"code": "NOT_FOUND", "message": f"no route {url.path}"})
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

    @staticmethod
    def _send(handler: http.server.BaseHTTPRequestHandler, status: int, body: dict) -> None:
        data = json.dumps(body).encode()
        handler.send_response(status)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)
