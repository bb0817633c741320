"""Code and command runs on an E2B sandbox through the real SDK and the
loopback emulator: state kept between runs, streamed output, and every row of
the outcome tables that a wire exchange produces."""

from __future__ import annotations

import asyncio
import types

import httpx
import pytest
from e2b import TimeoutException
from vorn_inference.schema import Attachment

from tests.e2b_emulator.emulator import unused_loopback_url
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionStatus



def execute_bodies(emulator):
    return [r.body for r in emulator.requests_of("execute")]


async def test_runs_keep_state_and_stream_what_was_printed(sandbox, e2b_sandbox_emulator):
    out, err = [], []
    first = await sandbox.execute_code(
        "import sys\nx = 41\nprint('a')\nprint('b')\nprint('w1', file=sys.stderr)\nprint('', end='')\n"
        "print('w2', file=sys.stderr)",
        on_stdout=out.append, on_stderr=err.append,
    )
    # The chunks arrive with their own line ends: the result holds exactly what was printed.
    assert (first.status, first.stdout, first.stderr, first.error, first.exit_code) == (
        ExecutionStatus.SUCCESS, "a\nb\n", "w1\nw2\n", "", 0)
    assert (out, err) == (["a", "b"], ["w1", "w2"])
    assert first.text == "a\nb\n" and first.duration_ms >= 0

    second = await sandbox.execute_code("print(x + 1)\nraise ValueError('bad')")
    assert (second.status, second.stdout, second.exit_code) == (ExecutionStatus.ERROR, "42\n", 1)
    assert second.error.startswith("Traceback (most recent call last):\n")
    assert second.error.endswith("\nValueError: bad") and second.text == second.error
    assert [body["language"] for body in execute_bodies(e2b_sandbox_emulator)] == ["python", "python"]


@pytest.mark.parametrize("env, seen", [(None, "unset"), ({}, "unset"), ({"GREETING": "hi there"}, "hi there")])
async def test_environment_of_a_run(sandbox, e2b_sandbox_emulator, env, seen):
    result = await sandbox.execute_code("import os\nprint(os.environ.get('GREETING', 'unset'))", env=env,
                                        ignored_option=True)
    assert result.stdout == seen + "\n"
    (body,) = execute_bodies(e2b_sandbox_emulator)
    assert body["env_vars"] == env
    assert "ignored_option" not in body


async def test_a_run_past_its_limit_is_interrupted_and_the_kernel_survives(sandbox):
    await sandbox.execute_code("kept = 'still here'")
    result = await sandbox.execute_code("import time\nprint('started', flush=True)\ntime.sleep(30)", timeout=0.5)
    assert result.status == ExecutionStatus.TIMEOUT and result.failure is None
    assert result.stdout == "started"  # what streamed before the deadline
    assert result.error.startswith("Execution timed out")
    assert (await sandbox.execute_code("print(kept)")).stdout == "still here\n"


@pytest.mark.parametrize(
    "status, outcome, prefix",
    [(502, ExecutionStatus.TIMEOUT, ""), (500, ExecutionStatus.ERROR, "500 Internal Server Error: ")],
)
async def test_failing_execute_requests(sandbox, e2b_sandbox_emulator, status, outcome, prefix):
    e2b_sandbox_emulator.fail("execute", status, message="kernel crashed")
    result = await sandbox.execute_code("print(1)")
    assert (result.status, result.stdout, result.stderr, result.failure) == (outcome, "", "", None)
    assert result.error.startswith(prefix) and "kernel crashed" in result.error


@pytest.mark.parametrize("kill_sandbox", [False, True])
async def test_a_broken_stream_keeps_what_was_streamed(sandbox, e2b_sandbox_emulator, kill_sandbox):
    e2b_sandbox_emulator.drop_execute_after(2, kill_sandbox=kill_sandbox)
    result = await sandbox.execute_code("import sys\nfor i in range(5): print(i, flush=True)")
    assert result.stdout == "0\n1"
    if kill_sandbox:  # the SDK finds the sandbox gone and reports its own timeout
        assert (result.status, result.failure) == (ExecutionStatus.TIMEOUT, None)
        assert result.error.startswith("The sandbox was killed")
    else:  # the code may have run on: nothing can tell
        assert result.status == ExecutionStatus.UNKNOWN
        assert result.failure.retry_safe is False
        assert result.failure.exception_type.startswith("httpx.")
        assert result.error.startswith(result.failure.exception_type.split(".")[-1] + ": ")


