"""The MCP client under faults: misbehaving servers, cancellation, load and malformed credentials.

The servers are real processes: ``fault_server.py`` (plain JSON-RPC with one
fault each) and the SDK-built fixture server.
"""

from __future__ import annotations

import asyncio
import gc
import logging
import os
import traceback
import warnings
from contextlib import asynccontextmanager

import httpx2
import pytest
from mcp.shared.exceptions import MCPError
from mcp_servers.fault_server import RESOURCE_URI
from mcp_servers.fixtures import fault_stdio_config, stdio_config

from vorn_tools.mcp.client import MCPClient
from vorn_tools.mcp.client import resource as resource_module
from vorn_tools.mcp.client import tool as tool_module
from vorn_tools.mcp.client.langchain import LangchainMCPClient
from vorn_tools.mcp.client.session import create_session

from .helpers import child_pids, received_headers, text_of

TOKEN = "tk-5f0c93e1b7"  # a credential: it must never show in an error or a log record
SAFETY = 60  # seconds; only a hang runs into it


def _pipes_and_sockets() -> set[tuple[str, str]]:
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(("pipe:", "socket:")):
            found.add((fd, target))
    return found


def _finalizing_generators() -> set[asyncio.Task]:
    return {task for task in asyncio.all_tasks() if type(task.get_coro()).__name__ == "async_generator_athrow"}


@asynccontextmanager
async def nothing_left_open():
    """Checks that what the block opened is closed when it ends: no child process (zombies
    included), pipe, socket or task is left, and nothing warned of an unclosed resource or
    reported a lost task.

    The HTTP client leaves the byte streams of responses that a cancellation cut short to the
    garbage collector, whose finalizer closes them in a task of its own (the SDK used alone does
    the same); those tasks may run to their end before the check."""
    children, files = child_pids(), _pipes_and_sockets()
    reports: list[logging.LogRecord] = []
    handler = logging.Handler()
    handler.emit = reports.append
    asyncio_logger = logging.getLogger("asyncio")
    asyncio_logger.addHandler(handler)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ResourceWarning)
            yield
            gc.collect()
            if finalizing := _finalizing_generators():
                await asyncio.wait(finalizing, timeout=SAFETY)
    finally:
        asyncio_logger.removeHandler(handler)
    assert asyncio.all_tasks() == {asyncio.current_task()}
    assert child_pids() == children
    assert _pipes_and_sockets() == files
    assert [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)] == []
    assert [r.getMessage() for r in reports if r.levelno >= logging.ERROR] == []


def _shows_token(error: BaseException | None, caplog) -> bool:
    text = "".join(traceback.format_exception(error)) if error is not None else ""
    logged = [record.getMessage() for record in caplog.records]
    logged += ["".join(traceback.format_exception(*r.exc_info)) for r in caplog.records if r.exc_info]
    return TOKEN in text or any(TOKEN in line for line in logged)


async def _call_echo(config: dict) -> str:
    async with create_session(config) as session:
        await session.initialize()
        return text_of(await session.call_tool("echo", {"text": "hello"}))


# ------------------------------------------------------------------ stdio servers that misbehave

# fault, method that meets it, error, message; every session has a read limit of 0.5 s.
STDIO_FAULTS = [
    ("exit", "initialize", MCPError, "Connection closed"),
    ("die", "initialize", MCPError, "Connection closed"),
    ("die", "tools/call", MCPError, "Connection closed"),
    ("garbage", "tools/call", MCPError, "Request 'tools/call' timed out"),
    ("silent", "initialize", MCPError, "Request 'initialize' timed out"),
    ("silent", "tools/call", MCPError, "Request 'tools/call' timed out"),
    # Ignores the end of its input and SIGTERM: the transport has to kill it.
    ("stubborn", "tools/call", MCPError, "Request 'tools/call' timed out"),
]


@pytest.mark.parametrize(("fault", "at", "error", "message"), STDIO_FAULTS)
async def test_stdio_server_fault_reaches_the_caller_and_the_process_is_reaped(caplog, fault, at, error, message):
    caplog.set_level(logging.DEBUG)
    config = fault_stdio_config(
        fault, at, env={"API_TOKEN": TOKEN}, session_kwargs={"read_timeout_seconds": 0.5}
    )
    async with nothing_left_open():
        with pytest.raises(error) as raised:
            async with asyncio.timeout(SAFETY):
                await _call_echo(config)
    assert str(raised.value) == message
    assert not _shows_token(raised.value, caplog)


