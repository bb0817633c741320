"""The OpenSandbox backend driven through the real OpenSandbox SDKs against the
loopback emulator: creation, code runs in a persistent interpreter, shell
commands, file transfer and teardown, with the emulator's fault switches."""

from __future__ import annotations

import asyncio
import datetime as dt
import gc
import importlib
import inspect
import logging
import re
import subprocess
import sys
import warnings

import httpx
import pytest
from opensandbox.exceptions import SandboxConnectionException, SandboxReadyTimeoutException, SandboxTimeoutException
from vorn_inference.schema import Attachment

from vorn_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from vorn_tools.code_interpreter.errors import (
    SandboxExecutionError,
    SandboxNotInitializedError,
    SandboxStartError,
    SandboxTerminateError,
    Stage,
)


BACKEND = "vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox"
INSTALL_HINT = (
    "opensandbox and opensandbox-code-interpreter packages are required. "
    "Install them with: pip install 'vorn-tools[opensandbox]'"
)


def created(emulator):
    return [path for method, path in emulator.lifecycle_calls() if method == "POST" and path == "/v1/sandboxes"]


def killed(emulator):
    return [sid for sid, box in emulator.sandboxes.items() if box.killed]


# ------------------------------------------------------------------ module


@pytest.mark.parametrize("missing", ["code_interpreter", "opensandbox.exceptions", "opensandbox.models.filesystem"])
def test_missing_sdk_fails_with_install_hint(osb, missing):
    saved = sys.modules.get(missing)
    sys.modules[missing] = None
    try:
        with pytest.raises(ImportError) as info:
            importlib.reload(osb)
    finally:
        if saved is None:
            del sys.modules[missing]
        else:
            sys.modules[missing] = saved
    assert str(info.value) == INSTALL_HINT
    assert isinstance(info.value.__cause__, ImportError)
    importlib.reload(osb)


def test_missing_httpx_is_not_wrapped(osb):
    importlib.reload(osb)  # the SDKs are loaded: only the backend's own httpx import is left to fail
    saved = sys.modules["httpx"]
    sys.modules["httpx"] = None
    try:
        with pytest.raises(ImportError) as info:
            importlib.reload(osb)
    finally:
        sys.modules["httpx"] = saved
    assert str(info.value) != INSTALL_HINT
    importlib.reload(osb)


@pytest.mark.parametrize("seconds", [0, -5, 2.5, None])
async def test_unbound_instance_and_set_timeout(osb, backend_logs, seconds):
    sandbox = osb.OpenSandbox()
    assert (sandbox.language, sandbox.additional_packages, sandbox._sandbox, sandbox._interpreter) == (
        "python", [], None, None)
    assert sandbox.sandbox_id is None
    assert await sandbox.set_timeout(seconds) is None
    assert [r.getMessage() for r in backend_logs()] == [f"set_timeout({seconds}) is a no-op for OpenSandbox"]
    await sandbox.terminate(timeout=0)  # nothing to tear down: returns at once


@pytest.mark.parametrize(
    "fields, expected",
    [({"id": "a", "sandbox_id": "b"}, "a"), ({"id": "", "sandbox_id": "b"}, "b"), ({"id": ""}, None)],
)
def test_sandbox_id_prefers_id(osb, fields, expected):
    sandbox = osb.OpenSandbox()
    sandbox._sandbox = type("Handle", (), fields)()
    assert sandbox.sandbox_id == expected


