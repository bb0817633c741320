"""The E2B backend's module and the parts of its class that need no service:
the import guard, module values, the unstarted instance, the deprecated
no-ops, the lifetime refresh, error texts, line handlers, the transport
classification and the outcomes that no wire exchange produces (a stand-in
for the SDK's handle raising the SDK's own exception types)."""

from __future__ import annotations

import importlib
import inspect
import os
import subprocess
import sys

import httpx
import pytest
from e2b import AuthenticationException, CommandExitException, RateLimitException, SandboxException, TimeoutException
from e2b_code_interpreter import ExecutionError

from vorn_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from vorn_tools.code_interpreter.errors import SandboxNotInitializedError, Stage

from .conftest import Execution, Message

# ------------------------------------------------------------------ module


@pytest.mark.parametrize("missing", ["e2b", "e2b_code_interpreter", "e2b.sandbox.filesystem.filesystem", "httpx"])
def test_missing_dependency_fails_with_the_hosts_import_error(e2b, missing):
    saved = sys.modules.get(missing)
    sys.modules[missing] = None
    try:
        with pytest.raises(ModuleNotFoundError) as info:
            importlib.reload(e2b)
    finally:
        sys.modules[missing] = saved
    # Not wrapped: the host's own error, naming the module that is missing.
    assert info.value.name == missing
    assert info.value.__cause__ is None
    importlib.reload(e2b)


def test_module_values(e2b):
    assert e2b._TERMINATE_FAILED == "Failed to terminate E2B sandbox: {}"
    assert e2b._URL_ATTEMPT_SHARE == 0.5
    assert e2b.logger.name == e2b.__name__
    assert e2b.E2BSandbox._BACKEND == "e2b" and e2b.E2BSandbox._DEFAULT_UPLOAD_DIR == "/files"
    assert e2b.E2BSandbox.__doc__ == "Implementation of Sandbox interface for E2B"
    assert "Use `E2BSandbox.create()` instead." in e2b.E2BSandbox.__init__.__doc__
    assert list(inspect.signature(e2b.E2BSandbox.execute_code).parameters) == [
        "self", "code", "timeout", "files", "upload_dir", "env", "on_stdout", "on_stderr", "kwargs"]


def test_loading_the_module_leaves_the_template_builder_unloaded():
    probe = (
        "import sys\n"
        "import vorn_tools.code_interpreter.code_sandbox.e2b_sandbox\n"
        "print(sorted(m for m in sys.modules if m.startswith('vorn_tools.code_interpreter.code_template')))\n"
    )
    proc = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, env=os.environ, check=True)
    assert proc.stdout.strip() == "[]"


@pytest.mark.parametrize("name", ["reset_transport", "reset_transport_singleton"])
def test_deprecated_no_ops_warn_at_the_callers_line(e2b, name):
    target = e2b.E2BSandbox() if name == "reset_transport" else e2b.E2BSandbox
    with pytest.warns(DeprecationWarning) as caught:
        line = inspect.currentframe().f_lineno + 1
        assert getattr(target, name)() is None
    (warning,) = caught
    assert str(warning.message) == (
        "E2BSandbox.reset_transport() is a no-op and is scheduled for removal in the next minor release. "
        "E2B's pyqwest transports are not bound to an event loop, so there is no transport state to reset; "
        "stop calling it.")
    assert (warning.filename, warning.lineno) == (__file__, line)


# ------------------------------------------------------------------ an instance without a sandbox


async def test_unstarted_instance(e2b):
    sandbox = e2b.E2BSandbox(language="javascript", additional_packages=["x"])
    assert (sandbox.language, sandbox.additional_packages) == ("javascript", ["x"])
    assert (sandbox.sandbox, sandbox.files, sandbox.commands, sandbox.sandbox_id) == (None, None, None, None)
    assert await sandbox.set_timeout(60) is None
    await sandbox.terminate(timeout=0)  # nothing to kill: the limit is not even checked
    for call in (sandbox.execute_code("1"), sandbox.execute_command("true"), sandbox.download_file("/x")):
        with pytest.raises(SandboxNotInitializedError) as info:
            await call
        assert str(info.value) == "Sandbox is not initialized" and info.value.stage == Stage.NOT_INITIALIZED


@pytest.mark.parametrize("missing", ["files", "commands"])
async def test_every_handle_is_required_to_run_code(stand_in, missing):
    sandbox = stand_in()
    setattr(sandbox, missing, None)
    with pytest.raises(SandboxNotInitializedError):
        await sandbox.execute_code("1")
    assert sandbox.sandbox.calls == []