def _ended(pid: int) -> bool:
    """True when the process no longer runs (gone, or a zombie waiting for its parent)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


async def test_stdio_server_that_outlives_its_input_is_ended_with_its_grandchild():
    async with nothing_left_open():
        async with asyncio.timeout(SAFETY):
            async with create_session(fault_stdio_config("grandchild")) as session:
                info = await session.initialize()
                assert text_of(await session.call_tool("echo", {"text": "hi"})) == "hi"
    grandchild = int(info.server_info.name.removeprefix("grandchild "))
    assert _ended(grandchild)


# ------------------------------------------------------------------ HTTP servers that misbehave

# fault, method that meets it, transport, error, message (a prefix when it ends with "...").
# Sessions run with `sse_read_timeout` 1 s: an SSE server that refuses or drops a message is
# silent on its event stream, which then ends; a stalled streamable HTTP answer times out.
HTTP_FAULTS = [
    ("status500", "tools/call", "streamable_http", MCPError, "Server returned an error response"),
    ("status500", "initialize", "streamable_http", MCPError, "Server returned an error response"),
    ("status404", "tools/call", "streamable_http", MCPError, "Session terminated"),
    ("malformed", "tools/call", "streamable_http", MCPError, "Failed to parse JSON response: ..."),
    ("not-jsonrpc", "tools/call", "streamable_http", MCPError, "Failed to parse JSON response: ..."),
    ("stall", "tools/call", "streamable_http", httpx2.ReadTimeout, ""),
    ("drop", "tools/call", "streamable_http", MCPError, "SSE stream ended without a response"),
    ("close", "tools/call", "streamable_http", httpx2.RemoteProtocolError, "Server disconnected without ..."),
    ("status500", "tools/call", "sse", MCPError, "Connection closed"),
    ("status404", "initialize", "sse", MCPError, "Connection closed"),
    ("malformed", "tools/call", "sse", MCPError, "Connection closed"),
    ("not-jsonrpc", "tools/call", "sse", MCPError, "Connection closed"),
    ("stall", "tools/call", "sse", MCPError, "Connection closed"),
    ("drop", "tools/call", "sse", MCPError, "Connection closed"),
    ("close", "tools/call", "sse", MCPError, "Connection closed"),
]


@pytest.mark.parametrize(
    ("fault", "at", "transport", "error", "message"),
    HTTP_FAULTS,
    ids=[f"{transport}-{fault}-{at}" for fault, at, transport, *_ in HTTP_FAULTS],
)
async def test_http_server_fault_reaches_the_caller_and_the_connections_close(
    caplog, mcp_fault_server, fault, at, transport, error, message
):
    caplog.set_level(logging.DEBUG)
    config = mcp_fault_server.config(
        fault, transport, at, headers={"Authorization": f"Bearer {TOKEN}"}, sse_read_timeout=1.0
    )
    async with nothing_left_open():
        with pytest.raises(error) as raised:
            async with asyncio.timeout(SAFETY):
                await _call_echo(config)
    if message.endswith("..."):
        assert str(raised.value).startswith(message[:-3])
    else:
        assert str(raised.value) == message
    assert not _shows_token(raised.value, caplog)


@pytest.mark.parametrize("transport", ["streamable_http", "sse"])
async def test_well_behaved_fault_server_answers(mcp_fault_server, transport):
    """The fault server without a fault: the failures above are the faults', not the server's."""
    async with nothing_left_open():
        assert await _call_echo(mcp_fault_server.config("none", transport)) == "hello"


# ------------------------------------------------------------------ cancellation


def _operations(config: dict, tool) -> dict:
    return {
        "get_tools of two servers": lambda: MCPClient({"a": config, "b": config}).get_tools(),
        "get_resources of two servers": lambda: MCPClient({"a": config, "b": config}).get_resources(),
        "get_resource": lambda: MCPClient({"s": config}).get_resource("s", RESOURCE_URI),
        "langchain get_resource": lambda: LangchainMCPClient({"s": config}).get_resource("s", RESOURCE_URI),
        "langchain tool": lambda: tool.ainvoke({"text": "hello"}),
    }


OPERATIONS = list(_operations({}, None))
# Event-loop iterations after which the operation is cancelled.
CANCEL_POINTS = (0, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377)


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("transport", ["stdio", "streamable_http", "sse"])
async def test_cancellation_at_any_point_leaves_nothing_behind(mcp_fault_server, transport, operation):
    config = fault_stdio_config("none") if transport == "stdio" else mcp_fault_server.config("none", transport)
    (tool,) = await LangchainMCPClient({"s": config}).get_tools()
    run = _operations(config, tool)[operation]
    for point in CANCEL_POINTS:
        async with nothing_left_open():
            task = asyncio.create_task(run())
            for _ in range(point):
                await asyncio.sleep(0)
            task.cancel()
            try:
                async with asyncio.timeout(SAFETY):
                    result = await task
            except asyncio.CancelledError:
                assert task.cancelled()
            else:  # finished before the cancellation arrived
                assert result


@asynccontextmanager
async def _all_sessions_open(monkeypatch, module, count: int):
    """Patches the loader module's `create_session`; the yielded event is set once `count` sessions are open."""
    real = module.create_session
    opened = []
    all_open = asyncio.Event()

    @asynccontextmanager
    async def watched(config):
        async with real(config) as session:
            opened.append(session)
            if len(opened) == count:
                all_open.set()
            yield session

    monkeypatch.setattr(module, "create_session", watched)
    yield all_open