@pytest.mark.parametrize(
    "entrypoint, env, expected_entrypoint, expected_token",
    [
        (None, None, ["bash", "/opt/opensandbox/code-interpreter.sh"], None),
        ([], {}, ["bash", "/opt/opensandbox/code-interpreter.sh"], None),
        (["run", "me"], {"JUPYTER_TOKEN": "mine", "X": "1"}, ["run", "me"], "mine"),
    ],
)
def test_startup_kwargs(osb, entrypoint, env, expected_entrypoint, expected_token):
    kwargs = {"env": env, "other": 1}
    startup = osb.OpenSandbox._startup_kwargs(entrypoint, kwargs)
    assert kwargs == {"other": 1}
    assert list(startup) == ["entrypoint", "env"]
    assert startup["entrypoint"] == expected_entrypoint
    assert startup["env"]["JUPYTER_HOST"] == "http://127.0.0.1:44771"
    assert startup["env"]["JUPYTER_TOKEN"] == (expected_token or osb._JUPYTER_TOKEN)
    assert startup["env"]["EXECD_API_GRACE_SHUTDOWN"] == "0s"
    with pytest.raises(TypeError):
        osb.OpenSandbox._startup_kwargs(None, {"env": ["A=1"]})


def test_jupyter_token_is_drawn_per_process():
    code = f"import {BACKEND}; print({BACKEND}._JUPYTER_TOKEN)"
    tokens = [subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.strip()
              for _ in range(2)]
    assert all(re.fullmatch("[a-z]{33}", token) for token in tokens), tokens
    assert tokens[0] != tokens[1]


# ------------------------------------------------------------------ creation


@pytest.mark.parametrize(
    "source, expected",
    [
        ({"image": "my/image:1"}, {"image": {"uri": "my/image:1"}}),
        ({"snapshot_id": "snap-7", "image": "ignored"}, {"snapshotId": "snap-7"}),
        ({"snapshot_name": "tmpl"}, {"snapshotId": "snap-new"}),
        (
            {"snapshot_name": "tmpl", "extensions": {"poolRef": "pool-a"}},
            {"snapshotId": "snap-new", "extensions": {"poolRef": "pool-a"}},
        ),
        ({"timeout": dt.timedelta(minutes=5), "env": {"A": "1"}}, {"timeout": 300}),
        ({"sandbox_timeout": 120, "timeout": 300}, {"timeout": 120}),
    ],
)
async def test_create_sends_the_container_request(osb, make_sandbox, opensandbox_emulator, source, expected):
    opensandbox_emulator.add("snap-old", "tmpl", created_at=1)
    opensandbox_emulator.add("snap-new", "tmpl", created_at=2)
    opensandbox_emulator.add("snap-newer-failed", "tmpl", state="Failed", created_at=3)
    if "extensions" in source:
        source = {**source, "extensions": osb.Config.pool_extension("pool-a")}
    sandbox = await make_sandbox(**source)
    request = opensandbox_emulator.sandboxes[sandbox.sandbox_id].request
    for key, value in expected.items():
        assert request[key] == value
    assert ("image" in request) == ("snapshotId" not in request)
    assert request.get("timeout") == expected.get("timeout", 600)
    assert request["entrypoint"] == ["bash", "/opt/opensandbox/code-interpreter.sh"]
    assert request["env"]["JUPYTER_TOKEN"] == osb._JUPYTER_TOKEN
    assert request["env"].get("A") == source.get("env", {}).get("A")
    assert request["resourceRequests"] == {"cpu": "200m", "memory": "1024Mi"}
    # The execd probe made the upload directory before the sandbox was handed out.
    assert opensandbox_emulator.sandboxes[sandbox.sandbox_id].host_path("/tmp/files")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"snapshot_id": "s", "snapshot_name": "n"}, ValueError, "Provide at most one of snapshot_id or snapshot_name"),
        ({"snapshot_name": "absent"}, SandboxStartError, "No Ready OpenSandbox snapshot named 'absent'"),
        ({"sandbox_timeout": 0.5}, ValueError, "sandbox timeout must be a positive number of seconds, got 0.5"),
        ({"sandbox_timeout": True}, ValueError, "sandbox timeout must be a positive number of seconds, got True"),
        ({"create_retries": 0}, ValueError, "`attempts` must be at least 1"),
        ({"create_backoff": -1}, ValueError, "`backoff` must be non-negative"),
    ],
)
async def test_create_refuses_before_any_container(make_sandbox, opensandbox_emulator, kwargs, error, message):
    with pytest.raises(error) as info:
        await make_sandbox(**kwargs)
    assert str(info.value) == message
    if error is SandboxStartError:
        assert info.value.stage == Stage.SNAPSHOT_RESOLVE
    assert created(opensandbox_emulator) == []


