"""Tool and resource loaders and MCPClient over real MCP servers."""

from __future__ import annotations

import asyncio
import logging

import pytest
from mcp.shared.exceptions import MCPError
from mcp.types import TextResourceContents, ToolAnnotations
from mcp_servers.fixture_server import MULTI_PARTS, resource_uri, tool_name

from vorn_tools.mcp.client import MCPClient
from vorn_tools.mcp.client.resource import MCPResource, load_mcp_resources
from vorn_tools.mcp.client.tool import MCPTool, load_mcp_tools

from .helpers import child_pids, stdio

TOOL_LOGGER = "vorn_tools.mcp.client.tool"


@pytest.fixture(scope="module")
def failing_http_server(mcp_server_pool):
    return mcp_server_pool.start("streamable-http", fail_list=True)


@pytest.fixture(scope="module")
def paged_http_server(mcp_server_pool):
    return mcp_server_pool.start("streamable-http", page_size=3)


# ------------------------------------------------------------------ records and loaders


def test_records_store_what_they_are_given():
    schema = {"type": "object"}
    tool = MCPTool(name="t", parameters=schema)
    assert (tool.name, tool.description, tool.parameters, tool.annotations) == ("t", None, schema, None)
    assert tool.parameters is schema
    with pytest.raises(TypeError):
        MCPTool("t", None, schema)  # by name only

    resource = MCPResource("r")
    assert [getattr(resource, f) for f in ("name", "description", "uri", "mime_type", "size", "annotations")] == [
        "r", None, None, None, None, None,
    ]  # fmt: skip
    positional = MCPResource("r", "d", "x:///u", "text/plain", 3, None)
    assert (positional.uri, positional.mime_type, positional.size) == ("x:///u", "text/plain", 3)


async def test_tool_records(mcp_http_url):
    tools = {tool.name: tool for tool in await load_mcp_tools(config={"url": mcp_http_url})}
    assert all(isinstance(tool, MCPTool) for tool in tools.values())
    assert tools["nodesc"].description is None
    assert tools["add"].description == "Add two integers."
    assert tools["add"].annotations is None
    assert tools["add"].parameters["properties"].keys() == {"a", "b"}
    assert isinstance(tools["lookup"].annotations, ToolAnnotations)
    assert tools["lookup"].annotations.read_only_hint is True


async def test_resource_records(mcp_http_url):
    records = await load_mcp_resources(config={"url": mcp_http_url})
    assert all(isinstance(record, MCPResource) for record in records)
    by_name = {record.name: record for record in records}
    assert [record.name for record in records] == ["text", "binary", "multi", "bare", "alias", "empty"]
    text, bare = by_name["text"], by_name["bare"]
    assert (text.description, str(text.uri), text.mime_type) == ("A short text.", "fixture://text", "text/plain")
    assert (bare.description, bare.mime_type, bare.size, bare.annotations) == (None, None, None, None)
    assert str(bare.uri) == "fixture:///bare"  # a URI without host is kept as it is


async def test_tool_listing_takes_the_first_page_only(paged_http_server):
    tools = await load_mcp_tools(config={"url": paged_http_server.url})
    assert [tool.name for tool in tools] == ["add", "echo", "texts"]


async def test_adapter_gets_each_record_and_the_callers_config(caplog, mcp_http_url):
    config = {"transport": "streamable_http", "url": mcp_http_url}
    calls = []

    def adapter(record, received):
        calls.append(received)
        return ("adapted", record.name)

    caplog.set_level(logging.DEBUG, logger=TOOL_LOGGER)
    adapted = await load_mcp_tools(config=config, tool_adapter=adapter)
    plain = await load_mcp_tools(config=config)
    assert adapted == [("adapted", tool.name) for tool in plain]
    assert all(received is config for received in calls) and len(calls) == len(plain)
    assert "Adapting tools with provided tool adapter" in caplog.messages
    assert "No tool adapter provided, returning default MCP tools" in caplog.messages


async def test_server_without_tools_or_resources(caplog):
    config = stdio(empty=True)
    caplog.set_level(logging.DEBUG, logger=TOOL_LOGGER)
    adapter_calls = []
    assert await load_mcp_tools(config=config, tool_adapter=lambda *a: adapter_calls.append(a)) == []
    assert adapter_calls == []
    assert caplog.messages == [
        "Initializing new tool session",
        "Loaded 0 tools",
        "Tools: []",
        "Adapting tools with provided tool adapter",
    ]
    assert await load_mcp_resources(config=config) == []


@pytest.mark.parametrize(
    "operation",
    [
        lambda config: load_mcp_tools(config=config),
        lambda config: load_mcp_resources(config=config),
        lambda config: MCPClient({"s": config}).get_resource("s", resource_uri("text")),
        lambda config: MCPClient({"s": config}).get_tools(),
    ],
    ids=["load_mcp_tools", "load_mcp_resources", "get_resource", "get_tools"],
)
async def test_stdio_child_gone_after_each_operation(operation):
    before = child_pids()
    assert await operation(stdio())
    assert child_pids() == before


async def test_failed_listing_leaves_no_child_and_no_records():
    before = child_pids()
    with pytest.raises(MCPError, match=r"^listing refused by tools/list$"):
        await load_mcp_tools(config=stdio(fail_list=True))
    assert child_pids() == before