def _quick_and_slow(at: str) -> MCPClient:
    # Neither server answers `at`; the second one also ignores the end of its input and SIGTERM,
    # so its session takes seconds to close after the first one's. Only the transport's kill, or
    # its lifetime, well beyond the safety bound, ends it.
    slow = fault_stdio_config("stubborn", at, lifetime=3 * SAFETY)
    return MCPClient({"quick": fault_stdio_config("silent", at), "slow": slow})


@pytest.mark.parametrize(
    ("operation", "module", "at"),
    [("get_tools", tool_module, "tools/list"), ("get_resources", resource_module, "resources/list")],
)
async def test_cancelled_listing_of_all_servers_ends_after_every_session(monkeypatch, operation, module, at):
    client = _quick_and_slow(at)
    async with nothing_left_open():
        async with _all_sessions_open(monkeypatch, module, 2) as all_open:
            task = asyncio.create_task(getattr(client, operation)())
            await all_open.wait()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert task.cancelled()


async def test_listing_of_all_servers_under_a_time_limit_ends_after_every_session():
    async with nothing_left_open():
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(1.5):
                await _quick_and_slow("tools/list").get_tools()


async def test_repeated_cancellation_still_waits_for_every_session(monkeypatch):
    async with nothing_left_open():
        async with _all_sessions_open(monkeypatch, tool_module, 2) as all_open:
            task = asyncio.create_task(_quick_and_slow("tools/list").get_tools())
            await all_open.wait()
            task.cancel()
            for _ in range(20):
                await asyncio.sleep(0)
            task.cancel()  # reaches the loads no more: the transport still kills the slow server
            done, _ = await asyncio.wait({task}, timeout=SAFETY)
            assert done, "the cancelled listing did not end"
            assert task.cancelled()


# ------------------------------------------------------------------ load


async def _fifty_calls(session) -> list[str]:
    results = await asyncio.gather(*(session.call_tool("echo", {"text": f"call {i}"}) for i in range(50)))
    return [text_of(result) for result in results]


@pytest.mark.parametrize("transport", ["stdio", "streamable_http", "sse"])
async def test_fifty_concurrent_calls_on_one_session_get_their_own_answers(mcp_sse_url, mcp_http_url, transport):
    config = {
        "stdio": stdio_config(),
        "sse": {"transport": "sse", "url": mcp_sse_url},
        "streamable_http": {"url": mcp_http_url},
    }[transport]
    async with nothing_left_open():
        async with asyncio.timeout(SAFETY):
            async with create_session(config) as session:
                await session.initialize()
                answers = await _fifty_calls(session)
    assert answers == [f"call {i}" for i in range(50)]


async def test_fifty_concurrent_langchain_tool_runs_get_their_own_answers(mcp_http_url):
    tools = {tool.name: tool for tool in await LangchainMCPClient({"s": {"url": mcp_http_url}}).get_tools()}
    async with nothing_left_open():
        async with asyncio.timeout(SAFETY):
            answers = await asyncio.gather(*(tools["echo"].ainvoke({"text": f"run {i}"}) for i in range(50)))
    assert answers == [f"run {i}" for i in range(50)]


# ------------------------------------------------------------------ credentials in malformed headers

# Headers the HTTP stack cannot send; each carries the token where its error would quote it.
ILLEGAL_HEADERS = [
    ("value ending in a line break", {"Authorization": f"Bearer {TOKEN}\n"}, "value", "Authorization"),
    ("value with an injected header", {"Authorization": f"Bearer {TOKEN}\r\nX-Evil: 1"}, "value", "Authorization"),
    ("value with a NUL", {"X-Api-Key": f"{TOKEN}\0"}, "value", "X-Api-Key"),
    ("value with a leading blank", {"X-Api-Key": f" {TOKEN}"}, "value", "X-Api-Key"),
    ("whole header given as name", {"X-Ok": "1", f"Authorization: Bearer {TOKEN}": ""}, "name", 2),
]


@pytest.mark.parametrize("transport", ["streamable_http", "sse"])
@pytest.mark.parametrize(
    ("headers", "part", "which"), [c[1:] for c in ILLEGAL_HEADERS], ids=[c[0] for c in ILLEGAL_HEADERS]
)
async def test_malformed_header_is_refused_without_showing_it(
    caplog, mcp_fault_server, transport, headers, part, which
):
    caplog.set_level(logging.DEBUG)
    config = mcp_fault_server.config("none", transport, headers=headers)
    async with nothing_left_open():
        with pytest.raises(httpx2.LocalProtocolError) as raised:
            await _call_echo(config)
    expected = (
        f"Illegal header value of header {which!r}"
        if part == "value"
        else f"Illegal header name (header {which} of the configuration)"
    )
    assert str(raised.value) == expected
    assert (raised.value.__cause__, raised.value.__context__) == (None, None)
    assert not _shows_token(raised.value, caplog)


@pytest.mark.parametrize("value", ["a b", "a\tb", "a  b", "", "a\x01b"])
async def test_unusual_but_legal_header_values_are_sent(mcp_http_url, value):
    seen = await received_headers({"url": mcp_http_url, "headers": {"X-Probe": value, "X-Null": None}})
    assert seen["x-probe"] == value and "x-null" not in seen