@pytest.mark.parametrize("failures, succeeds", [(1, True), (3, False)])
async def test_transient_create_failures_are_retried(
    osb, make_sandbox, opensandbox_emulator, monkeypatch, backend_logs, caplog, failures, succeeds
):
    caplog.set_level(logging.INFO)
    real = osb.Sandbox
    calls = []

    class FlakySandbox:
        @staticmethod
        async def create(*args, **kwargs):
            calls.append(kwargs)
            if len(calls) <= failures:
                raise SandboxReadyTimeoutException("container not ready in time")
            return await real.create(*args, **kwargs)

    monkeypatch.setattr(osb, "Sandbox", FlakySandbox)
    retries = lambda: [r.getMessage() for r in caplog.records if r.getMessage().startswith("Sandbox operation retry")]
    # Further keywords, env among them, must survive every attempt unchanged.
    further = {"env": {"A": "1"}, "metadata": {"team": "qa"}, "extensions": osb.Config.pool_extension("pool-a")}
    if succeeds:
        sandbox = await make_sandbox(**further)
        assert sandbox.sandbox_id == "sbx-1"
        (line,) = retries()
        assert line.startswith("Sandbox operation retry 1/3 after: Failed to start OpenSandbox: container not ready in time")
    else:
        with pytest.raises(SandboxStartError) as info:
            await make_sandbox(**further)
        assert info.value.stage == Stage.CREATE and info.value.transient
        assert isinstance(info.value.__cause__, SandboxReadyTimeoutException)
        assert len(retries()) == 2
    # Each attempt builds its request from the caller's arguments afresh: a retry sends the first request again.
    assert len(calls) == min(failures + 1, 3)
    # (The SDK keeps state of its own on the connection settings it was given: compare their fields.)
    sent = [{**call, "connection_config": call["connection_config"].model_dump()} for call in calls]
    assert all(request == sent[0] for request in sent)
    assert calls[0]["env"]["A"] == "1" and calls[0]["metadata"] == {"team": "qa"}
    assert calls[0]["extensions"] == {"poolRef": "pool-a"}
    assert further["env"] == {"A": "1"}


async def test_non_transient_create_failure_is_not_retried(make_sandbox, opensandbox_emulator):
    opensandbox_emulator.fail("POST", "/v1/sandboxes", status=400, message="quota exceeded")
    with pytest.raises(SandboxStartError) as info:
        await make_sandbox(create_retries=3)
    assert info.value.stage == Stage.CREATE
    assert str(info.value).startswith("Failed to start OpenSandbox: ")
    assert len(created(opensandbox_emulator)) == 1


@pytest.mark.parametrize("source, named", [({"image": "img:1"}, "img:1"), ({"snapshot_id": "snap-3"}, "snap-3")])
async def test_execd_probe_failure_rolls_back(make_sandbox, opensandbox_emulator, source, named):
    opensandbox_emulator.fail("POST", r"/execd/.*/directories")
    with pytest.raises(SandboxStartError) as info:
        await make_sandbox(**source)
    assert info.value.stage == Stage.EXECD_PROBE
    assert str(info.value).startswith(f"Image '{named}' does not appear to have the OpenSandbox execd daemon")
    assert killed(opensandbox_emulator) == ["sbx-1"]


async def test_interpreter_failure_rolls_back_and_hooks_come_from_the_class(osb, make_sandbox, opensandbox_emulator):
    class Broken(osb.OpenSandbox):
        @classmethod
        async def _start_interpreter(cls, sandbox):
            raise SandboxStartError("no kernel", stage=Stage.INTERPRETER_INIT)

    with pytest.raises(SandboxStartError, match="no kernel"):
        await make_sandbox(Broken)
    assert killed(opensandbox_emulator) == ["sbx-1"]


