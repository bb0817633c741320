"""Self-check of the E2B emulator through the real code-interpreter SDK."""

from __future__ import annotations

import asyncio

import httpx
import pytest
import pytest_asyncio
from e2b import CommandExitException
from e2b.exceptions import (
    AuthenticationException,
    FileNotFoundException,
    RateLimitException,
    SandboxException,
    TimeoutException,
)
from e2b.sandbox.filesystem.filesystem import WriteEntry
from e2b_code_interpreter import AsyncSandbox

from .emulator import API_KEY, E2BEmulator


@pytest_asyncio.fixture
async def sandbox(e2b_sandbox_emulator):
    return await AsyncSandbox.create(api_key=API_KEY)


async def test_lifecycle(e2b_sandbox_emulator):
    emulator = e2b_sandbox_emulator
    sandbox = await AsyncSandbox.create(template="tpl", timeout=600, metadata={"owner": "t"},
                                        envs={"LEVEL": "3"}, api_key=API_KEY)
    assert sandbox.sandbox_id == "sbx-1"
    (body,) = emulator.create_bodies
    assert (body["templateID"], body["timeout"], body["metadata"], body["envVars"]) == (
        "tpl", 600, {"owner": "t"}, {"LEVEL": "3"})
    assert emulator.requests_of("create")[0].headers["x-api-key"] == API_KEY
    assert await sandbox.is_running()
    info = await sandbox.get_info()
    assert (info.sandbox_id, info.template_id, info.metadata) == ("sbx-1", "tpl", {"owner": "t"})

    await sandbox.set_timeout(30)
    assert emulator.sandboxes["sbx-1"].timeouts == [30]

    execution = await sandbox.run_code("import os; print(os.environ['LEVEL'])")
    assert execution.logs.stdout == ["3\n"]
    assert [p.kind for p in emulator.live_processes()] == ["kernel"]

    assert await sandbox.kill() is True
    assert emulator.killed == ["sbx-1"]
    assert emulator.live_sandboxes() == [] and emulator.live_processes() == []
    assert not await sandbox.is_running()
    assert await sandbox.kill() is False
    assert emulator.counts["kill"] == 2


async def test_code_keeps_state_and_streams_its_output(sandbox):
    seen = []
    first = await sandbox.run_code("x = 41\nprint('a')\nprint('b', end='')\nx + 1",
                                   on_stdout=lambda m: seen.append(("out", m.line)),
                                   on_stderr=lambda m: seen.append(("err", m.line)))
    assert (first.logs.stdout, first.logs.stderr, first.error) == (["a\n", "b"], [], None)
    assert [r.text for r in first.results] == ["42"]
    assert seen == [("out", "a\n"), ("out", "b")]

    second = await sandbox.run_code("import os, sys\nprint(x, os.environ['RUN'], file=sys.stderr)\nx / 0",
                                    envs={"RUN": "r"}, on_stderr=lambda m: seen.append(("err", m.line)))
    assert (second.logs.stdout, second.logs.stderr, second.results) == ([], ["41 r\n"], [])
    assert (second.error.name, second.error.value) == ("ZeroDivisionError", "division by zero")
    assert second.error.traceback.endswith("ZeroDivisionError: division by zero\n")
    assert 'line 3, in <module>' in second.error.traceback
    assert seen[-1] == ("err", "41 r\n")


async def test_commands(sandbox):
    done = await sandbox.commands.run("echo out; echo err >&2; pwd; echo $EXTRA", envs={"EXTRA": "e"})
    assert done.stdout.splitlines()[0::2] == ["out", "e"]
    assert done.stdout.splitlines()[1].endswith("/sbx-1/home/user")
    assert (done.stderr, done.exit_code) == ("err\n", 0)

    with pytest.raises(CommandExitException) as info:
        await sandbox.commands.run("echo partial; echo broken >&2; exit 3")
    assert (info.value.stdout, info.value.stderr, info.value.exit_code, info.value.error) == (
        "partial\n", "broken\n", 3, "exit status 3")

    with pytest.raises(TimeoutException):
        await sandbox.commands.run("sleep 30", timeout=0.5)

    background = await sandbox.commands.run("sleep 30", background=True)
    assert await background.kill() is True
    with pytest.raises(CommandExitException) as info:
        await background.wait()
    assert (info.value.exit_code, info.value.error) == (-9, "signal: kill")
    assert await sandbox.commands.kill(background.pid) is False


