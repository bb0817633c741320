"""A small, real MCP server for the test suite, built on the MCP SDK's own server class.

Run it as one of::

    python fixture_server.py stdio [options]
    python fixture_server.py sse --port N [options]
    python fixture_server.py streamable-http --port N [options]

HTTP transports always listen on 127.0.0.1. With ``--port 0`` the operating
system picks a free port. Once an HTTP server accepts connections it prints
one line ``READY <port>`` on standard output (nothing else is written there);
logs go to standard error. The SSE endpoint is ``/sse``, the streamable HTTP
endpoint is ``/mcp``.

Options:

``--name NAME``
    Server name (default ``fixture``). When given, every tool and resource
    name is prefixed with ``NAME_`` and every resource URI uses ``NAME`` as its
    scheme, so that several servers can be told apart in merged listings.
    Use ``tool_name()`` / ``resource_name()`` / ``resource_uri()`` below to
    build the names a server offers.
``--delay-list SECONDS``
    Delay every ``tools/list`` and ``resources/list`` answer.
``--page-size N``
    Split the tool listing into pages of N tools (the cursor is the offset).
``--empty``
    Offer no tool and no resource at all.
``--fail-list``
    Answer ``tools/list`` and ``resources/list`` with a JSON-RPC error.

Tools (base names; see ``--name``): ``add``, ``echo``, ``texts``, ``media``,
``structured``, ``fail`` (the SDK turns its error into an error result whose
text is "Error executing tool <name>: <message>", or, with
``protocol_error``, into a JSON-RPC error), ``error_result`` (an error result
with exactly the given texts), ``lookup`` (annotated),
``nodesc`` (listed without description), ``env``, ``headers``, ``sleep``,
``whoami``, ``pid``, ``raw_args``.

Resources (base names): ``text``, ``binary``, ``multi`` (two contents),
``bare`` (no MIME type, no description, URI without host), ``alias`` (its
content reports the URI of ``text``), ``empty`` (read result without
contents), and the template ``<scheme>://slow/{seconds}`` whose read stalls.
"""

from __future__ import annotations

import argparse
import json
import os
import socket
import sys
from dataclasses import replace
from typing import Any, TypedDict

import anyio

try:  # mcp 2.x
    from mcp.server.mcpserver import Context, MCPServer
    from mcp.server.mcpserver.exceptions import ToolError
except ImportError:  # mcp 1.x
    from mcp.server.fastmcp import Context  # type: ignore[no-redef]
    from mcp.server.fastmcp import FastMCP as MCPServer  # type: ignore[no-redef]
    from mcp.server.fastmcp.exceptions import ToolError  # type: ignore[no-redef]

from mcp.server.transport_security import TransportSecuritySettings
from mcp.shared.exceptions import MCPError
from mcp.types import (
    AudioContent,
    BlobResourceContents,
    CallToolResult,
    EmbeddedResource,
    ImageContent,
    TextContent,
    TextResourceContents,
    ToolAnnotations,
)

DEFAULT_NAME = "fixture"

# Every byte value once, then a few more: its Base64 form uses "+" and "/".
BINARY_PAYLOAD = bytes(range(256)) + b"\x00\xff\xfe"
MULTI_PARTS = ("first part", "second part")
ALIAS_TEXT = "alias content"
SLOW_TEXT = "finally"
# A 1x1 transparent PNG.
PNG_BASE64 = (
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="
)
WAV_BASE64 = "UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YQAAAAA="

ANNOTATIONS = ToolAnnotations(
    title="Look up a key",
    read_only_hint=True,
    destructive_hint=False,
    idempotent_hint=True,
    open_world_hint=False,
)


def _prefix(server: str | None) -> str:
    return "" if server is None else f"{server}_"


def tool_name(base: str, server: str | None = None) -> str:
    """Name under which a server started with ``--name server`` offers tool ``base``."""
    return _prefix(server) + base


def resource_name(base: str, server: str | None = None) -> str:
    """Listed name of resource ``base`` on a server started with ``--name server``."""
    return _prefix(server) + base


def resource_uri(base: str, server: str | None = None) -> str:
    """URI of resource ``base`` on a server started with ``--name server``."""
    scheme = server or DEFAULT_NAME
    if base == "bare":
        return f"{scheme}:///bare"
    return f"{scheme}://{base}"


def text_content(server: str | None = None) -> str:
    """Content of the ``text`` resource."""
    return f"Hello from {server or DEFAULT_NAME}."


class SumProduct(TypedDict):
    sum: int
    product: int