async def test_cancelled_creation_still_tears_down(osb, make_sandbox, opensandbox_emulator):
    entered = asyncio.Event()

    class Hanging(osb.OpenSandbox):
        @classmethod
        async def _start_interpreter(cls, sandbox):
            entered.set()
            await asyncio.Event().wait()

    task = asyncio.ensure_future(make_sandbox(Hanging))
    await entered.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert killed(opensandbox_emulator) == ["sbx-1"]


async def test_failed_rollback_kill_is_logged(make_sandbox, opensandbox_emulator, backend_logs):
    opensandbox_emulator.fail("POST", r"/execd/.*/directories")
    opensandbox_emulator.fail("DELETE", r"/v1/sandboxes/.*")
    with pytest.raises(SandboxStartError):
        await make_sandbox()
    warnings = [r.getMessage() for r in backend_logs() if r.levelno == logging.WARNING]
    assert len(warnings) == 1
    assert warnings[0].startswith("Failed to kill a half-built OpenSandbox: Failed to terminate OpenSandbox: ")


@pytest.mark.parametrize("ready", [True, False])
async def test_jupyter_probe(osb, make_sandbox, opensandbox_emulator, ready):
    opensandbox_emulator.jupyter_ready = ready
    sandbox = await make_sandbox()
    probes = [c for c in opensandbox_emulator.sandboxes["sbx-1"].commands if c.startswith("curl -sf")]
    assert probes[0] == "curl -sf http://127.0.0.1:44771/api && echo OK || echo FAIL"
    # Ready at once: one probe; never ready: polled until the budget is spent, then creation goes on.
    assert (len(probes) == 1) == ready
    assert (await sandbox.execute_code("print(1)")).status == ExecutionStatus.SUCCESS


async def test_interpreter_creation_error_is_wrapped(osb, monkeypatch):
    class FailingInterpreter:
        @staticmethod
        async def create(*, sandbox):
            raise RuntimeError("endpoint lookup failed")

    async def no_probe(sandbox, timeout):
        return None

    monkeypatch.setattr(osb, "_OSCiInterpreter", FailingInterpreter)
    monkeypatch.setattr(osb.OpenSandbox, "_probe_jupyter", staticmethod(no_probe))
    with pytest.raises(SandboxStartError) as info:
        await osb.OpenSandbox._start_interpreter(object())
    assert str(info.value) == "Failed to start OpenSandbox: endpoint lookup failed"
    assert info.value.stage == Stage.INTERPRETER_INIT
    assert isinstance(info.value.__cause__, RuntimeError)


# ------------------------------------------------------------------ code execution


async def test_code_runs_keep_kernel_state_and_stream(sandbox):
    lines = []
    first = await sandbox.execute_code(
        "import sys\nx = 41\nprint('a')\nprint('b')\nprint('w1', file=sys.stderr)\nprint('w2', file=sys.stderr)",
        on_stdout=lines.append,
    )
    assert (first.status, first.stdout, first.stderr, first.error) == (ExecutionStatus.SUCCESS, "a\nb", "w1\nw2", "")
    assert lines == ["a", "b"]
    second = await sandbox.execute_code("print(x + 1)\nraise ValueError('bad')")
    assert (second.status, second.stdout, second.error, second.exit_code) == (
        ExecutionStatus.ERROR, "42", "ValueError: bad", 1)


async def test_timeout_interrupts_the_kernel(sandbox, opensandbox_emulator):
    result = await sandbox.execute_code("import time\nprint('started', flush=True)\ntime.sleep(30)", timeout=0.5)
    assert result.status == ExecutionStatus.TIMEOUT
    assert result.error == "Execution exceeded timeout of 0.5 seconds"
    assert result.stdout == "started"
    assert len(opensandbox_emulator.interrupts) == 1
    # The interrupted kernel is usable again, with its state.
    assert (await sandbox.execute_code("print('again')")).stdout == "again"