async def test_invalid_configuration_logs_nothing_of_the_loader(caplog):
    caplog.set_level(logging.DEBUG, logger=TOOL_LOGGER)
    with pytest.raises(ValueError, match="Invalid configuration"):
        await load_mcp_tools(config={"transport": "sse"})
    assert caplog.messages == []


# ------------------------------------------------------------------ MCPClient


@pytest.mark.parametrize("servers", [{}, None])
def test_client_needs_servers(servers):
    with pytest.raises(ValueError, match=r"^No MCP servers provided\.$"):
        MCPClient(servers)


def test_servers_are_the_callers_mapping(mcp_http_url):
    servers = {"b": {"url": mcp_http_url}, "a": {"url": mcp_http_url}}
    client = MCPClient(servers)
    first = client.get_servers()
    assert first == ["b", "a"] and client.servers is servers
    servers["c"] = {"url": mcp_http_url}
    assert client.get_servers() == ["b", "a", "c"]
    assert first == ["b", "a"]


@pytest.mark.parametrize(
    ("call", "debug_line"),
    [
        (lambda c: c.get_tools("x"), "Getting tools for server: x"),
        (lambda c: c.get_resources("x"), "Getting resources for server: x"),
        (lambda c: c.get_resource("x", "fixture://text"), None),
        (lambda c: c.get_resource("", "fixture://text"), None),
    ],
)
async def test_unknown_server(caplog, call, debug_line):
    client = MCPClient({"known": {"transport": "sse"}})  # would be refused if a session were opened
    caplog.set_level(logging.DEBUG, logger="vorn_tools.mcp.client.client")
    with pytest.raises(ValueError, match=r"^Server (x)? not found\.$"):
        await call(client)
    assert caplog.messages == ([debug_line] if debug_line else [])


async def test_all_servers_in_mapping_order_when_they_finish_in_reverse(mcp_ordered_http_servers):
    servers = {server.name: {"url": server.url} for server in mcp_ordered_http_servers}
    client = MCPClient(servers)
    names = [server.name for server in mcp_ordered_http_servers]

    for everything in (await client.get_tools(), await client.get_tools("")):
        prefixes = [tool.name.split("_", 1)[0] for tool in everything]
        assert prefixes == sorted(prefixes, key=names.index)
        assert [tool.name for tool in everything][:2] == [tool_name("add", "alpha"), tool_name("echo", "alpha")]
        assert set(prefixes) == set(names)

    schemes = [str(resource.uri).split(":")[0] for resource in await client.get_resources()]
    assert schemes == sorted(schemes, key=names.index) and set(schemes) == set(names)


async def test_first_failure_ends_the_listing_while_other_loads_run_on(mcp_ordered_http_servers, failing_http_server):
    slow = mcp_ordered_http_servers[1]  # answers after a delay
    processed = []

    class Recording(MCPClient):
        def _process_tool(self, tool, config):
            processed.append(tool.name)
            return tool

    client = Recording({"slow": {"url": slow.url}, "bad": {"url": failing_http_server.url}})
    with pytest.raises(MCPError, match=r"^listing refused by tools/list$"):
        await client.get_tools()
    assert processed == []
    for _ in range(200):  # the slow server's load is not cancelled: it ends on its own
        if processed:
            break
        await asyncio.sleep(0.05)
    assert processed and all(name.startswith("beta_") for name in processed)


async def test_subclass_hooks(mcp_http_url):
    servers = {"one": {"url": mcp_http_url}, "two": {"transport": "streamable_http", "url": mcp_http_url}}
    resource_calls = []

    class Wrapping(MCPClient):
        def _process_tool(self, tool, config):
            return ("wrapped", tool.name, next(name for name in servers if servers[name] is config))

        async def _process_resource(self, resource, config):
            resource_calls.append((resource, config))
            return ("resource", resource.text)

    client = Wrapping(servers)
    single = await client.get_tools("two")
    assert single[0] == ("wrapped", "add", "two")
    everything = await client.get_tools()
    assert everything == [("wrapped", n, "one") for _, n, _ in single] + single

    assert await client.get_resource("one", resource_uri("multi")) == ("resource", MULTI_PARTS[0])
    ((item, config),) = resource_calls
    assert isinstance(item, TextResourceContents) and config is servers["one"]

    records = await client.get_resources("one")
    assert all(isinstance(record, MCPResource) for record in records)


async def test_get_resource_takes_the_first_content_item(mcp_http_url):
    client = MCPClient({"s": {"url": mcp_http_url}})
    item = await client.get_resource("s", resource_uri("multi"))
    assert isinstance(item, TextResourceContents)
    assert (item.text, str(item.uri)) == (MULTI_PARTS[0], resource_uri("multi"))
    slow = await client.get_resource("s", "fixture://slow/0")
    assert str(slow.uri) == "fixture://slow/0"  # the URI reaches the server unchanged


async def test_get_resource_without_contents():
    hooked = []

    class Hooked(MCPClient):
        async def _process_resource(self, resource, config):
            hooked.append(resource)
            return resource

    before = child_pids()
    with pytest.raises(IndexError, match=r"^list index out of range$"):
        await Hooked({"s": stdio()}).get_resource("s", resource_uri("empty"))
    assert hooked == []
    assert child_pids() == before


async def test_emptied_mapping_loads_nothing(mcp_http_url):
    servers = {"s": {"transport": "sse"}}  # a session to it would be refused
    client = MCPClient(servers)
    servers.clear()
    assert await client.get_tools() == []
    assert await client.get_resources(None) == []
