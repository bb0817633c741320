"""Start-up of the server process, the MCP handshake, the deprecation and
termination of the Pydantic executor sandbox."""

from __future__ import annotations

import asyncio
import math
import os
import signal
import stat
import subprocess
import sys
import warnings

import pytest

from vorn_tools.code_interpreter.code_sandbox.constants import Language
from vorn_tools.code_interpreter.errors import SandboxStartError, Stage

from vorn_tools.code_interpreter.code_sandbox.models import ExecutionStatus

from .conftest import SERVER, seen_while_pending

ERROR = ExecutionStatus.ERROR

INITIALIZE = (
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",'
    '"capabilities":{"tools":{}},"clientInfo":{"name":"pydantic-code-executor","version":"1.0.0"}}}'
)
INITIALIZED = '{"jsonrpc": "2.0", "method": "notifications/initialized", "params": {}}'
CANCELLED = '{"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {}}'
DEPRECATION = (
    "PydanticExecutorSandbox is deprecated: its upstream engine 'jsr:@pydantic/mcp-run-python' was archived "
    "read-only on 2026-01-30. Use E2BSandbox, OpenSandbox, or BedrockAgentCoreSandbox instead. See "
)
DENO_ARGS = ["run", "-N", "-R=node_modules", "-W=node_modules", "--node-modules-dir=auto",
             "jsr:@pydantic/mcp-run-python", "stdio"]


@pytest.fixture
def fake_deno(tmp_path):
    """A directory holding an executable named deno that records its arguments
    and then runs the stand-in."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    argv = tmp_path / "deno-argv.txt"
    script = bin_dir / "deno"
    script.write_text(
        f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{argv}'\nexec '{sys.executable}' '{SERVER}'\n", encoding="utf-8"
    )
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    return bin_dir, argv


async def test_handshake_sends_exactly_initialize_then_initialized(make_sandbox):
    sandbox, wire = make_sandbox()
    assert (sandbox.initialized, sandbox.request_id, sandbox.mcp_server_path) == (True, 1, sys.executable)
    assert sandbox.mcp_process.poll() is None

    # The stand-in handles lines in order: once the call is answered, it has
    # seen everything written before it.
    result = await sandbox.execute_code("print(1)")
    assert wire.lines()[:2] == [INITIALIZE, INITIALIZED] and len(wire.lines()) == 3
    sent = wire.messages()[2]
    assert (sent["id"], sent["method"], sent["params"]) == (
        2, "tools/call", {"name": "run_python_code", "arguments": {"python_code": "print(1)"}}
    )
    assert wire.lines()[2].startswith('{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":')
    assert result.stdout == "1" and sandbox.request_id == 2


async def test_default_command_is_deno_with_the_server_arguments(pmod, fake_deno):
    bin_dir, argv = fake_deno
    with pytest.warns(DeprecationWarning):
        sandbox = pmod.PydanticExecutorSandbox(mcp_server_path="", env={"PATH": str(bin_dir)})
    try:
        assert sandbox.mcp_server_path == "deno"
        assert sandbox.mcp_args == DENO_ARGS
        assert argv.read_text(encoding="utf-8").splitlines() == DENO_ARGS
        assert sandbox.initialized
    finally:
        await sandbox.terminate()


def test_deprecation_warning_names_the_caller_on_every_call(pmod, fake_deno):
    bin_dir, argv = fake_deno
    for _ in range(2):
        with pytest.warns(DeprecationWarning) as caught, pytest.raises(ValueError):
            pmod.PydanticExecutorSandbox(mcp_server_path=str(bin_dir / "deno"), language="javascript")
        [warning] = [w for w in caught if w.category is DeprecationWarning]
        assert str(warning.message).startswith(DEPRECATION) and str(warning.message).endswith(".")
        assert warning.filename == __file__


@pytest.mark.parametrize("language", ["python", "PYTHON", "Python", Language.PYTHON])
async def test_python_in_any_case_is_accepted(make_sandbox, language):
    sandbox, wire = make_sandbox(language=language)
    assert sandbox.language is language
    result = await sandbox.execute_code("'ok'")
    assert result.stdout == "ok"


@pytest.mark.parametrize("language", ["javascript", "python3", ""])
def test_other_languages_are_refused_before_anything_starts(pmod, fake_deno, language):
    bin_dir, argv = fake_deno
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(ValueError, match="^PydanticCodeExecutor only supports Python language$"):
            pmod.PydanticExecutorSandbox(mcp_server_path=str(bin_dir / "deno"), language=language)
    assert not argv.exists()


@pytest.mark.parametrize(
    "flags, kwargs, message, cause",
    [
        ((), {"mcp_server_path": "/nonexistent/run-python"}, "Failed to initialize MCP server: [Errno 2]", FileNotFoundError),
        (("--rpc-error", "initialize"), {},
         "Failed to initialize MCP server: MCP initialization error: {'code': -32603, 'message': 'boom'}", RuntimeError),
        (("--exit-on", "initialize"), {}, "Failed to initialize MCP server: No response from MCP server", RuntimeError),
        (("--slow-init", "30"), {}, "Failed to initialize MCP server: No response from MCP server within 0.5 seconds",
         TimeoutError),
        ((), {"stdin": None}, "Failed to initialize MCP server: ", TypeError),
    ],
    ids=["missing-executable", "error-answer", "closed-output", "silent-server", "repeated-option"],
)
def test_start_failures(pmod, server_args, monkeypatch, flags, kwargs, message, cause):
    server_args(*flags)
    monkeypatch.setattr(pmod, "_MCP_INIT_TIMEOUT", 0.5)
    kwargs.setdefault("mcp_server_path", sys.executable)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(SandboxStartError) as info:
            pmod.PydanticExecutorSandbox(**kwargs)
    assert str(info.value).startswith(message)
    assert info.value.stage is Stage.PROCESS_START
    assert isinstance(info.value.__cause__, cause)


@pytest.mark.parametrize("flags", [("--rpc-error", "initialize"), ("--exit-on", "initialize")],
                         ids=["error-answer", "closed-output"])
def test_failed_start_reaps_the_server(pmod, server_args, tmp_path, flags):
    pid_file = tmp_path / "server.pid"
    server_args("--pid-file", str(pid_file), *flags)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(SandboxStartError):
            pmod.PydanticExecutorSandbox(mcp_server_path=sys.executable)
    # Waited for already: no child of that id is left, not even a zombie.
    with pytest.raises(ChildProcessError):
        os.waitid(os.P_PID, int(pid_file.read_text()), os.WEXITED | os.WNOWAIT)


HOST = """
import asyncio, sys, warnings
warnings.simplefilter("ignore", DeprecationWarning)
from vorn_tools.code_interpreter.code_sandbox import pydantic_executor_sandbox as pmod
server, pid_file, case = sys.argv[1:4]
if case == "failed-start":
    pmod._MCP_SERVER_ARGS = (server, "--pid-file", pid_file, "--rpc-error", "initialize")
    try:
        pmod.PydanticExecutorSandbox(mcp_server_path=sys.executable)
    except pmod.SandboxStartError:
        print("start failed")