async def test_files_move_both_ways(sandbox, e2b_sandbox_emulator):
    data = bytes(range(256))
    written = await sandbox.files.write_files([WriteEntry(path="/files/raw.bin", data=data),
                                               WriteEntry(path="/files/note.txt", data="hi")])
    assert [(w.name, w.path) for w in written] == [("raw.bin", "/files/raw.bin"), ("note.txt", "/files/note.txt")]
    assert e2b_sandbox_emulator.sandboxes["sbx-1"].writes == [["/files/raw.bin", "/files/note.txt"]]
    assert await sandbox.files.read("/files/raw.bin", format="bytes") == data

    # Code sees the same file system, under the sandbox's own paths.
    await sandbox.run_code("open('/home/user/out.txt', 'w').write(open('/files/note.txt').read() * 2)")
    async with httpx.AsyncClient() as client:
        response = await client.get(sandbox.download_url("/home/user/out.txt"))
        missing = await client.get(sandbox.download_url("/home/user/none.txt"))
        forged = await client.get(sandbox.download_url("/home/user/out.txt").replace("signature=v1_", "signature=v1_x"))
    assert (response.status_code, response.content) == (200, b"hihi")
    assert (missing.status_code, forged.status_code) == (404, 401)
    with pytest.raises(FileNotFoundException):
        await sandbox.files.read("/home/user/none.txt")


async def test_a_long_line_is_one_message(sandbox):
    execution = await sandbox.run_code("print('x' * 300000)")
    assert execution.logs.stdout == ["x" * 300000 + "\n"]


async def test_debug_mode_needs_no_control_plane(e2b_sandbox_emulator):
    sandbox = await AsyncSandbox.create(api_key=API_KEY, debug=True)
    await sandbox.files.write_files([WriteEntry(path="/files/d", data=b"d")])
    assert [r.text for r in (await sandbox.run_code("open('/files/d').read()")).results] == ["'d'"]
    async with httpx.AsyncClient() as client:
        assert (await client.get(sandbox.download_url("/files/d"))).content == b"d"
    assert (e2b_sandbox_emulator.counts["create"], e2b_sandbox_emulator.live_sandboxes()) == (0, ["debug_sandbox_id"])


async def test_a_wrong_key_is_rejected(e2b_sandbox_emulator):
    with pytest.raises(AuthenticationException):
        await AsyncSandbox.create(api_key="e2b_" + "0" * 32)
    assert e2b_sandbox_emulator.live_sandboxes() == []


async def _create():
    return await AsyncSandbox.create(api_key=API_KEY)


async def _run(sandbox):
    return await sandbox.run_code("print(1)\nprint(2)\nprint(3)")


async def _kill(sandbox):
    return await sandbox.kill()


async def _read(sandbox):
    return await sandbox.files.read("/files/x")


async def _command(sandbox):
    return await sandbox.commands.run("true")


async def _write(sandbox):
    return await sandbox.files.write_files([WriteEntry(path="/files/y", data=b"y")])


async def _set_timeout(sandbox):
    return await sandbox.set_timeout(60)


@pytest.mark.parametrize(("switch", "call", "raised", "text"), [
    (("create", 429), _create, RateLimitException, "429: Rate limit exceeded"),
    (("create", 401), _create, AuthenticationException, "401: Unauthorized"),
    (("create", 500), _create, SandboxException, "500: "),
    (("execute", 502), _run, TimeoutException, "likely due to sandbox timeout"),
    (("execute", 500), _run, SandboxException, "500 Internal Server Error"),
    (("kill", 500), _kill, SandboxException, "500: "),
    (("read", 500), _read, SandboxException, "500: "),
    (("write", 500), _write, SandboxException, "500: "),
    (("set_timeout", 500), _set_timeout, SandboxException, "500: "),
    (("command", 500), _command, SandboxException, "INTERNAL"),
    (("command", 401), _command, AuthenticationException, ""),
])
async def test_failure_statuses_reach_the_sdk(sandbox, e2b_sandbox_emulator, switch, call, raised, text):
    await sandbox.files.write_files([WriteEntry(path="/files/x", data=b"x")])
    e2b_sandbox_emulator.fail(*switch, message="scripted", times=1)
    before = e2b_sandbox_emulator.counts[switch[0]]
    with pytest.raises(raised) as info:
        await (call() if call is _create else call(sandbox))
    assert text in str(info.value) and "scripted" in str(info.value)
    if raised is SandboxException:
        assert not isinstance(info.value, TimeoutException)
    assert e2b_sandbox_emulator.counts[switch[0]] == before + 1
    # The fault was used up: the same call now succeeds.
    await (call() if call is _create else call(sandbox))