async def test_a_connection_never_made(make_sandbox):
    sandbox = await make_sandbox(sandbox_url=unused_loopback_url())
    code = await sandbox.execute_code("print(1)")
    assert code.status == ExecutionStatus.ERROR  # provably never ran: safe to repeat
    assert (code.failure.exception_type, code.failure.retry_safe) == ("httpx.ConnectError", True)
    assert code.error.startswith("ConnectError: ")
    # The command client reports a refused connection as the SDK's own timeout.
    command = await sandbox.execute_command("echo 1")
    assert (command.status, command.failure) == (ExecutionStatus.TIMEOUT, None)


@pytest.mark.parametrize(
    "error, status, retry_safe",
    [
        (httpx.ConnectError("refused"), ExecutionStatus.ERROR, True),
        (httpx.ReadError("reset"), ExecutionStatus.UNKNOWN, False),
    ],
)
async def test_transport_failures_of_a_command(stand_in, error, status, retry_safe):
    class Commands:
        async def run(self, cmd, **kwargs):
            raise error

    sandbox = stand_in()
    sandbox.commands = Commands()
    result = await sandbox.execute_command("echo 1")
    assert (result.status, result.stdout, result.failure.retry_safe) == (status, "", retry_safe)
    assert result.failure.exception_type == f"httpx.{type(error).__name__}"


async def test_a_cancelled_command_propagates(stand_in, spans):
    class Commands:
        async def run(self, cmd, **kwargs):
            raise asyncio.CancelledError()

    sandbox = stand_in()
    sandbox.commands = Commands()
    with pytest.raises(asyncio.CancelledError):
        await sandbox.execute_command("sleep 1")
    (span,) = spans()
    assert "qx_sandbox.status" not in span.attributes


async def test_a_timeout_after_much_output_keeps_the_newest_lines(stand_in):
    lines = [("stdout", f"{i:05d}" + "x" * 95 + "\n") for i in range(3000)]
    sandbox = stand_in(stream=lines, raises=TimeoutException("Execution timed out"))
    result = await sandbox.execute_code("flood()")
    assert result.status == ExecutionStatus.TIMEOUT
    assert result.stdout.startswith("[... earlier output truncated, keeping the last 256K characters ...]\n")
    assert result.stdout.endswith("\n02999" + "x" * 95)
    assert len(result.stdout) <= 262144 + 80


@pytest.mark.parametrize(
    "timeout, sent",
    [(None, 30), (0, 0), (-5, 0), (12.5, 12.5), (7, 7)],
)
async def test_time_limit_handed_to_the_sdk(stand_in, timeout, sent):
    sandbox = stand_in()
    await sandbox.execute_code("1", timeout=timeout)
    ((_, kwargs),) = sandbox.sandbox.calls
    assert kwargs["timeout"] == sent and type(kwargs["timeout"]) is type(sent)
    assert "envs" not in kwargs


async def test_cancelling_a_run_leaves_the_sandbox_usable(sandbox, e2b_sandbox_emulator):
    started = asyncio.Event()
    run = asyncio.ensure_future(sandbox.execute_code(
        "import time\nprint('go', flush=True)\ntime.sleep(30)", timeout=0, on_stdout=lambda line: started.set()))
    await started.wait()
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run
    assert (await sandbox.execute_code("print('after')")).stdout == "after\n"
    await sandbox.terminate()
    assert await e2b_sandbox_emulator.settled()
    assert e2b_sandbox_emulator.live_sandboxes() == [] and e2b_sandbox_emulator.live_processes() == []


# ------------------------------------------------------------------ uploads before a run


async def test_attachments_are_uploaded_in_one_batch_before_each_run(sandbox, e2b_sandbox_emulator):
    files = [Attachment.from_bytes(bytes=b"alpha", filename="a.txt"),
             Attachment.from_bytes(bytes=b"\x00\xff", filename="b.bin")]
    code = "print(open('/files/a.txt').read() + open('/files/b.bin', 'rb').read().hex())"
    assert (await sandbox.execute_code(code, files=files)).stdout == "alpha00ff\n"
    assert (await sandbox.execute_code(code, files=files, upload_dir="/home/user/in/")).stdout == "alpha00ff\n"
    assert e2b_sandbox_emulator.sandboxes["sbx-1"].writes == [
        ["/files/a.txt", "/files/b.bin"], ["/home/user/in/a.txt", "/home/user/in/b.bin"]]
    await sandbox.execute_code("print(1)", files=[])
    assert len(e2b_sandbox_emulator.sandboxes["sbx-1"].writes) == 2


