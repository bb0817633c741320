"""A misbehaving MCP server for fault tests, written on plain sockets and pipes (no SDK).

Run it as one of::

    python fault_server.py stdio FAULT [--at METHOD] [--lifetime SECONDS]
    python fault_server.py http [--port N] [--lifetime SECONDS]

The server speaks just enough JSON-RPC to be a well-behaved MCP server with
one tool (``echo``, answering its ``text``) and one text resource
(``fault://text``), until a request whose method is ``METHOD`` (default
``tools/call``) arrives: that request meets the fault. ``FAULT`` ``none``
never misbehaves. Tool calls answer in the order they arrive, each with its
own text, so concurrent calls can be told apart.

Over ``http`` one server offers every fault over both HTTP transports on
127.0.0.1; the URL names the fault and the method: ``/FAULT/METHOD/mcp`` is
a streamable HTTP endpoint, ``/FAULT/METHOD/sse`` a Server-Sent Events one
(its messages are posted to ``/FAULT/METHOD/messages``), with the ``/`` of
the method written as ``.`` (``/stall/tools.call/mcp``); ``http_path()``
builds them. Once the server accepts connections it prints ``READY <port>``
on standard output.

Faults of ``stdio``:

``exit``         exit with status 3 before reading anything
``die``          exit with status 1 instead of answering
``garbage``      answer with lines that are not JSON-RPC, and never properly
``silent``       never answer (the server goes on reading)
``stubborn``     never answer, and ignore both the end of standard input and
                 SIGTERM: only SIGKILL (or ``--lifetime``) ends it
``grandchild``   answer everything, but start a grandchild process that shares
                 the pipes and sleeps (until ``--lifetime``), name the server
                 ``grandchild <pid>`` after it, and ignore the end of standard
                 input: only a signal to the process group ends both

Faults of ``http`` (streamable HTTP / SSE):

``status500``    answer the request's POST with status 500
``status404``    answer the request's POST with status 404
``malformed``    answer with a body (or event) that is not JSON
``not-jsonrpc``  answer with JSON that is no JSON-RPC message
``stall``        accept the request and never answer
``drop``         start an event stream and close the connection in the middle
                 of the answer's event (SSE: the shared event stream)
``close``        close the connection without any answer

Every process ends by itself after ``--lifetime`` seconds at most (default
120); a stdio server also ends when its standard input ends (``stubborn``
and ``grandchild`` excepted).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import signal
import subprocess
import sys
import threading
import uuid

TOOL = {
    "name": "echo",
    "description": "Return the text unchanged.",
    "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]},
}
RESOURCE_URI = "fault://text"
RESOURCE_TEXT = "fault text"
STDIO_FAULTS = ("none", "exit", "die", "garbage", "silent", "stubborn", "grandchild")
HTTP_FAULTS = ("none", "status500", "status404", "malformed", "not-jsonrpc", "stall", "drop", "close")


def http_path(fault: str, endpoint: str, at: str = "tools/call") -> str:
    """URL path of an HTTP endpoint (``mcp`` or ``sse``) whose requests of method ``at`` meet ``fault``."""
    return f"/{fault}/{at.replace('/', '.')}/{endpoint}"


def answer(message: dict, server_name: str = "fault") -> dict | None:
    """The well-behaved answer to one JSON-RPC message (None for a notification)."""
    if "id" not in message or "method" not in message:
        return None
    method = message["method"]
    params = message.get("params") or {}
    if method == "initialize":
        result = {
            "protocolVersion": params.get("protocolVersion", "2025-03-26"),
            "capabilities": {"tools": {}, "resources": {}},
            "serverInfo": {"name": server_name, "version": "1.0"},
        }
    elif method == "tools/list":
        result = {"tools": [TOOL]}
    elif method == "tools/call":
        text = (params.get("arguments") or {}).get("text", "")
        result = {"content": [{"type": "text", "text": text}], "isError": False}
    elif method == "resources/list":
        result = {"resources": [{"name": "text", "uri": RESOURCE_URI, "mimeType": "text/plain"}]}
    elif method == "resources/read":
        result = {"contents": [{"uri": params.get("uri"), "mimeType": "text/plain", "text": RESOURCE_TEXT}]}
    elif method == "ping":
        result = {}
    else:
        return {"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32601, "message": "Method not found"}}
    return {"jsonrpc": "2.0", "id": message["id"], "result": result}


def end_after(seconds: float) -> None:
    """Ends this process after `seconds`, whatever it is doing."""
    timer = threading.Timer(seconds, lambda: os._exit(0))
    timer.daemon = True
    timer.start()


# ------------------------------------------------------------------ stdio


def serve_stdio(fault: str, at: str, lifetime: float) -> None:
    end_after(lifetime)
    if fault == "exit":
        sys.exit(3)
    server_name = "fault"
    if fault == "stubborn":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if fault == "grandchild":
        grandchild = subprocess.Popen([sys.executable, "-c", f"import time; time.sleep({lifetime})"])
        server_name = f"grandchild {grandchild.pid}"
    out = sys.stdout.buffer

    def send(line: bytes) -> None:
        out.write(line + b"\n")
        out.flush()

    for raw in sys.stdin.buffer:
        message = json.loads(raw)
        if fault in ("die", "garbage", "silent", "stubborn") and message.get("method") == at:
            if fault == "die":
                os._exit(1)
            if fault == "garbage":
                send(b"this is not JSON")
                send(b'{"jsonrpc": "2.0", "id": ')
                send(b"[1, 2, 3]")
            continue
        reply = answer(message, server_name)
        if reply is not None:
            send(json.dumps(reply).encode())
    if fault in ("stubborn", "grandchild"):
        threading.Event().wait()  # until the lifetime ends


# ------------------------------------------------------------------ HTTP


class HttpFaultServer:
    def __init__(self) -> None:
        self.sse_streams: dict[str, asyncio.Queue] = {}  # SSE session id -> events to send
        self.held: list[asyncio.StreamWriter] = []  # connections kept open without an answer

    async def handle(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while await self.handle_one(reader, writer):
                pass
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        finally:
            if writer not in self.held:
                writer.close()

    async def handle_one(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> bool:
        """Serves one request; False when the connection is to end."""
        head = await reader.readuntil(b"\r\n\r\n")
        request_line, *header_lines = head.decode("latin-1").split("\r\n")
        method, target, _ = request_line.split(" ", 2)
        headers = {}
        for line in header_lines:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        body = await reader.readexactly(int(headers.get("content-length", "0")))
        path, _, query = target.partition("?")
        parts = path.split("/")
        if len(parts) != 4 or parts[1] not in HTTP_FAULTS:
            await self.respond(writer, 404, b"not found")
            return True
        fault, at, endpoint = parts[1], parts[2].replace(".", "/"), parts[3]
        if endpoint == "mcp":
            return await self.streamable(fault, at, method, body, writer)
        if endpoint == "sse" and method == "GET":
            await self.sse_stream(f"/{fault}/{parts[2]}/messages", writer)
            return False
        if endpoint == "messages" and method == "POST":
            session = query.partition("session_id=")[2]
            return await self.sse_message(fault, at, session, body, writer)
        await self.respond(writer, 404, b"not found")
        return True

    async def respond(self, writer, status: int, body: bytes, content_type="text/plain", extra=()) -> None:
        reason = {200: "OK", 202: "Accepted", 404: "Not Found", 405: "Method Not Allowed", 500: "Server Error"}
        lines = [f"HTTP/1.1 {status} {reason[status]}", f"content-type: {content_type}",
                 f"content-length: {len(body)}", *extra]
        writer.write(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        await writer.drain()

    async def start_event_stream(self, writer, extra=()) -> None:
        lines = ["HTTP/1.1 200 OK", "content-type: text/event-stream", "cache-control: no-store",
                 "connection: close", *extra]
        writer.write(("\r\n".join(lines) + "\r\n\r\n").encode())
        await writer.drain()

    # -------------------------------------------------------------- streamable HTTP

    async def streamable(self, fault: str, at: str, method: str, body: bytes, writer) -> bool:
        if method == "GET":  # no stream of server-initiated messages
            await self.respond(writer, 405, b"")
            return True
        if method == "DELETE":
            await self.respond(writer, 200, b"")
            return True
        message = json.loads(body)
        session = [f"mcp-session-id: {uuid.uuid4().hex}"] if message.get("method") == "initialize" else []
        if fault != "none" and message.get("method") == at:
            return await self.fail_post(fault, writer, message, session)
        reply = answer(message)
        if reply is None:
            await self.respond(writer, 202, b"")
        else:
            await self.respond(writer, 200, json.dumps(reply).encode(), "application/json", session)
        return True

    async def fail_post(self, fault: str, writer, message: dict, extra) -> bool:
        if fault in ("status500", "status404"):
            await self.respond(writer, int(fault[-3:]), b"fault", "text/plain", extra)
            return True
        if fault == "malformed":
            await self.respond(writer, 200, b'{"jsonrpc": "2.0", "id": ', "application/json", extra)
            return True
        if fault == "not-jsonrpc":
            await self.respond(writer, 200, b'{"hello": "world"}', "application/json", extra)
            return True
        if fault == "stall":
            self.held.append(writer)
            return False
        if fault == "drop":
            await self.start_event_stream(writer, extra)
            whole = f"event: message\ndata: {json.dumps(answer(message))}\n\n".encode()
            writer.write(whole[: len(whole) // 2])
            await writer.drain()
        return False  # drop, close: the connection ends here

    # -------------------------------------------------------------- SSE

    async def sse_stream(self, messages_path: str, writer) -> None:
        session = uuid.uuid4().hex
        events: asyncio.Queue = asyncio.Queue()
        self.sse_streams[session] = events
        try:
            await self.start_event_stream(writer)
            writer.write(f"event: endpoint\ndata: {messages_path}?session_id={session}\n\n".encode())
            await writer.drain()
            while (event := await events.get()) is not None:  # None: end the stream now
                writer.write(event)
                await writer.drain()
        finally:
            self.sse_streams.pop(session, None)

    async def sse_message(self, fault: str, at: str, session: str, body: bytes, writer) -> bool:
        events = self.sse_streams.get(session)
        if events is None:
            await self.respond(writer, 404, b"unknown session")
            return True
        message = json.loads(body)
        if fault != "none" and message.get("method") == at:
            if fault in ("status500", "status404"):
                await self.respond(writer, int(fault[-3:]), b"fault")
                return True
            if fault == "close":
                return False
            await self.respond(writer, 202, b"")
            if fault == "malformed":
                events.put_nowait(b'event: message\ndata: {"jsonrpc": "2.0", "id": \n\n')
            elif fault == "not-jsonrpc":
                events.put_nowait(b'event: message\ndata: {"hello": "world"}\n\n')
            elif fault == "drop":
                whole = f"event: message\ndata: {json.dumps(answer(message))}\n\n".encode()
                events.put_nowait(whole[: len(whole) // 2])
                events.put_nowait(None)
            return True  # stall: accepted, never answered
        await self.respond(writer, 202, b"")
        reply = answer(message)
        if reply is not None:
            events.put_nowait(f"event: message\ndata: {json.dumps(reply)}\n\n".encode())
        return True


async def serve_http(port: int, lifetime: float) -> None:
    end_after(lifetime)
    server = await asyncio.start_server(HttpFaultServer().handle, "127.0.0.1", port)
    print(f"READY {server.sockets[0].getsockname()[1]}", flush=True)
    await asyncio.Event().wait()  # until the lifetime ends


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("transport", choices=["stdio", "http"])
    parser.add_argument("fault", nargs="?", default="none", choices=STDIO_FAULTS)
    parser.add_argument("--at", default="tools/call")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=120.0)
    args = parser.parse_args(argv)
    if args.transport == "stdio":
        serve_stdio(args.fault, args.at, args.lifetime)
    else:
        asyncio.run(serve_http(args.port, args.lifetime))


if __name__ == "__main__":
    main()