async def test_failed_interrupt_is_logged(sandbox, opensandbox_emulator, backend_logs):
    opensandbox_emulator.fail("DELETE", r"/execd/.*/code")
    result = await sandbox.execute_code("import time\nprint('x', flush=True)\ntime.sleep(30)", timeout=0.3)
    assert result.status == ExecutionStatus.TIMEOUT
    warnings = [r.getMessage() for r in backend_logs() if r.levelno == logging.WARNING]
    assert len(warnings) == 1
    assert warnings[0].startswith("Failed to interrupt kernel execution run-")
    assert "emulated failure" in warnings[0]


async def test_timeout_output_is_bounded(sandbox):
    result = await sandbox.execute_code(
        "import time\nfor i in range(3000):\n    print(f'{i:05d}' + 'x' * 95)\nimport sys; sys.stdout.flush()\n"
        "time.sleep(30)",
        timeout=2,
    )
    assert result.status == ExecutionStatus.TIMEOUT
    assert result.stdout.startswith("[... earlier output truncated, keeping the last 256K characters ...]\n")
    assert result.stdout.endswith("02999" + "x" * 95)
    assert len(result.stdout) <= 262144 + 100


async def test_transport_failures_are_classified(sandbox, opensandbox_emulator):
    opensandbox_emulator.code_stream_reset_after = 2
    broken = await sandbox.execute_code("for i in range(5): print(i)")
    assert broken.status == ExecutionStatus.UNKNOWN
    assert broken.stdout == "0\n1"
    assert broken.failure.retry_safe is False and broken.failure.exception_type == "httpx.ReadError"
    assert broken.error.startswith("SandboxConnectionException: ")

    opensandbox_emulator.refuse_execd()
    for result in (await sandbox.execute_code("print(1)"), await sandbox.execute_command("echo 1")):
        assert result.status == ExecutionStatus.ERROR
        assert result.failure.retry_safe is True and result.failure.exception_type == "httpx.ConnectError"


@pytest.mark.parametrize(
    "error, status, failure",
    [
        (SandboxTimeoutException("slow"), ExecutionStatus.UNKNOWN, ("opensandbox.exceptions.sandbox.SandboxTimeoutException", False)),
        ((SandboxTimeoutException("slow"), httpx.ReadTimeout("read")), ExecutionStatus.TIMEOUT, None),
        ((SandboxConnectionException("c"), httpx.ConnectTimeout("t")), ExecutionStatus.ERROR, ("httpx.ConnectTimeout", True)),
        ((SandboxConnectionException("c"), httpx.PoolTimeout("p")), ExecutionStatus.ERROR, ("httpx.PoolTimeout", True)),
        ((SandboxConnectionException("c"), httpx.WriteError("w")), ExecutionStatus.UNKNOWN, ("httpx.WriteError", False)),
    ],
)
def test_transport_failure_result(osb, error, status, failure):
    if isinstance(error, tuple):
        error, cause = error
        error.__cause__ = cause
    result = osb.OpenSandbox()._transport_failure_result(error, "code", 0.0, stdout="out")
    assert (result.status, result.stdout) == (status, "out")
    assert result.error.startswith(type(error).__name__ + ": ")
    assert (None if result.failure is None else (result.failure.exception_type, result.failure.retry_safe)) == failure


@pytest.mark.parametrize(
    "call, status, stdout, error",
    [
        (lambda s: s.execute_code("print('a')\nprint('b')"), ExecutionStatus.UNKNOWN, "a\nb", None),
        (lambda s: s.execute_command("echo a; echo b"), ExecutionStatus.UNKNOWN, "a\nb", None),
        # An error event is a known outcome, completion or not.
        (lambda s: s.execute_code("raise ValueError('bad')"), ExecutionStatus.ERROR, "", "ValueError: bad"),
        (lambda s: s.execute_command("exit 2"), ExecutionStatus.ERROR, "", "CommandExecError: 2"),
    ],
)
async def test_a_run_that_never_completed_is_not_a_success(sandbox, opensandbox_emulator, call, status, stdout, error):
    opensandbox_emulator.drop_completion = True
    result = await call(sandbox)
    assert (result.status, result.stdout, result.exit_code) == (status, stdout, 1)
    if status is ExecutionStatus.UNKNOWN:
        assert result.error == (
            "SandboxExecutionError: The execution ended before the sandbox reported its completion, so whether the "
            "code ran to its end is unknown")
        assert (result.failure.exception_type, result.failure.retry_safe) == (
            "vorn_tools.code_interpreter.errors.SandboxExecutionError", False)
    else:
        assert (result.error, result.failure) == (error, None)