@pytest.mark.parametrize(
    "fault, detail",
    [
        ({"write_confirm_limit": 1}, "Provider confirmed only 1 of 2 file(s) were written"),
        ({"fail": ("write", 500)}, "500"),
    ],
)
async def test_a_failed_upload_is_an_error_and_nothing_runs(sandbox, e2b_sandbox_emulator, spans, fault, detail):
    if "fail" in fault:
        e2b_sandbox_emulator.fail(*fault["fail"])
    else:
        e2b_sandbox_emulator.write_confirm_limit = fault["write_confirm_limit"]
    files = [Attachment.from_bytes(bytes=b"1", filename="one"), Attachment.from_bytes(bytes=b"2", filename="two")]
    result = await sandbox.execute_code("print('ran')", files=files)
    assert (result.status, result.stdout, result.stderr) == (ExecutionStatus.ERROR, "", "")
    assert result.error.startswith("Failed to upload 2 file(s) to sandbox backend 'e2b': ")
    assert detail in result.error
    assert e2b_sandbox_emulator.counts["execute"] == 0
    statuses = {s.name: s.attributes.get("qx_sandbox.status") for s in spans()}
    assert statuses["qx_sandbox.file.upload"] == "error" and statuses["qx_sandbox.execute_code"] == "error"


# ------------------------------------------------------------------ shell commands


@pytest.mark.parametrize(
    "cmd, kwargs, status, stdout, stderr, error",
    [
        ("echo one; echo two", {}, ExecutionStatus.SUCCESS, "one\ntwo\n", "", ""),
        ('echo "$GREETING"', {"env": {"GREETING": "hi there"}}, ExecutionStatus.SUCCESS, "hi there\n", "", ""),
        ("echo out; echo bad >&2; exit 2", {}, ExecutionStatus.ERROR, "out\n", "bad\n", "exit status 2"),
        ("sleep 10", {"timeout": 0.5}, ExecutionStatus.TIMEOUT, "", "", None),
    ],
)
async def test_execute_command(sandbox, cmd, kwargs, status, stdout, stderr, error):
    result = await sandbox.execute_command(cmd, **kwargs)
    assert (result.status, result.code, result.stdout, result.stderr) == (status, cmd, stdout, stderr)
    assert result.exit_code == (0 if status == ExecutionStatus.SUCCESS else 1)
    if error is not None:
        assert result.error == error
    else:
        assert result.error and result.failure is None


async def test_a_refused_command_is_an_error(sandbox, e2b_sandbox_emulator):
    e2b_sandbox_emulator.fail("command", 500, message="process service down")
    result = await sandbox.execute_command("true")
    assert (result.status, result.stdout, result.failure) == (ExecutionStatus.ERROR, "", None)
    assert "process service down" in result.error


async def test_command_time_limit_handed_to_the_sdk(sandbox, monkeypatch):
    calls = []

    async def run(cmd, **kwargs):
        calls.append(kwargs)
        return types.SimpleNamespace(stdout="", stderr=None)

    monkeypatch.setattr(sandbox.commands, "run", run)
    for timeout in (None, 0, 0.5):
        result = await sandbox.execute_command("x", timeout=timeout)
        assert (result.status, result.stdout, result.stderr) == (ExecutionStatus.SUCCESS, "", "")
    assert [c["timeout"] for c in calls] == [30, 0, 0.5]
    assert all("envs" not in c for c in calls)


# ------------------------------------------------------------------ spans


async def test_spans_of_runs(sandbox, spans):
    await sandbox.execute_code("print(1)", files=[Attachment.from_bytes(bytes=b"x", filename="x.txt")])
    await sandbox.execute_code("1/0")
    await sandbox.execute_command("exit 1")
    recorded = [(s.name, dict(s.attributes)) for s in spans()]
    base = {"qx_sandbox.backend": "e2b", "qx_sandbox.sandbox_id": "sbx-1"}
    assert recorded == [
        ("qx_sandbox.file.upload", {**base, "qx_sandbox.file_count": 1, "qx_sandbox.total_bytes": 1,
                                    "qx_sandbox.status": "success"}),
        ("qx_sandbox.execute_code", {**base, "qx_sandbox.status": "success"}),
        ("qx_sandbox.execute_code", {**base, "qx_sandbox.status": "error"}),
        ("qx_sandbox.execute_command", {**base, "qx_sandbox.status": "error"}),
    ]
    upload, run = spans()[0], spans()[1]
    assert upload.parent.span_id == run.context.span_id
