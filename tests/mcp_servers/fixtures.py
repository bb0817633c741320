"""pytest fixtures that run ``fixture_server.py`` as real subprocesses.

Use from a conftest with ``from <package>.mcp_servers.fixtures import *`` (or
import the fixtures you need). HTTP servers listen on 127.0.0.1 only, on a
port the operating system picks; the server reports it on standard output once
it accepts connections, so there is no race for a "free" port.

Fixtures (all session-scoped, all synchronous):

- ``mcp_server_pool``: a ``ServerPool``; ``pool.start(transport, ...)`` starts one
  more server, stopped at the end of the session.
- ``mcp_sse_server`` / ``mcp_http_server``: the default server over SSE and over
  streamable HTTP (a ``RunningServer``; ``.url`` is the endpoint).
- ``mcp_sse_url`` / ``mcp_http_url``: just those URLs.
- ``mcp_stdio_command``: the command line of the default server over stdio.
- ``mcp_ordered_http_servers``: three streamable HTTP servers named "alpha",
  "beta" and "gamma" whose listings are delayed so that they answer in reverse
  order (gamma first, alpha last).
- ``mcp_second_sse_server``: an SSE server named "beta" with a short listing delay.
- ``mcp_fault_server``: ``fault_server.py`` over HTTP (a ``FaultServer``;
  ``.url(fault, transport)`` and ``.config(fault, transport)`` name an endpoint
  whose tool calls meet that fault).

Helpers: ``stdio_command()``, ``stdio_config()``, ``start_http_server()``,
``fault_stdio_config()``, ``start_fault_server()``, ``stop_server()``.
"""

from __future__ import annotations

import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from .fault_server import http_path

SERVER_SCRIPT = Path(__file__).resolve().with_name("fixture_server.py")
FAULT_SCRIPT = Path(__file__).resolve().with_name("fault_server.py")
HOST = "127.0.0.1"
ENDPOINTS = {"sse": "/sse", "streamable-http": "/mcp"}

# Listing delays of mcp_ordered_http_servers: the first server answers last.
ORDERED_SERVERS = (("alpha", 1.2), ("beta", 0.6), ("gamma", 0.0))


def server_args(
    *,
    name: str | None = None,
    delay_list: float | None = None,
    page_size: int | None = None,
    empty: bool = False,
    fail_list: bool = False,
) -> list[str]:
    """Command-line options of fixture_server.py for these settings."""
    args: list[str] = []
    if name is not None:
        args += ["--name", name]
    if delay_list:
        args += ["--delay-list", str(delay_list)]
    if page_size is not None:
        args += ["--page-size", str(page_size)]
    if empty:
        args.append("--empty")
    if fail_list:
        args.append("--fail-list")
    return args


def stdio_command(*extra: str, **options) -> list[str]:
    """Full command line (interpreter first) that serves the fixture server over stdio."""
    return [sys.executable, str(SERVER_SCRIPT), "stdio", *server_args(**options), *extra]


def stdio_config(*extra: str, **options) -> dict:
    """A stdio server configuration mapping (``command`` and ``args``) for the fixture server."""
    command = stdio_command(*extra, **options)
    return {"transport": "stdio", "command": command[0], "args": command[1:]}


@dataclass
class RunningServer:
    transport: str
    port: int
    name: str | None
    process: subprocess.Popen
    stderr_path: str
    args: list[str] = field(default_factory=list)

    @property
    def url(self) -> str:
        return f"http://{HOST}:{self.port}{ENDPOINTS[self.transport]}"

    def stderr_text(self) -> str:
        try:
            return Path(self.stderr_path).read_text(errors="replace")
        except OSError:
            return ""


def _read_ready_line(process: subprocess.Popen, timeout: float) -> bytes | None:
    lines: queue.Queue[bytes] = queue.Queue()
    reader = threading.Thread(target=lambda: lines.put(process.stdout.readline()), daemon=True)
    reader.start()
    try:
        return lines.get(timeout=timeout)
    except queue.Empty:
        return None


def _kill(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)
    if process.stdout is not None:
        process.stdout.close()


def _spawn_http(command: list[str], label: str, startup_timeout: float, env: dict[str, str] | None):
    """Start a server process that reports ``READY <port>``; returns (process, port, stderr path)."""
    fd, stderr_path = tempfile.mkstemp(prefix="mcp-fixture-", suffix=".log")
    with os.fdopen(fd, "wb") as stderr:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr, env=env)
    line = _read_ready_line(process, startup_timeout)
    problem = None
    if line is None:
        problem = f"did not report readiness within {startup_timeout} s"
    elif not line.startswith(b"READY "):
        problem = f"exited with code {process.wait(timeout=10)}" if not line else f"printed {line!r}"
    if problem is None:
        bound = int(line.split()[1])
        try:  # readiness is reported once the server accepts; check it once more
            socket.create_connection((HOST, bound), timeout=5).close()
        except OSError as exc:
            problem = f"reported port {bound} but refused a connection: {exc}"
    if problem is not None:
        _kill(process)
        text = Path(stderr_path).read_text(errors="replace")
        os.unlink(stderr_path)
        raise RuntimeError(f"{label} {problem}; stderr:\n{text}")
    return process, bound, stderr_path