async def test_upload_failure_is_an_error_result(sandbox, opensandbox_emulator):
    opensandbox_emulator.fail("POST", r"/execd/.*/files/upload")
    result = await sandbox.execute_code("print(1)", files=[Attachment(filename="a.txt", data=b"a")])
    assert result.status == ExecutionStatus.ERROR
    assert result.error.startswith("Failed to upload 1 file(s) to sandbox backend 'opensandbox': ")
    assert (result.stdout, result.stderr) == ("", "")
    assert opensandbox_emulator.sandboxes["sbx-1"].code_runs == []


async def test_output_handler_records_before_forwarding(osb):
    sink = osb.BoundedOutputSink()
    seen = []

    async def forward(line):  # a coroutine callback is called, never awaited
        seen.append(line)

    handler = osb.OpenSandbox._make_output_handler(sink, lambda line: seen.append((line, sink.render())))
    for text in ["a\n\n", None, ""]:
        await handler(type("Message", (), {"text": text})())
    assert seen == [("a", "a"), ("", "a\n"), ("", "a\n\n")]
    with pytest.warns(RuntimeWarning):
        await osb.OpenSandbox._make_output_handler(sink, forward)(type("Message", (), {"text": "z"})())
        import gc

        gc.collect()


async def test_run_callbacks_are_fresh_objects_over_one_signature(osb, sandbox, monkeypatch):
    given = []
    handlers_type = osb.ExecutionHandlers

    def recording(**kwargs):
        given.append(kwargs)
        return handlers_type(**kwargs)

    monkeypatch.setattr(osb, "ExecutionHandlers", recording)
    for _ in range(2):
        assert (await sandbox.execute_code("print(1)")).stdout.strip() == "1"
    first, second = given
    qualnames = {
        "on_init": "OpenSandbox.execute_code.<locals>._capture_init",
        "on_stdout": "OpenSandbox._make_output_handler.<locals>._handler",
        "on_stderr": "OpenSandbox._make_output_handler.<locals>._handler",
    }
    for name, qualname in qualnames.items():
        one, other = first[name], second[name]
        assert one is not other
        assert (one.__qualname__, other.__qualname__) == (qualname, qualname)
        assert inspect.iscoroutinefunction(one) and inspect.iscoroutinefunction(other)
        assert str(inspect.signature(one)) == "(message)"
        # Described once, not per run.
        assert one.__signature__ is other.__signature__
    # Attributes stay each callback's own.
    first["on_stdout"].marker = "first"
    assert not hasattr(first["on_stderr"], "marker") and not hasattr(second["on_stdout"], "marker")
    # Each handler records into its own sink.
    sinks = [osb.BoundedOutputSink(), osb.BoundedOutputSink()]
    handlers = [osb.OpenSandbox._make_output_handler(sink, None) for sink in sinks]
    for handler, text in zip(handlers, ["a\n", "b\n"]):
        await handler(type("Message", (), {"text": text})())
    assert [sink.render() for sink in sinks] == ["a", "b"]


# ------------------------------------------------------------------ commands and files