def test_sandbox_id_of_a_handle_without_one(e2b):
    sandbox = e2b.E2BSandbox()
    sandbox.sandbox = object()
    assert sandbox.sandbox_id is None


class _Refresh:
    def __init__(self, outcome):
        self.outcome, self.calls = outcome, []

    def set_timeout(self, seconds):
        self.calls.append(seconds)
        if isinstance(self.outcome, Exception):
            raise self.outcome
        return self.outcome


async def _awaitable_failure():
    raise SandboxException("lifetime refresh refused")


@pytest.mark.parametrize(
    "outcome, warning",
    [
        (None, None),  # a plain value is ignored
        ("not awaited", None),
        (RuntimeError("offline"), "Failed to set sandbox timeout to 90s: offline"),
        ("awaitable-failure", "Failed to set sandbox timeout to 90s: lifetime refresh refused"),
    ],
)
async def test_set_timeout(e2b, logs, outcome, warning):
    sandbox = e2b.E2BSandbox()
    handle = _Refresh(_awaitable_failure() if outcome == "awaitable-failure" else outcome)
    sandbox.sandbox = handle
    assert await sandbox.set_timeout(90) is None
    assert handle.calls == [90]
    assert logs.lines() == ([warning] if warning else [])


async def test_set_timeout_without_the_operation(e2b, logs):
    sandbox = e2b.E2BSandbox()
    sandbox.sandbox = object()
    await sandbox.set_timeout(5)
    assert logs.lines(None) == []


@pytest.mark.parametrize(
    "exc, transient",
    [
        (TimeoutException("slow"), True),
        (RateLimitException("busy"), True),
        (httpx.ReadTimeout("read"), True),
        (httpx.ConnectError("refused"), True),
        (SandboxException("bad template"), False),
        (AuthenticationException("bad key"), False),
        (httpx.ReadError("reset"), False),
        (TimeoutError(), False),
    ],
)
def test_transient_create_errors(e2b, exc, transient):
    assert e2b.E2BSandbox._is_transient_create_error(exc) is transient


# ------------------------------------------------------------------ texts and handlers


class _Bare:
    """An error object with nothing but a printed form."""

    def __str__(self):
        return "bare error record"


@pytest.mark.parametrize(
    "error, text",
    [
        (None, ""),
        (ExecutionError("ValueError", "bad", ""), "ValueError: bad"),
        (ExecutionError("ValueError", "", None), "ValueError"),
        (ExecutionError("", "only the value", ""), "only the value"),
        (ExecutionError("E", "v", "Traceback:\n  line 1\n"), "Traceback:\n  line 1\nE: v"),
        (ExecutionError("E", "v", "Traceback:\n  line 1"), "Traceback:\n  line 1\nE: v"),
        (ExecutionError("", "", "  Traceback only\n"), "Traceback only"),
        (_Bare(), "bare error record"),
    ],
)
def test_format_execution_error(e2b, error, text):
    assert e2b.E2BSandbox._format_execution_error(error) == text


def test_output_handler_records_then_forwards(e2b):
    sink = e2b.BoundedOutputSink()
    seen = []
    handle = e2b.E2BSandbox._make_output_handler(sink, lambda line: seen.append((line, sink.render())))
    for line in ["a\n\n", None, "", "b\r\n", "c\r"]:
        assert handle(Message(line)) is None
    assert seen == [("a", "a"), ("", "a\n"), ("", "a\n\n"), ("b\r", "a\n\n\nb\r"), ("c\r", "a\n\n\nb\r\nc\r")]
    with pytest.raises(AttributeError):
        handle(object())

    def failing(line):
        raise ValueError("callback broke")

    quiet = e2b.E2BSandbox._make_output_handler(sink, failing)
    with pytest.raises(ValueError):
        quiet(Message("kept"))
    assert sink.render().endswith("\nkept")
    e2b.E2BSandbox._make_output_handler(sink, None)(Message("alone"))
    assert sink.render().endswith("\nkept\nalone")
    # one description serves the handlers of every run
    assert quiet.__qualname__ == "E2BSandbox._make_output_handler.<locals>.handle"
    assert str(inspect.signature(quiet)) == "(message)" and quiet.__signature__ is handle.__signature__


