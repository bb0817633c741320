"""Shared helpers of the MCP client tests."""

from __future__ import annotations

import json
import os

from mcp_servers.fixtures import stdio_config

from vorn_tools.mcp.client.session import create_session


def child_pids() -> set[int]:
    """Processes whose parent is this test process (zombies included)."""
    me = os.getpid()
    children = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == me:
            children.add(int(entry))
    return children


def process_gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


async def call(config: dict, tool: str, arguments: dict | None = None):
    """Call one tool over a session of `create_session`; returns the SDK's result."""
    async with create_session(config) as session:
        await session.initialize()
        return await session.call_tool(tool, arguments or {})


def text_of(result) -> str:
    (item,) = result.content
    return item.text


async def received_headers(config: dict) -> dict | None:
    """The HTTP headers the fixture server received for a tool call (None over stdio)."""
    return json.loads(text_of(await call(config, "headers")))


def transport_seen(headers: dict | None) -> str:
    """Which transport carried a call, judged by what the server received."""
    if headers is None:
        return "stdio"
    return "streamable_http" if "mcp-session-id" in headers else "sse"


def stdio(**options) -> dict:
    """A stdio configuration of the fixture server without a `transport` entry."""
    config = stdio_config(**options)
    del config["transport"]
    return config