else:
    pmod._MCP_SERVER_ARGS = (server, "--pid-file", pid_file)
    sandbox = pmod.PydanticExecutorSandbox(mcp_server_path=sys.executable)
    print(asyncio.run(sandbox.execute_code("print('ran')")).stdout)
"""


@pytest.mark.parametrize("case, printed", [("failed-start", "start failed"), ("never-terminated", "ran")])
def test_host_process_exits_cleanly(tmp_path, case, printed):
    pid_file = tmp_path / "server.pid"
    host = subprocess.run(
        [sys.executable, "-X", "dev", "-W", "error::ResourceWarning", "-c", HOST, str(SERVER), str(pid_file), case],
        capture_output=True, text=True, timeout=120,
    )
    assert (host.returncode, host.stdout, host.stderr) == (0, printed + "\n", "")
    # The host stopped and reaped its server before it ended.
    with pytest.raises(ProcessLookupError):
        os.kill(int(pid_file.read_text()), 0)


async def test_terminate_stops_the_server_once(make_sandbox):
    sandbox, wire = make_sandbox()
    process = sandbox.mcp_process
    await sandbox.terminate()
    assert wire.lines()[2:] == [CANCELLED], wire.lines()
    assert process.poll() is not None
    assert (sandbox.mcp_process, sandbox.initialized) == (None, False)

    await sandbox.terminate()
    assert len(wire.lines()) == 3 and sandbox.initialized is False
    with pytest.raises(RuntimeError, match="^Executor is not initialized$"):
        await sandbox.execute_code("print(1)")


@pytest.mark.parametrize("timeout", [0, -1, math.inf, math.nan])
async def test_terminate_refuses_a_timeout_that_is_not_positive_and_finite(make_sandbox, timeout):
    sandbox, wire = make_sandbox()
    process = sandbox.mcp_process
    with pytest.raises(ValueError, match="^`timeout` must be positive and finite$"):
        await sandbox.terminate(timeout=timeout)
    assert sandbox.mcp_process is process and sandbox.initialized and process.poll() is None
    assert (await sandbox.execute_code("1")).stdout == "1"
    assert [m.get("method") for m in wire.messages()] == ["initialize", "notifications/initialized", "tools/call"]


async def test_terminate_kills_a_server_that_ignores_the_signal(make_sandbox):
    sandbox, wire = make_sandbox("--ignore-sigterm")
    process = sandbox.mcp_process
    await sandbox.terminate(timeout=0.5)
    assert process.returncode == -signal.SIGKILL
    assert sandbox.mcp_process is None


async def test_other_tasks_run_while_terminate_waits_for_the_exit(make_sandbox):
    sandbox, wire = make_sandbox("--ignore-sigterm")
    process = sandbox.mcp_process
    stopping = asyncio.create_task(sandbox.terminate(timeout=60))

    def server_told_to_stop():
        if CANCELLED in wire.lines():
            process.kill()
            return True
        return False

    was_seen = await seen_while_pending(stopping, server_told_to_stop)
    await stopping
    assert was_seen
    assert process.returncode == -signal.SIGKILL and sandbox.mcp_process is None


async def test_terminate_during_a_call_ends_that_call(make_sandbox):
    sandbox, wire = make_sandbox("--slow", "30")
    call = asyncio.create_task(sandbox.execute_code("print(1)"))
    assert await seen_while_pending(call, lambda: sandbox.request_id == 2)
    await sandbox.terminate()
    result = await call
    assert (result.status, result.error) == (ERROR, "No response from MCP server")
    assert sandbox.mcp_process is None and not sandbox.initialized


async def test_terminate_after_the_server_died_warns_and_reaps(make_sandbox, log_records):
    sandbox, wire = make_sandbox()
    process = sandbox.mcp_process
    os.kill(process.pid, signal.SIGKILL)
    os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)  # dead, not yet reaped
    await sandbox.terminate()
    [warning] = log_records.lines()
    assert warning.startswith("Error during MCP shutdown: ")
    assert (sandbox.mcp_process, sandbox.initialized) == (None, False)


@pytest.mark.parametrize("sandbox_timeout", [None, 1, 10**6])
async def test_sandbox_timeout_has_no_effect(make_sandbox, sandbox_timeout):
    sandbox, wire = make_sandbox(sandbox_timeout=sandbox_timeout)
    assert not hasattr(sandbox, "sandbox_timeout") and sandbox.initialized