@pytest.mark.parametrize(
    "error, status, retry_safe",
    [
        (httpx.ConnectError("refused"), ExecutionStatus.ERROR, True),
        (httpx.ReadError("reset"), ExecutionStatus.UNKNOWN, False),
        (RuntimeError("wrapped"), ExecutionStatus.UNKNOWN, False),
    ],
)
def test_transport_failure_result(e2b, error, status, retry_safe):
    if isinstance(error, RuntimeError):
        error.__cause__ = httpx.ConnectError("underneath")  # only the error itself is judged
    result = e2b.E2BSandbox()._transport_failure_result(error, "code", 0.0, stdout="out")
    assert (result.status, result.code, result.stdout, result.stderr) == (status, "code", "out", "")
    assert result.failure.exception_type == f"{type(error).__module__}.{type(error).__qualname__}"
    assert result.failure.retry_safe is retry_safe
    expected = f"{type(error).__qualname__}: {error}"
    if error.__cause__ is not None:
        expected += "\ncaused by ConnectError: underneath"
    assert result.error == expected and result.exit_code == 1


# ------------------------------------------------------------------ outcomes no wire exchange produces


@pytest.mark.parametrize("kind", [SandboxException, AuthenticationException])
@pytest.mark.parametrize(
    "stream, status",
    [
        ([("stdout", "printed\n")], ExecutionStatus.UNKNOWN),
        ([("stderr", "warned\n")], ExecutionStatus.UNKNOWN),
        ([("stdout", "\n")], ExecutionStatus.ERROR),  # one empty line renders as nothing
        ([], ExecutionStatus.ERROR),
    ],
)
async def test_sdk_error_after_output_is_unknown(stand_in, kind, stream, status):
    sandbox = stand_in(stream=stream, raises=kind("stream ended by the service"))
    result = await sandbox.execute_code("work()")
    assert result.status == status
    if status == ExecutionStatus.UNKNOWN:
        assert result.failure.exception_type == f"e2b.exceptions.{kind.__name__}"
        assert result.failure.retry_safe is False
        assert result.error == f"{kind.__name__}: stream ended by the service"
        assert (result.stdout or result.stderr) in ("printed", "warned")
    else:
        assert result.failure is None and result.error == "stream ended by the service"
        assert (result.stdout, result.stderr) == ("", "")


async def test_command_exit_is_matched_before_the_sdk_error_it_extends(e2b, stand_in):
    class Commands:
        async def run(self, cmd, **kwargs):
            raise CommandExitException(stderr="boom\n", stdout="partial\n", exit_code=7, error="")

    sandbox = stand_in()
    sandbox.commands = Commands()
    result = await sandbox.execute_command("false")
    assert (result.status, result.stdout, result.stderr, result.exit_code) == (
        ExecutionStatus.ERROR, "partial\n", "boom\n", 1)
    assert result.error == "Command exited with code 7 and error:\nboom\n"


async def test_results_built_from_a_returned_run(stand_in):
    sandbox = stand_in(returns=Execution(error=ExecutionError("KeyError", "'k'", ""), logs=False))
    result = await sandbox.execute_code("d['k']", timeout=-5, env={})
    assert (result.status, result.stdout, result.stderr, result.text) == (
        ExecutionStatus.ERROR, "", "", "KeyError: 'k'")
    ((code, kwargs),) = sandbox.sandbox.calls
    assert code == "d['k']"
    assert list(kwargs) == ["language", "timeout", "envs", "on_stdout", "on_stderr"]
    assert (kwargs["language"], kwargs["timeout"], kwargs["envs"]) == ("python", 0, {})


async def test_a_timeout_that_cannot_be_compared(stand_in, spans):
    sandbox = stand_in()
    result = await sandbox.execute_code("1", timeout="soon", files=[object()])
    assert result.status == ExecutionStatus.ERROR
    assert result.error.startswith("'<=' not supported")
    assert sandbox.sandbox.calls == []  # neither uploaded nor run
    assert [s.name for s in spans()] == ["qx_sandbox.execute_code"]
    assert spans()[0].attributes["qx_sandbox.status"] == "error"
    with pytest.raises(TypeError):
        await sandbox.execute_command("true", timeout="soon")


async def test_cancellation_of_a_run_propagates(stand_in, spans):
    import asyncio

    sandbox = stand_in(raises=asyncio.CancelledError())
    with pytest.raises(asyncio.CancelledError):
        await sandbox.execute_code("1")
    (span,) = spans()
    assert "qx_sandbox.status" not in span.attributes


async def test_handler_errors_reach_the_outcome_table(stand_in, e2b, caplog):
    sandbox = stand_in(stream=[("stdout", "first\n")])

    def explode(line):
        raise LookupError("callback failed")

    result = await sandbox.execute_code("print('first')", on_stdout=explode)
    assert result.status == ExecutionStatus.UNKNOWN
    assert result.stdout == "first"
    assert result.failure.exception_type == "builtins.LookupError"
