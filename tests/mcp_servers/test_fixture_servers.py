"""The fixture MCP servers, checked with the MCP SDK's own client over every transport."""

from __future__ import annotations

import asyncio
import base64
import json
import os
import subprocess
import sys
from contextlib import asynccontextmanager

import httpx2
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.sse import sse_client
from mcp.client.stdio import stdio_client
from mcp.client.streamable_http import streamable_http_client
from mcp.shared.exceptions import MCPError
from mcp.types import BlobResourceContents, PaginatedRequestParams, TextResourceContents

from .fixture_server import (
    ALIAS_TEXT,
    BINARY_PAYLOAD,
    MULTI_PARTS,
    SLOW_TEXT,
    resource_uri,
    text_content,
    tool_name,
)
from .fixtures import (  # noqa: F401  (fixtures used by name)
    FAULT_SCRIPT,
    ORDERED_SERVERS,
    mcp_http_server,
    mcp_ordered_http_servers,
    mcp_second_sse_server,
    mcp_server_pool,
    mcp_sse_server,
    start_http_server,
    stdio_command,
)

TOOL_BASES = {
    "add", "echo", "texts", "media", "structured", "fail", "error_result", "lookup",
    "nodesc", "env", "headers", "sleep", "whoami", "pid", "raw_args",
}  # fmt: skip
RESOURCE_BASES = ["text", "binary", "multi", "bare", "alias", "empty"]
PROBE_HEADER = {"X-Fixture-Probe": "probe value"}


@asynccontextmanager
async def stdio_session(*extra, env=None, **options):
    command = stdio_command(*extra, **options)
    params = StdioServerParameters(command=command[0], args=command[1:], env=env)
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            yield session


@asynccontextmanager
async def http_session(server, headers=None):
    if server.transport == "sse":
        async with sse_client(server.url, headers=headers) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                yield session
    else:
        timeout = httpx2.Timeout(30, read=300)
        async with httpx2.AsyncClient(headers=headers, timeout=timeout) as client:
            async with streamable_http_client(server.url, http_client=client) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    yield session


def _items(result):
    return [(item.type, getattr(item, "text", None)) for item in result.content]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("transport", "server_fixture", "name"),
    [
        ("stdio", None, None),
        ("sse", "mcp_sse_server", None),
        ("streamable-http", "mcp_http_server", None),
        ("sse", "mcp_second_sse_server", "beta"),
    ],
)
async def test_roundtrip_over_each_transport(request, transport, server_fixture, name):
    if server_fixture is None:
        session_cm = stdio_session(name=name)
    else:
        server = request.getfixturevalue(server_fixture)
        session_cm = http_session(server, headers=PROBE_HEADER)
    async with session_cm as session:
        listed = await session.list_tools()
        assert {tool.name for tool in listed.tools} == {tool_name(base, name) for base in TOOL_BASES}

        added = await session.call_tool(tool_name("add", name), {"a": 2, "b": 40})
        assert (added.is_error, _items(added)) == (False, [("text", "42")])

        read = await session.read_resource(resource_uri("binary", name))
        (blob,) = read.contents
        assert isinstance(blob, BlobResourceContents)
        assert blob.mime_type == "application/octet-stream"
        assert base64.b64decode(blob.blob, validate=True) == BINARY_PAYLOAD

        who = await session.call_tool(tool_name("whoami", name), {})
        assert _items(who) == [("text", name or "fixture")]

        seen = json.loads((await session.call_tool(tool_name("headers", name), {})).content[0].text)
    if server_fixture is None:
        assert seen is None
    else:
        assert seen["x-fixture-probe"] == "probe value"
        assert seen["host"] == f"127.0.0.1:{server.port}"


TOOL_CASES = [
    ("texts", {"items": ["one", "two"]}, False, [("text", "one"), ("text", "two")]),
    ("texts", {"items": []}, False, []),
    ("media", {}, False, [("text", "caption"), ("image", None)]),
    ("media", {"kinds": ["image"]}, False, [("image", None)]),
    ("media", {"kinds": ["resource", "audio", "text"]}, False, [("resource", None), ("audio", None), ("text", "caption")]),
    ("error_result", {"texts": ["first", "second"]}, True, [("text", "first"), ("text", "second")]),
    ("error_result", {"texts": [], "with_image": True}, True, [("image", None)]),
    ("fail", {"message": "it broke"}, True, [("text", "Error executing tool fail: it broke")]),
    ("lookup", {"key": "k"}, False, [("text", "value of k")]),
    ("raw_args", {"x": [1, None], "y": "z"}, False, [("text", '{"x": [1, null], "y": "z"}')]),
    ("raw_args", {}, False, [("text", "{}")]),
    ("raw_args", None, False, [("text", "null")]),
]  # fmt: skip


@pytest.mark.asyncio
@pytest.mark.parametrize(("tool", "arguments", "is_error", "items"), TOOL_CASES)
async def test_tool_results(mcp_http_server, tool, arguments, is_error, items):
    async with http_session(mcp_http_server) as session:
        result = await session.call_tool(tool, arguments)
    assert (result.is_error, _items(result)) == (is_error, items)