@pytest.mark.parametrize(
    "cmd, kwargs, status, stdout, stderr, error",
    [
        ("echo one; echo two", {}, ExecutionStatus.SUCCESS, "one\ntwo", "", ""),
        ('echo "$GREETING"', {"env": {"GREETING": "hi there"}}, ExecutionStatus.SUCCESS, "hi there", "", ""),
        ("echo out; echo '  bad  ' >&2; exit 2", {}, ExecutionStatus.ERROR, "out", "  bad  ", "bad"),
        ("exit 3", {}, ExecutionStatus.ERROR, "", "", "CommandExecError: 3"),
        ("sleep 3", {"timeout": 0.2}, ExecutionStatus.TIMEOUT, "", "", "Execution exceeded timeout of 0.2 seconds"),
    ],
)
async def test_execute_command(sandbox, cmd, kwargs, status, stdout, stderr, error):
    result = await sandbox.execute_command(cmd, **kwargs)
    assert (result.status, result.stdout, result.stderr, result.error, result.code) == (
        status, stdout, stderr, error, cmd)


async def test_upload_run_download_round_trip(sandbox, opensandbox_emulator):
    files = [Attachment(filename=name, data=data) for name, data in [("a.txt", b"alpha"), ("b.bin", b"\x00\xff")]]
    code = (
        "import os\nroot = os.environ['SANDBOX_ROOT']\n"
        "data = open(root + '/tmp/files/a.txt').read() + open(root + '/tmp/files/b.bin', 'rb').read().hex()\n"
        "open(root + '/tmp/out.txt', 'w').write(data.upper())\nopen(root + '/tmp/empty', 'w').close()\nprint(data)"
    )
    result = await sandbox.execute_code(code, files=files)
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "alpha00ff")
    assert opensandbox_emulator.sandboxes["sbx-1"].uploads == [["/tmp/files/a.txt", "/tmp/files/b.bin"]]
    assert await sandbox.download_file("/tmp/out.txt") == b"ALPHA00FF"
    assert await sandbox.download_file("/tmp/empty") == b""
    assert await sandbox.download_file("/tmp/missing") is None


async def test_download_timeout_is_logged(sandbox, monkeypatch, backend_logs):
    async def slow(path):
        await asyncio.sleep(30)

    monkeypatch.setattr(sandbox._sandbox.files, "read_bytes", slow)
    assert await sandbox.download_file("/tmp/x", timeout=0.05) is None
    (record,) = [r for r in backend_logs() if r.levelno == logging.WARNING]
    assert record.getMessage() == "Download of /tmp/x exceeded timeout of 0.05 seconds"
    assert record.error_code == Stage.DOWNLOAD


# ------------------------------------------------------------------ teardown


async def test_terminate(sandbox, opensandbox_emulator):
    with pytest.raises(ValueError, match="`timeout` must be positive"):
        await sandbox.terminate(timeout=0)
    opensandbox_emulator.fail("DELETE", r"/v1/sandboxes/.*")
    with pytest.raises(SandboxTerminateError) as info:
        await sandbox.terminate(timeout=2)
    assert str(info.value).startswith("Failed to terminate OpenSandbox: ")
    assert sandbox._sandbox is not None and sandbox._interpreter is not None
    opensandbox_emulator.faults.clear()
    await sandbox.terminate()
    assert killed(opensandbox_emulator) == ["sbx-1"]
    assert (sandbox._sandbox, sandbox._interpreter, sandbox.sandbox_id) == (None, None, None)
    await sandbox.terminate()
    for call in (sandbox.execute_code("1"), sandbox.execute_command("true"), sandbox.download_file("/x")):
        with pytest.raises(SandboxNotInitializedError, match="Sandbox is not initialized"):
            await call


async def test_package_install_failure_rolls_back(osb, make_sandbox, opensandbox_emulator):
    async def failing_run(self, code, timeout=None, **kwargs):
        return osb.ExecutionResult.create(status=ExecutionStatus.ERROR, code=code, error="no index")

    class NoInstall(osb.OpenSandbox):
        execute_code = failing_run

    with pytest.raises(SandboxExecutionError) as info:
        await make_sandbox(NoInstall, additional_packages=["pkg"], create_retries=3)
    assert info.value.stage == Stage.PACKAGE_INSTALL
    assert len(created(opensandbox_emulator)) == 1
    assert killed(opensandbox_emulator) == ["sbx-1"]