def start_http_server(
    transport: str,
    *extra: str,
    port: int = 0,
    startup_timeout: float = 30.0,
    env: dict[str, str] | None = None,
    **options,
) -> RunningServer:
    """Start fixture_server.py over ``sse`` or ``streamable-http`` and wait until it accepts connections."""
    if transport not in ENDPOINTS:
        raise ValueError(f"not an HTTP transport: {transport!r}")
    args = [*server_args(**options), *extra]
    process, bound, stderr_path = _spawn_http(
        [sys.executable, str(SERVER_SCRIPT), transport, "--port", str(port), *args],
        f"fixture MCP server ({transport} {' '.join(args)})",
        startup_timeout,
        env,
    )
    return RunningServer(transport, bound, options.get("name"), process, stderr_path, args)


@dataclass
class FaultServer:
    """A running ``fault_server.py http``: one process for every fault and both HTTP transports."""

    port: int
    process: subprocess.Popen
    stderr_path: str

    def url(self, fault: str, transport: str, at: str = "tools/call") -> str:
        """Endpoint of ``transport`` ("sse" or "streamable_http") whose requests of method ``at`` meet ``fault``."""
        return f"http://{HOST}:{self.port}{http_path(fault, 'sse' if transport == 'sse' else 'mcp', at)}"

    def config(self, fault: str, transport: str, at: str = "tools/call", **entries) -> dict:
        """A server configuration of that endpoint (``transport`` "sse" or "streamable_http")."""
        return {"transport": transport, "url": self.url(fault, transport, at), **entries}


def start_fault_server(*, lifetime: float = 1800.0, startup_timeout: float = 30.0) -> FaultServer:
    """Start ``fault_server.py http`` and wait until it accepts connections; it ends by itself after ``lifetime``."""
    process, bound, stderr_path = _spawn_http(
        [sys.executable, str(FAULT_SCRIPT), "http", "--lifetime", str(lifetime)],
        "fault MCP server",
        startup_timeout,
        None,
    )
    return FaultServer(bound, process, stderr_path)


def fault_stdio_config(fault: str, at: str = "tools/call", *, lifetime: float = 60.0, **entries) -> dict:
    """A stdio configuration of ``fault_server.py`` whose requests of method ``at`` meet ``fault``."""
    args = [str(FAULT_SCRIPT), "stdio", fault, "--at", at, "--lifetime", str(lifetime)]
    return {"transport": "stdio", "command": sys.executable, "args": args, **entries}


def stop_server(server: RunningServer | FaultServer) -> None:
    _kill(server.process)
    try:
        os.unlink(server.stderr_path)
    except OSError:
        pass


class ServerPool:
    """Starts servers on demand and stops all of them in ``close()``."""

    def __init__(self) -> None:
        self.servers: list[RunningServer] = []

    def start(self, transport: str, *extra: str, **options) -> RunningServer:
        server = start_http_server(transport, *extra, **options)
        self.servers.append(server)
        return server

    def start_faults(self) -> FaultServer:
        server = start_fault_server()
        self.servers.append(server)
        return server

    def close(self) -> None:
        while self.servers:
            stop_server(self.servers.pop())


@pytest.fixture(scope="session")
def mcp_server_pool():
    pool = ServerPool()
    try:
        yield pool
    finally:
        pool.close()


@pytest.fixture(scope="session")
def mcp_sse_server(mcp_server_pool) -> RunningServer:
    return mcp_server_pool.start("sse")


@pytest.fixture(scope="session")
def mcp_http_server(mcp_server_pool) -> RunningServer:
    return mcp_server_pool.start("streamable-http")


@pytest.fixture(scope="session")
def mcp_fault_server(mcp_server_pool) -> FaultServer:
    return mcp_server_pool.start_faults()


@pytest.fixture(scope="session")
def mcp_sse_url(mcp_sse_server) -> str:
    return mcp_sse_server.url


@pytest.fixture(scope="session")
def mcp_http_url(mcp_http_server) -> str:
    return mcp_http_server.url


@pytest.fixture(scope="session")
def mcp_stdio_command() -> list[str]:
    return stdio_command()


@pytest.fixture(scope="session")
def mcp_ordered_http_servers(mcp_server_pool) -> list[RunningServer]:
    return [
        mcp_server_pool.start("streamable-http", name=name, delay_list=delay) for name, delay in ORDERED_SERVERS
    ]


@pytest.fixture(scope="session")
def mcp_second_sse_server(mcp_server_pool) -> RunningServer:
    return mcp_server_pool.start("sse", name="beta", delay_list=0.2)
