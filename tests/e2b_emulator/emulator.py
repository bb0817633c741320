"""Loopback emulator of the E2B template REST API, as the synchronous
``e2b.Template`` class of the real SDK uses it.

The SDK is pointed at it through the ``E2B_API_URL`` environment variable
(``emulator.url``). Implemented endpoints, in the SDK's wire form:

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

A request without the expected ``X-API-KEY`` header gets 401. Every request
is recorded in :attr:`E2BEmulator.requests`. The server runs in a background
thread, bound to 127.0.0.1 only.
"""

from __future__ import annotations

import http.server
import json
import re
import threading
import uuid
from dataclasses import dataclass, field
from urllib.parse import parse_qs, unquote, urlsplit

__all__ = ["E2BEmulator", "RecordedRequest", "Alias"]

API_KEY = "e2b_00112233445566778899aabbccddeeff"
CREATED_AT = "2026-01-01T00:00:00Z"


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
    method: str
    path: str
    query: dict[str, list[str]]
    headers: dict[str, str]
    body: object


class E2BEmulator:
    def __init__(self, api_key: str = API_KEY) -> None:
        self.api_key = api_key
        self._lock = threading.Lock()
        self._server: http.server.ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None
        self.reset()

    def reset(self) -> None:
        with self._lock:
            self.aliases: dict[str, Alias] = {}
            self.requests: list[RecordedRequest] = []
            self.build_requests: list[dict] = []
            self.definitions: list[dict] = []
            self.outcome = "ready"
            self.error_message = "Build step failed"
            self.build_logs: list[str] = ["step 1/1: done"]
            self.request_build_error: tuple[int, str] | None = None
            # A concurrent builder wins: the alias gets its tag although this build failed.
            self.tag_alias_on_error = False
            self._builds: dict[str, str] = {}  # build id -> alias

    # ------------------------------------------------------------ scripting

    def add_alias(self, name: str, *, tags=("default",), status=None, tags_status=None) -> Alias:
        alias = Alias(f"tpl-{name}", list(tags), status, tags_status)
        self.aliases[name] = alias
        return alias

    def paths(self) -> list[str]:
        return [f"{r.method} {r.path}" for r in self.requests]

    # ------------------------------------------------------------ lifecycle

    @property
    def url(self) -> str:
        assert self._server is not None
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def start(self) -> "E2BEmulator":
        emulator = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # keep test output quiet
                pass

            def _handle(self, method: str) -> None:
                parts = urlsplit(self.path)
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                body = json.loads(raw) if raw else None
                request = RecordedRequest(method, unquote(parts.path), parse_qs(parts.query),
                                          {k.lower(): v for k, v in self.headers.items()}, body)
                with emulator._lock:
                    emulator.requests.append(request)
                    if request.headers.get("x-api-key") != emulator.api_key:
                        status, payload = 401, {"code": 401, "message": "Invalid API key"}
                    else:
                        status, payload = emulator._route(request)
                data = b"" if payload is None else json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self._handle("GET")

            def do_POST(self):
                self._handle("POST")

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    # ------------------------------------------------------------ routes

    def _route(self, r: RecordedRequest) -> tuple[int, object]:
        if r.method == "GET" and (m := re.fullmatch(r"/templates/aliases/(.+)", r.path)):
            alias = self.aliases.get(m[1])
            if alias is None:
                return 404, {"code": 404, "message": f"Template alias '{m[1]}' not found"}
            if alias.status is not None:
                return alias.status, {"code": alias.status, "message": f"alias lookup answered {alias.status}"}
            return 200, {"templateID": alias.template_id, "public": False}
        if r.method == "GET" and (m := re.fullmatch(r"/templates/([^/]+)/tags", r.path)):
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
        if r.method == "GET" and re.fullmatch(r"/templates/[^/]+/files/[^/]+", r.path):
            return 201, {"present": True}
        if r.method == "POST" and re.fullmatch(r"/v2/templates/[^/]+/builds/[^/]+", r.path):
            self.definitions.append(r.body)
            return 202, None
        if r.method == "GET" and (m := re.fullmatch(r"/templates/([^/]+)/builds/([^/]+)/status", r.path)):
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