async def test_sdk_retries_a_rate_limit_only_when_the_answer_allows_it(e2b_sandbox_emulator):
    e2b_sandbox_emulator.fail("create", 429, times=1, sdk_retry=True)
    sandbox = await AsyncSandbox.create(api_key=API_KEY)
    assert sandbox.sandbox_id == "sbx-1"
    assert e2b_sandbox_emulator.counts["create"] == 2


@pytest.mark.parametrize(("kill_sandbox", "raised"), [
    (False, httpx.RemoteProtocolError),
    (True, TimeoutException),
])
async def test_a_dropped_execute_stream(sandbox, e2b_sandbox_emulator, kill_sandbox, raised):
    await sandbox.run_code("state = 'kept'")
    lines = []
    e2b_sandbox_emulator.drop_execute_after(2, kill_sandbox=kill_sandbox)
    with pytest.raises(raised) as info:
        await sandbox.run_code("print(1)\nprint(2)\nprint(3)", on_stdout=lambda m: lines.append(m.line))
    assert lines == ["1\n", "2\n"]
    if kill_sandbox:
        assert "sandbox was killed" in str(info.value)
        assert e2b_sandbox_emulator.live_sandboxes() == [] and e2b_sandbox_emulator.live_processes() == []
    else:
        after = await sandbox.run_code("state")
        assert ([r.text for r in after.results], after.logs.stdout) == (["'kept'"], [])


async def test_a_run_past_its_deadline_is_interrupted(sandbox, e2b_sandbox_emulator):
    await sandbox.run_code("n = 1")
    lines = []
    with pytest.raises(TimeoutException, match="Execution timed out"):
        await sandbox.run_code("print('started')\nimport time\ntime.sleep(60)\nn = 2", timeout=2,
                               on_stdout=lambda m: lines.append(m.line))
    assert lines == ["started\n"]
    after = await sandbox.run_code("n")
    assert ([r.text for r in after.results], after.error) == (["1"], None)


async def test_a_held_create_that_the_client_gives_up_starts_nothing(e2b_sandbox_emulator):
    e2b_sandbox_emulator.delay("create")
    creating = asyncio.ensure_future(AsyncSandbox.create(api_key=API_KEY))
    assert await e2b_sandbox_emulator.held()
    creating.cancel()
    with pytest.raises(asyncio.CancelledError):
        await creating
    assert await e2b_sandbox_emulator.settled()
    assert e2b_sandbox_emulator.abandoned == ["create"]
    assert e2b_sandbox_emulator.live_sandboxes() == [] and e2b_sandbox_emulator.sandboxes == {}


async def test_a_held_create_goes_on_when_released(e2b_sandbox_emulator):
    e2b_sandbox_emulator.delay("create", times=1)
    creating = asyncio.ensure_future(AsyncSandbox.create(api_key=API_KEY))
    assert await e2b_sandbox_emulator.held()
    assert not creating.done()
    e2b_sandbox_emulator.release()
    assert (await creating).sandbox_id == "sbx-1"


async def test_holds_are_bounded(e2b_sandbox_emulator):
    e2b_sandbox_emulator.hold_limit = 0.2
    e2b_sandbox_emulator.delay("create")
    with pytest.raises(httpx.TransportError):
        await AsyncSandbox.create(api_key=API_KEY)
    assert e2b_sandbox_emulator.sandboxes == {}