@pytest.mark.parametrize("ending", ["terminate", "failed install", "cancelled install"])
def test_every_connection_is_closed(osb, opensandbox_emulator, ending):
    """Whatever way a sandbox ends, its handles leave no connection open behind
    them (an unclosed one is reported as a ResourceWarning once collected)."""
    installing = asyncio.Event()

    class Backend(osb.OpenSandbox):
        async def execute_code(self, code, timeout=None, **kwargs):
            if ending == "terminate":
                return await super().execute_code(code, timeout, **kwargs)
            installing.set()
            if ending == "cancelled install":
                await asyncio.Event().wait()
            return osb.ExecutionResult.create(status=ExecutionStatus.ERROR, code=code, error="no index")

    async def scenario():
        create = Backend.create(api_key=opensandbox_emulator.api_key, domain=opensandbox_emulator.domain,
                                additional_packages=None if ending == "terminate" else ["pkg"], create_backoff=0)
        if ending == "terminate":
            sandbox = await create
            assert (await sandbox.execute_code("print(1)")).stdout == "1"
            assert (await sandbox.execute_command("echo 1")).stdout == "1"
            await sandbox.terminate()
        elif ending == "failed install":
            with pytest.raises(SandboxExecutionError):
                await create
        else:
            task = asyncio.ensure_future(create)
            await installing.wait()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        assert killed(opensandbox_emulator) == ["sbx-1"]

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        asyncio.run(scenario())
        gc.collect()
    assert [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)] == []


async def test_write_files_sends_one_batch(sandbox, opensandbox_emulator):
    await sandbox._write_files([("/tmp/files/1", b"1"), ["/tmp/files/2", b"22"], ("/tmp/files/3", b"")])
    assert opensandbox_emulator.sandboxes["sbx-1"].uploads == [["/tmp/files/1", "/tmp/files/2", "/tmp/files/3"]]
    with pytest.raises(ValueError, match="not enough values to unpack"):
        await sandbox._write_files([("/tmp/files/4",)])


# ------------------------------------------------------------------ spans


@pytest.fixture
def spans(monkeypatch):
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    from vorn_tools.code_interpreter import observability

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(observability, "_TRACING_AVAILABLE", True)
    monkeypatch.setattr(observability, "_tracer", provider.get_tracer("test"))
    yield lambda: {span.name: dict(span.attributes) for span in exporter.get_finished_spans()}
    provider.shutdown()


async def test_spans_carry_backend_template_sandbox_and_status(make_sandbox, opensandbox_emulator, spans):
    opensandbox_emulator.add("snap-1", "tmpl")
    sandbox = await make_sandbox(snapshot_name="tmpl")
    # the container that creation kept (under load a first attempt may have failed)
    sandbox_id = sandbox.sandbox_id
    assert not opensandbox_emulator.sandboxes[sandbox_id].killed
    await sandbox.execute_code("print(1)")
    await sandbox.execute_command("exit 1")
    await sandbox.download_file("/nope")
    await sandbox.terminate()
    assert opensandbox_emulator.sandboxes[sandbox_id].killed
    recorded = spans()
    base = {"qx_sandbox.backend": "opensandbox", "qx_sandbox.sandbox_id": sandbox_id}
    assert recorded["qx_sandbox.sandbox.create"] == {**base, "qx_sandbox.template_id": "tmpl"}
    assert recorded["qx_sandbox.execute_code"] == {**base, "qx_sandbox.status": "success"}
    assert recorded["qx_sandbox.execute_command"] == {**base, "qx_sandbox.status": "error"}
    assert recorded["qx_sandbox.file.download"] == {
        **base, "qx_sandbox.file_path": "/nope", "qx_sandbox.status": "error"}
    assert recorded["qx_sandbox.sandbox.terminate"] == base