class _Tweaks:
    """Adjusts wire results where the server class offers no switch of its own.

    Installed as server middleware; it works on the serialised result dicts.
    """

    def __init__(self, *, server: str | None, delay_list: float, page_size: int | None, fail_list: bool):
        self.delay_list = delay_list
        self.page_size = page_size
        self.fail_list = fail_list
        self.nodesc_tool = tool_name("nodesc", server)
        self.raw_args_tool = tool_name("raw_args", server)
        self.bare_uri = resource_uri("bare", server)
        self.multi_uri = resource_uri("multi", server)
        self.alias_uri = resource_uri("alias", server)
        self.empty_uri = resource_uri("empty", server)
        self.text_uri = resource_uri("text", server)

    async def __call__(self, ctx: Any, call_next: Any) -> Any:
        method = ctx.method
        params = dict(ctx.params or {})
        if method in ("tools/list", "resources/list"):
            if self.delay_list:
                await anyio.sleep(self.delay_list)
            if self.fail_list:
                raise MCPError(code=-32603, message=f"listing refused by {method}")
        if method == "tools/call" and params.get("name") == self.raw_args_tool:
            raw = params.get("arguments", None)
            result = await call_next(replace(ctx, params={**params, "arguments": {}}))
            result["content"] = [{"type": "text", "text": json.dumps(raw, sort_keys=True)}]
            return result

        result = await call_next(ctx)

        if method == "tools/list":
            for tool in result.get("tools", []):
                if tool.get("name") == self.nodesc_tool:
                    tool.pop("description", None)
            if self.page_size:
                start = int(params.get("cursor") or 0)
                tools = result.get("tools", [])
                result["tools"] = tools[start : start + self.page_size]
                if start + self.page_size < len(tools):
                    result["nextCursor"] = str(start + self.page_size)
        elif method == "resources/list":
            for res in result.get("resources", []):
                if res.get("uri") == self.bare_uri:
                    res.pop("mimeType", None)
                    res.pop("description", None)
        elif method == "resources/read":
            uri = params.get("uri")
            contents = result.get("contents", [])
            if uri == self.bare_uri:
                for item in contents:
                    item.pop("mimeType", None)
            elif uri == self.multi_uri and contents:
                second = dict(contents[0])
                second["text"] = MULTI_PARTS[1]
                contents.append(second)
            elif uri == self.alias_uri:
                for item in contents:
                    item["uri"] = self.text_uri
            elif uri == self.empty_uri:
                result["contents"] = []
        return result