async def test_a_hanging_kill_leaves_the_sandbox_alive(sandbox, e2b_sandbox_emulator):
    e2b_sandbox_emulator.delay("kill", times=1)
    killing = asyncio.ensure_future(sandbox.kill())
    assert await e2b_sandbox_emulator.held()
    killing.cancel()
    with pytest.raises(asyncio.CancelledError):
        await killing
    assert await e2b_sandbox_emulator.settled()
    assert e2b_sandbox_emulator.abandoned == ["kill"]
    assert e2b_sandbox_emulator.live_sandboxes() == ["sbx-1"]
    assert await sandbox.kill() is True


async def test_slow_and_missing_signed_urls(sandbox, e2b_sandbox_emulator):
    await sandbox.files.write_files([WriteEntry(path="/files/a", data=b"a")])
    url = sandbox.download_url("/files/a")
    e2b_sandbox_emulator.delay("download", 30, times=1)
    async with httpx.AsyncClient(timeout=0.5) as client:
        with pytest.raises(httpx.ReadTimeout):
            await client.get(url)
        e2b_sandbox_emulator.fail("download", 404, times=1)
        assert (await client.get(url)).status_code == 404
        assert (await client.get(url)).content == b"a"
    # The SDK's own read is a different operation.
    assert await sandbox.files.read("/files/a", format="bytes") == b"a"
    assert e2b_sandbox_emulator.counts["download"] == 3


async def test_a_slow_execute_answer_times_out(sandbox, e2b_sandbox_emulator):
    e2b_sandbox_emulator.delay("execute", 30, times=1)
    with pytest.raises(TimeoutException):
        await sandbox.run_code("ran = True", timeout=0.5)
    assert await e2b_sandbox_emulator.settled()
    assert e2b_sandbox_emulator.abandoned == ["execute"]
    after = await sandbox.run_code("'ran' in globals()")
    assert [r.text for r in after.results] == ["False"]


async def test_a_write_can_confirm_fewer_files(sandbox, e2b_sandbox_emulator):
    e2b_sandbox_emulator.write_confirm_limit = 1
    written = await sandbox.files.write_files([WriteEntry(path="/files/1", data=b"1"),
                                               WriteEntry(path="/files/2", data=b"2")])
    assert [w.path for w in written] == ["/files/1"]
    assert await sandbox.files.read("/files/2") == "2"


async def test_an_expired_sandbox_is_gone(sandbox, e2b_sandbox_emulator):
    await sandbox.run_code("1")
    e2b_sandbox_emulator.expire("sbx-1")
    assert e2b_sandbox_emulator.live_processes() == []
    with pytest.raises(TimeoutException, match="was not found"):
        await sandbox.run_code("1")
    assert not await sandbox.is_running()
    assert await sandbox.kill() is False


async def test_a_process_starting_as_its_sandbox_ends_goes_down_with_it(sandbox, e2b_sandbox_emulator):
    # A command accepted just before the kill is still being started when
    # the sandbox ends: it does not outlive the sandbox.
    record = e2b_sandbox_emulator.sandboxes["sbx-1"]
    record.alive = False
    started = e2b_sandbox_emulator._call(e2b_sandbox_emulator._spawn(
        "command", record, ["sleep", "60"], {"PATH": "/usr/bin:/bin"}, record.root))
    assert started.returncode is not None
    assert e2b_sandbox_emulator.live_processes() == []


async def test_stopping_the_emulator_ends_every_process(monkeypatch):
    emulator = E2BEmulator().start()
    monkeypatch.setenv("E2B_API_URL", emulator.url)
    monkeypatch.setenv("E2B_SANDBOX_URL", emulator.url)
    try:
        sandbox = await AsyncSandbox.create(api_key=API_KEY)
        await sandbox.run_code("1")
        command = await sandbox.commands.run("sleep 60", background=True, timeout=0)
        assert [p.kind for p in emulator.live_processes()] == ["kernel", "command"]
    finally:
        await asyncio.to_thread(emulator.stop)
    assert [p.alive for p in emulator.processes] == [False, False]
    with pytest.raises((SandboxException, httpx.TransportError)):
        await command.wait()

