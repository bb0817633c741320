"""The LangChain adapter over real MCP servers."""

from __future__ import annotations

import asyncio
import inspect
import json
import os
import subprocess
import sys

import pytest
from langchain_core.documents.base import Blob
from langchain_core.messages import ToolMessage
from langchain_core.tools import StructuredTool, ToolException
from mcp.shared.exceptions import MCPError
from mcp.types import AudioContent, EmbeddedResource, ImageContent
from mcp_servers.fixture_server import (
    ANNOTATIONS,
    BINARY_PAYLOAD,
    MULTI_PARTS,
    SLOW_TEXT,
    resource_uri,
    text_content,
)

from vorn_tools.mcp.client.langchain import LangchainMCPClient
from vorn_tools.mcp.client.langchain import client as adapter_module
from vorn_tools.mcp.client.resource import MCPResource

from .helpers import call, child_pids, process_gone, stdio


def _tools(tools) -> dict[str, StructuredTool]:
    return {tool.name: tool for tool in tools}


@pytest.fixture
async def http_tools(mcp_http_url):
    return _tools(await LangchainMCPClient({"s": {"url": mcp_http_url}}).get_tools("s"))


def test_importing_the_client_does_not_load_langchain():
    code = (
        "import sys, vorn_tools.mcp.client as c; "
        "assert c.__all__ == ['MCPClient']; "
        "assert 'langchain_core' not in sys.modules, 'langchain loaded'; "
        "import vorn_tools.mcp.client.langchain as l; "
        "assert l.__all__ == ['LangchainMCPClient'] and 'langchain_core' in sys.modules"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ.copy())
    assert done.returncode == 0, done.stderr


async def test_structured_tool_fields(http_tools):
    add, nodesc, lookup = http_tools["add"], http_tools["nodesc"], http_tools["lookup"]
    assert isinstance(add, StructuredTool)
    assert (add.description, add.response_format, add.metadata) == ("Add two integers.", "content_and_artifact", None)
    assert add.args_schema["properties"].keys() == {"a", "b"}
    assert add.func is None
    assert nodesc.description == ""
    assert lookup.metadata == ANNOTATIONS.model_dump()
    assert inspect.iscoroutinefunction(add.coroutine)
    (param,) = inspect.signature(add.coroutine).parameters.values()
    assert param.kind is inspect.Parameter.VAR_KEYWORD


@pytest.mark.parametrize(
    ("arguments", "received"),
    [({"x": [1, None], "y": "z"}, {"x": [1, None], "y": "z"}), ({}, {})],
)
async def test_arguments_reach_the_server_unchanged(http_tools, arguments, received):
    assert json.loads(await http_tools["raw_args"].ainvoke(arguments)) == received


async def test_invoke_with_arguments_and_with_a_tool_call(http_tools):
    assert await http_tools["add"].ainvoke({"a": 2, "b": 40}) == "42"

    message = await http_tools["media"].ainvoke(
        {"type": "tool_call", "id": "call-1", "name": "media", "args": {"kinds": ["text", "image"]}}
    )
    assert isinstance(message, ToolMessage)
    assert (message.tool_call_id, message.content) == ("call-1", "caption")
    (image,) = message.artifact
    assert isinstance(image, ImageContent) and image.mime_type == "image/png"


async def test_failing_tool_reaches_langchain_as_tool_exception(http_tools):
    with pytest.raises(ToolException) as raised:
        await http_tools["fail"].ainvoke({"message": "it broke"})
    assert raised.value.args == ("Error executing tool fail: it broke",)

    message = await http_tools["fail"].model_copy(update={"handle_tool_error": True}).ainvoke(
        {"type": "tool_call", "id": "c", "name": "fail", "args": {"message": "handled"}}
    )
    assert (message.status, message.content) == ("error", "Error executing tool fail: handled")


async def test_protocol_error_propagates(http_tools):
    with pytest.raises(MCPError, match=r"^rpc$"):
        await http_tools["fail"].ainvoke({"message": "rpc", "protocol_error": True})


async def test_concurrent_runs_use_separate_sessions(http_tools):
    first, second = await asyncio.gather(http_tools["headers"].ainvoke({}), http_tools["headers"].ainvoke({}))
    assert json.loads(first)["mcp-session-id"] != json.loads(second)["mcp-session-id"]


async def test_each_stdio_run_starts_and_ends_its_own_server():
    before = child_pids()
    pid_tool = _tools(await LangchainMCPClient({"s": stdio()}).get_tools())["pid"]
    concurrent = await asyncio.gather(pid_tool.ainvoke({}), pid_tool.ainvoke({}))
    sequential = [await pid_tool.ainvoke({}), await pid_tool.ainvoke({})]
    pids = {int(pid) for pid in [*concurrent, *sequential]}
    assert len(pids) == 4
    assert all(process_gone(pid) for pid in pids)
    assert child_pids() == before