def build_server(
    name: str | None = None,
    *,
    delay_list: float = 0.0,
    page_size: int | None = None,
    empty: bool = False,
    fail_list: bool = False,
) -> MCPServer:
    """Build the fixture server; ``name`` None means the default, unprefixed server."""
    server_name = name or DEFAULT_NAME
    mcp = MCPServer(server_name, log_level="WARNING")
    mcp.middleware.append(_Tweaks(server=name, delay_list=delay_list, page_size=page_size, fail_list=fail_list))
    if empty:
        return mcp

    def t(base: str) -> str:
        return tool_name(base, name)

    def tool(base: str, **kwargs: Any):
        kwargs.setdefault("structured_output", False)
        return mcp.tool(name=t(base), **kwargs)

    @tool("add")
    def add(a: int, b: int) -> str:
        """Add two integers."""
        return str(a + b)

    @tool("echo")
    def echo(text: str) -> str:
        """Return the text unchanged."""
        return text

    @tool("texts")
    def texts(items: list[str]) -> CallToolResult:
        """Return one text item per entry of items (none for an empty list)."""
        return CallToolResult(content=[TextContent(type="text", text=item) for item in items])

    @tool("media")
    def media(kinds: list[str] = ["text", "image"]) -> CallToolResult:  # noqa: B006
        """Return one item per kind, in order: text, image, audio or resource."""
        content: list[Any] = []
        for kind in kinds:
            if kind == "text":
                content.append(TextContent(type="text", text="caption"))
            elif kind == "image":
                content.append(ImageContent(type="image", data=PNG_BASE64, mime_type="image/png"))
            elif kind == "audio":
                content.append(AudioContent(type="audio", data=WAV_BASE64, mime_type="audio/wav"))
            elif kind == "resource":
                content.append(
                    EmbeddedResource(
                        type="resource",
                        resource=TextResourceContents(
                            uri=resource_uri("text", name), mime_type="text/plain", text=text_content(name)
                        ),
                    )
                )
            else:
                raise ToolError(f"unknown kind {kind!r}")
        return CallToolResult(content=content)

    @tool("structured", structured_output=True)
    def structured(a: int, b: int) -> SumProduct:
        """Return the sum and the product as structured content."""
        return {"sum": a + b, "product": a * b}

    @tool("fail")
    def fail(message: str = "tool failed", protocol_error: bool = False) -> str:
        """Always fail: an error result, or a JSON-RPC error when protocol_error is set."""
        if protocol_error:
            raise MCPError(code=-32603, message=message)
        raise ToolError(message)

    @tool("error_result")
    def error_result(texts: list[str], with_image: bool = False) -> CallToolResult:
        """Return an error result holding these texts (and an image when asked)."""
        content: list[Any] = [TextContent(type="text", text=item) for item in texts]
        if with_image:
            content.append(ImageContent(type="image", data=PNG_BASE64, mime_type="image/png"))
        return CallToolResult(content=content, is_error=True)

    @tool("lookup", title="Lookup", annotations=ANNOTATIONS)
    def lookup(key: str) -> str:
        """Look a key up."""
        return f"value of {key}"

    @tool("nodesc")
    def nodesc() -> str:
        return "ok"

    @tool("env")
    def env(name: str) -> str:
        """Return the value of an environment variable of the server process."""
        if name not in os.environ:
            raise ToolError(f"{name} is not set")
        return os.environ[name]

    @tool("headers")
    def headers(ctx: Context) -> str:
        """Return the HTTP request headers of this call as JSON (null over stdio)."""
        received = ctx.headers
        return json.dumps(None if received is None else {k.lower(): v for k, v in received.items()})

    @tool("sleep")
    async def sleep(seconds: float) -> str:
        """Sleep, then answer."""
        await anyio.sleep(seconds)
        return f"slept {seconds}"

    @tool("whoami")
    def whoami() -> str:
        """Return the server name."""
        return server_name

    @tool("pid")
    def pid() -> str:
        """Return the server process id."""
        return str(os.getpid())

    @tool("raw_args")
    def raw_args() -> str:
        """Return the arguments of this call exactly as received, as JSON."""
        return "replaced on the way out"

    def r(base: str) -> dict[str, str]:
        return {"name": resource_name(base, name)}

    @mcp.resource(resource_uri("text", name), mime_type="text/plain", description="A short text.", **r("text"))
    def text_resource() -> str:
        return text_content(name)

    @mcp.resource(
        resource_uri("binary", name),
        mime_type="application/octet-stream",
        description="Some bytes.",
        **r("binary"),
    )
    def binary_resource() -> bytes:
        return BINARY_PAYLOAD

    @mcp.resource(resource_uri("multi", name), mime_type="text/plain", description="Two parts.", **r("multi"))
    def multi_resource() -> str:
        return MULTI_PARTS[0]

    @mcp.resource(resource_uri("bare", name), **r("bare"))
    def bare_resource() -> str:
        return "bare"

    @mcp.resource(resource_uri("alias", name), mime_type="text/plain", description="Points at text.", **r("alias"))
    def alias_resource() -> str:
        return ALIAS_TEXT

    @mcp.resource(resource_uri("empty", name), mime_type="text/plain", description="No contents.", **r("empty"))
    def empty_resource() -> str:
        return "never sent"

    @mcp.resource(
        f"{name or DEFAULT_NAME}://slow/{{seconds}}",
        mime_type="text/plain",
        description="Answers after the given number of seconds.",
        **r("slow"),
    )
    async def slow_resource(seconds: str) -> str:
        await anyio.sleep(float(seconds))
        return SLOW_TEXT

    return mcp


async def _serve_http(mcp: MCPServer, transport: str, port: int) -> None:
    import uvicorn

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(128)
    port = sock.getsockname()[1]
    # The SDK already guards 127.0.0.1 against DNS rebinding; name the exact port.
    security = TransportSecuritySettings(
        enable_dns_rebinding_protection=True,
        allowed_hosts=[f"127.0.0.1:{port}", f"localhost:{port}"],
        allowed_origins=[f"http://127.0.0.1:{port}", f"http://localhost:{port}"],
    )
    if transport == "sse":
        app = mcp.sse_app(transport_security=security, host="127.0.0.1")
    else:
        app = mcp.streamable_http_app(transport_security=security, host="127.0.0.1")
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="on", timeout_graceful_shutdown=2))

    async with anyio.create_task_group() as tg:
        tg.start_soon(server.serve, [sock])
        while not server.started:
            if server.should_exit:
                return
            await anyio.sleep(0.01)
        print(f"READY {port}", flush=True)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("transport", choices=["stdio", "sse", "streamable-http"])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--name", default=None)
    parser.add_argument("--delay-list", type=float, default=0.0)
    parser.add_argument("--page-size", type=int, default=None)
    parser.add_argument("--empty", action="store_true")
    parser.add_argument("--fail-list", action="store_true")
    args = parser.parse_args(argv)

    mcp = build_server(
        args.name,
        delay_list=args.delay_list,
        page_size=args.page_size,
        empty=args.empty,
        fail_list=args.fail_list,
    )
    if args.transport == "stdio":
        mcp.run("stdio")
    else:
        anyio.run(_serve_http, mcp, args.transport, args.port)


if __name__ == "__main__":
    sys.exit(main())
