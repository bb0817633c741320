"""CPU time of a fresh-session MCP operation over HTTP beside the plain SDK calls.

Every operation of ``MCPClient`` opens a session of its own. Here
``get_tools`` runs against a local MCP server (the test suite's fixture server,
started as a subprocess on 127.0.0.1) over SSE and over streamable HTTP, next
to the SDK sequence a user would write for the same listing (open the
transport with the SDK's default HTTP client, open a ``ClientSession``,
``initialize``, ``list_tools``). The figures are CPU seconds of this process
per operation (the server's own work is not counted). Both sides list the
same tools, which is checked.

    PYTHONPATH=build/dev/python python bench/bench_mcp_http.py [--quick] [--rounds R]
"""

from __future__ import annotations

import atexit
import pathlib
import sys
import time

import pairs

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from mcp import ClientSession  # noqa: E402
from mcp.client.sse import sse_client  # noqa: E402
from mcp.client.streamable_http import streamable_http_client  # noqa: E402
from mcp.shared._httpx_utils import create_mcp_http_client  # noqa: E402
from mcp_servers.fixtures import start_http_server, stop_server  # noqa: E402

from vorn_tools.mcp.client.client import MCPClient  # noqa: E402


async def plain_sse_tools(url):
    async with sse_client(url) as (read, write), ClientSession(read, write) as session:
        await session.initialize()
        return (await session.list_tools()).tools


async def plain_http_tools(url):
    async with (
        create_mcp_http_client() as client,
        streamable_http_client(url, http_client=client) as (read, write),
        ClientSession(read, write) as session,
    ):
        await session.initialize()
        return (await session.list_tools()).tools


def cpu_runner(operation):
    async def body(n):
        start = time.process_time()
        for _ in range(n):
            await operation()
        return time.process_time() - start

    return pairs.async_runner(body)


def same_tools(product, plain):
    def check():
        run = pairs.LoopHost.get().run_until_complete
        ours = sorted(tool.name for tool in run(product()))
        theirs = sorted(tool.name for tool in run(plain()))
        assert ours and ours == theirs, (ours, theirs)

    return check


def cases(quick: bool) -> list[pairs.Case]:
    servers = {transport: start_http_server(transport) for transport in ("sse", "streamable-http")}
    atexit.register(lambda: [stop_server(s) for s in servers.values()])
    sse_url, http_url = servers["sse"].url, servers["streamable-http"].url
    sse = MCPClient({"fixture": {"transport": "sse", "url": sse_url}})
    http = MCPClient({"fixture": {"url": http_url}})
    n = 2 if quick else 6
    limit = pairs.Limit.at_most(15e-3)
    return [
        pairs.Case("MCP SSE: fresh-session get_tools vs SDK calls (CPU)", cpu_runner(lambda: sse.get_tools("fixture")),
                   cpu_runner(lambda: plain_sse_tools(sse_url)), n, limit, "ms", clock="cpu",
                   check=same_tools(lambda: sse.get_tools("fixture"), lambda: plain_sse_tools(sse_url))),
        pairs.Case("MCP streamable HTTP: fresh-session get_tools vs SDK calls (CPU)",
                   cpu_runner(lambda: http.get_tools("fixture")), cpu_runner(lambda: plain_http_tools(http_url)), n,
                   limit, "ms", clock="cpu",
                   check=same_tools(lambda: http.get_tools("fixture"), lambda: plain_http_tools(http_url))),
    ]


if __name__ == "__main__":
    pairs.main(cases, __doc__)