async def test_runs_see_later_changes_of_the_configuration(mcp_http_url, mcp_sse_url):
    config = {"url": mcp_http_url}
    headers_tool = _tools(await LangchainMCPClient({"s": config}).get_tools())["headers"]
    assert "mcp-session-id" in json.loads(await headers_tool.ainvoke({}))
    config.update(transport="sse", url=mcp_sse_url)
    assert "mcp-session-id" not in json.loads(await headers_tool.ainvoke({}))


CONVERSIONS = [
    ("texts", {"items": ["one"]}, "one", None),
    ("texts", {"items": ["one", "two"]}, ["one", "two"], None),
    ("texts", {"items": []}, "", None),
    ("media", {"kinds": ["text", "image"]}, "caption", [ImageContent]),
    ("media", {"kinds": ["image"]}, "", [ImageContent]),
    ("media", {"kinds": ["resource", "audio", "text"]}, "caption", [EmbeddedResource, AudioContent]),
    ("error_result", {"texts": ["went wrong"]}, ToolException("went wrong"), None),
    ("error_result", {"texts": ["first", "second"]}, ToolException(["first", "second"]), None),
    ("error_result", {"texts": [], "with_image": True}, ToolException(""), None),
]


def _kinds(items):
    return None if items is None else [type(item) for item in items]


@pytest.mark.parametrize(("tool", "arguments", "content", "artifact"), CONVERSIONS)
async def test_result_conversion(mcp_http_url, tool, arguments, content, artifact):
    client = LangchainMCPClient({"s": {"url": mcp_http_url}})
    result = await call({"url": mcp_http_url}, tool, arguments)
    if isinstance(content, ToolException):
        with pytest.raises(ToolException) as raised:
            client._convert_call_tool_result(result)
        assert raised.value.args == content.args
        return
    pair = client._convert_call_tool_result(result)
    assert type(pair) is tuple and len(pair) == 2
    assert pair[0] == content
    assert _kinds(pair[1]) == artifact

    # The same pair reaches a LangChain tool message.
    tool_obj = _tools(await client.get_tools())[tool]
    message = await tool_obj.ainvoke({"type": "tool_call", "id": "c", "name": tool, "args": arguments})
    assert message.content == content
    assert _kinds(message.artifact) == artifact


BLOBS = [
    ("text", text_content(), "text/plain", resource_uri("text")),
    ("binary", BINARY_PAYLOAD, "application/octet-stream", resource_uri("binary")),
    ("multi", MULTI_PARTS[0], "text/plain", resource_uri("multi")),
    ("bare", "bare", None, resource_uri("bare")),
    # The content comes from a second read of the URI that the first read reported.
    ("alias", text_content(), "text/plain", resource_uri("text")),
]


@pytest.mark.parametrize(("base", "data", "mimetype", "uri"), BLOBS)
async def test_resources_as_blobs(mcp_http_url, base, data, mimetype, uri):
    blob = await LangchainMCPClient({"s": {"url": mcp_http_url}}).get_resource("s", resource_uri(base))
    assert isinstance(blob, Blob)
    assert (blob.data, blob.mimetype, blob.path, blob.metadata) == (data, mimetype, uri, {"uri": uri})


async def test_resource_listing_stays_records(mcp_http_url):
    records = await LangchainMCPClient({"s": {"url": mcp_http_url}}).get_resources()
    assert records and all(isinstance(record, MCPResource) for record in records)


async def test_unsupported_content_type(monkeypatch, mcp_http_url):
    class NoBinaryContents:  # makes binary contents an unknown kind
        pass

    monkeypatch.setattr(adapter_module, "BlobResourceContents", NoBinaryContents)
    with pytest.raises(ValueError, match=r"^Unsupported content type for URI fixture://binary$"):
        await LangchainMCPClient({"s": {"url": mcp_http_url}}).get_resource("s", resource_uri("binary"))


class QuickFetch(LangchainMCPClient):
    RESOURCE_FETCH_TIMEOUT = 0.3


@pytest.mark.parametrize(
    ("make", "uri", "outcome"),
    [
        (lambda servers: QuickFetch(servers), "fixture://slow/1.5", TimeoutError),
        (lambda servers: _with_instance_limit(LangchainMCPClient(servers), 0.3), "fixture://slow/1.5", TimeoutError),
        (lambda servers: _with_instance_limit(QuickFetch(servers), 10), "fixture://slow/1.5", SLOW_TEXT),
        (lambda servers: LangchainMCPClient(servers), "fixture://slow/0.5", SLOW_TEXT),
    ],
    ids=["subclass limit", "instance limit", "instance over subclass", "default limit"],
)
async def test_fetch_time_limit(mcp_http_url, make, uri, outcome):
    client = make({"s": {"url": mcp_http_url}})
    if outcome is TimeoutError:
        with pytest.raises(TimeoutError):
            await client.get_resource("s", uri)
    else:
        assert (await client.get_resource("s", uri)).data == outcome


def _with_instance_limit(client, seconds):
    client.RESOURCE_FETCH_TIMEOUT = seconds
    return client


async def test_fetch_time_limit_closes_both_stdio_sessions():
    before = child_pids()
    with pytest.raises(TimeoutError):
        await QuickFetch({"s": stdio()}).get_resource("s", "fixture://slow/1")
    assert child_pids() == before