@pytest.mark.asyncio
async def test_structured_result_and_protocol_error(mcp_http_server):
    async with http_session(mcp_http_server) as session:
        result = await session.call_tool("structured", {"a": 3, "b": 4})
        assert result.structured_content == {"sum": 7, "product": 12}
        with pytest.raises(MCPError, match="refused"):
            await session.call_tool("fail", {"message": "refused", "protocol_error": True})
        # The connection survives a failed request.
        assert _items(await session.call_tool("echo", {"text": "still here"})) == [("text", "still here")]


@pytest.mark.asyncio
async def test_listing_metadata(mcp_sse_server):
    async with http_session(mcp_sse_server) as session:
        tools = {tool.name: tool for tool in (await session.list_tools()).tools}
        resources = (await session.list_resources()).resources
        templates = (await session.list_resource_templates()).resource_templates

    assert tools["nodesc"].description is None
    assert tools["add"].description == "Add two integers."
    assert tools["add"].annotations is None
    assert tools["lookup"].annotations.model_dump() == {
        "title": "Look up a key",
        "read_only_hint": True,
        "destructive_hint": False,
        "idempotent_hint": True,
        "open_world_hint": False,
    }
    assert set(tools["add"].input_schema["properties"]) == {"a", "b"}

    assert [res.name for res in resources] == RESOURCE_BASES
    by_name = {res.name: res for res in resources}
    assert by_name["bare"].uri == "fixture:///bare"
    assert (by_name["bare"].mime_type, by_name["bare"].description) == (None, None)
    assert (by_name["text"].uri, by_name["text"].mime_type) == ("fixture://text", "text/plain")
    assert by_name["binary"].mime_type == "application/octet-stream"
    assert [tpl.uri_template for tpl in templates] == ["fixture://slow/{seconds}"]


READ_CASES = [
    ("text", [("fixture://text", "text/plain", text_content())]),
    ("multi", [("fixture://multi", "text/plain", MULTI_PARTS[0]), ("fixture://multi", "text/plain", MULTI_PARTS[1])]),
    ("bare", [("fixture:///bare", None, "bare")]),
    ("alias", [("fixture://text", "text/plain", ALIAS_TEXT)]),
    ("empty", []),
    ("slow/0.05", [("fixture://slow/0.05", "text/plain", SLOW_TEXT)]),
]  # fmt: skip


@pytest.mark.asyncio
@pytest.mark.parametrize(("base", "expected"), READ_CASES)
async def test_resource_reads(mcp_http_server, base, expected):
    async with http_session(mcp_http_server) as session:
        result = await session.read_resource(resource_uri(base))
    assert all(isinstance(item, TextResourceContents) for item in result.contents)
    assert [(item.uri, item.mime_type, item.text) for item in result.contents] == expected


@pytest.mark.asyncio
async def test_stdio_options_and_environment():
    async with stdio_session(page_size=4, env={"FIXTURE_PROBE": "from the parent"}) as session:
        first = await session.list_tools()
        second = await session.list_tools(params=PaginatedRequestParams(cursor=first.next_cursor))
        probe = await session.call_tool("env", {"name": "FIXTURE_PROBE"})
        missing = await session.call_tool("env", {"name": "FIXTURE_SURELY_UNSET"})
        pid = int((await session.call_tool("pid", {})).content[0].text)
    assert [len(first.tools), first.next_cursor] == [4, "4"]
    assert len(second.tools) == 4 and second.next_cursor == "8"
    assert not {t.name for t in first.tools} & {t.name for t in second.tools}
    assert _items(probe) == [("text", "from the parent")]
    assert missing.is_error
    assert pid != os.getpid()

    async with stdio_session(empty=True) as session:
        assert (await session.list_tools()).tools == []
        assert (await session.list_resources()).resources == []

    async with stdio_session(fail_list=True) as session:
        with pytest.raises(MCPError, match="listing refused"):
            await session.list_tools()


@pytest.mark.asyncio
async def test_ordered_servers_answer_in_reverse(mcp_ordered_http_servers):
    finished: list[str] = []

    async def list_from(server):
        async with http_session(server) as session:
            tools = await session.list_tools()
        finished.append(server.name)
        return [tool.name for tool in tools.tools]

    listings = await asyncio.gather(*(list_from(server) for server in mcp_ordered_http_servers))

    names = [name for name, _ in ORDERED_SERVERS]
    assert finished == list(reversed(names))
    for name, listing in zip(names, listings):
        assert tool_name("add", name) in listing and all(tool.startswith(f"{name}_") for tool in listing)


def test_failed_start_reports_server_stderr():
    with pytest.raises(RuntimeError, match="unrecognized arguments: --no-such-option"):
        start_http_server("sse", "--no-such-option")


@pytest.mark.parametrize(
    "command",
    [["stdio", "silent"], ["stdio", "stubborn"], ["stdio", "grandchild"], ["http"]],
)
def test_fault_server_ends_by_itself(command):
    """Whatever its fault, a fault server process ends once its lifetime is over, even with its input open."""
    process = subprocess.Popen(
        [sys.executable, str(FAULT_SCRIPT), *command, "--lifetime", "1"],
        stdin=subprocess.PIPE,
        stdout=subprocess.DEVNULL,
    )
    try:
        assert process.wait(timeout=60) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdin.close()
