import asyncio
import logging

import pytest

from vorn_inference.schema import Attachment
from vorn_tools.code_interpreter.code_sandbox import (
    BaseSandbox,
    CodeInterpreterSandbox,
    ExecutionStatus,
    SandboxExecutionError,
    Stage,
)
from vorn_tools.code_interpreter.code_sandbox import code_interpreter_sandbox as cis_module

from .fakes import FakeSandbox, WritingSandbox, result


# ---------------------------------------------------------------- the contract

def test_abstract_classes_refuse_construction():
    with pytest.raises(TypeError, match="abstract"):
        BaseSandbox()
    with pytest.raises(TypeError, match="abstract"):
        CodeInterpreterSandbox()

    class Partial(CodeInterpreterSandbox):
        async def execute_code(self, code, **kw):
            return None

    with pytest.raises(TypeError, match="abstract"):
        Partial()


def test_python_subclass_implements_the_contract_and_base_bodies_raise():
    sbx = FakeSandbox(language="python", unknown_option=1)
    assert isinstance(sbx, BaseSandbox)

    async def reach_base():
        for call in (CodeInterpreterSandbox.execute_code(sbx, "x"),
                     CodeInterpreterSandbox.execute_command(sbx, "ls"),
                     CodeInterpreterSandbox.set_timeout(sbx, 5),
                     BaseSandbox.terminate(sbx),
                     BaseSandbox.download_file(sbx, "/x")):
            with pytest.raises(NotImplementedError) as info:
                await call
            assert str(info.value) == ""

    asyncio.run(reach_base())
    with pytest.raises(NotImplementedError):
        CodeInterpreterSandbox.sandbox_id.fget(sbx)


@pytest.mark.parametrize("exc, expected", [
    (TimeoutError(), True),
    (ConnectionRefusedError(), True),
    (ConnectionResetError(), True),
    (asyncio.TimeoutError(), True),
    (OSError("disk"), False),
    (ValueError(), False),
])
def test_transient_create_error(exc, expected):
    assert BaseSandbox._is_transient_create_error(exc) is expected


def test_transient_judges_only_the_given_exception():
    outer = RuntimeError("wrapped")
    outer.__cause__ = TimeoutError()
    assert BaseSandbox._is_transient_create_error(outer) is False


def test_default_error_classifier_is_the_base_rule():
    from vorn_tools.code_interpreter.errors import SandboxStartError

    try:
        try:
            raise ConnectionResetError("reset")
        except ConnectionResetError as cause:
            raise SandboxStartError("start failed", stage=Stage.CREATE) from cause
    except SandboxStartError as err:
        assert err.transient is True
    try:
        try:
            raise ConnectionResetError("reset")
        except ConnectionResetError:
            raise SandboxStartError("start failed", stage=Stage.CREATE)
    except SandboxStartError as err:
        assert err.transient is False  # the implicit context is not walked


# ---------------------------------------------------------------- shielded rollback

async def test_rollback_waits_for_a_quick_teardown():
    done = []

    async def teardown():
        await asyncio.sleep(0.01)
        done.append(True)
        return "ignored"

    assert await BaseSandbox._shielded_rollback(teardown()) is None
    assert done == [True]


async def test_rollback_swallows_a_failing_teardown(caplog):
    async def teardown():
        raise RuntimeError("kill failed")

    with caplog.at_level(logging.DEBUG):
        assert await BaseSandbox._shielded_rollback(teardown()) is None
    assert caplog.records == []


async def test_rollback_expires_but_the_teardown_completes():
    finished = asyncio.Event()

    async def teardown():
        await asyncio.sleep(0.2)
        finished.set()

    assert await BaseSandbox._shielded_rollback(teardown(), timeout=0.05) is None
    assert not finished.is_set()
    await asyncio.wait_for(finished.wait(), 5)


async def test_rollback_swallows_a_second_cancellation_and_the_teardown_completes():
    started, finished = asyncio.Event(), asyncio.Event()

    async def teardown():
        started.set()
        await asyncio.sleep(0.1)
        finished.set()

    async def creation():
        await BaseSandbox._shielded_rollback(teardown())
        return "returned"

    task = asyncio.create_task(creation())
    await started.wait()
    task.cancel()
    assert await task == "returned"
    assert not finished.is_set()
    await asyncio.wait_for(finished.wait(), 5)


# ---------------------------------------------------------------- construction and install

def test_constructor_fields():
    given = ["numpy"]
    sbx = FakeSandbox(additional_packages=given)
    assert sbx.additional_packages is given
    empty = []
    other = FakeSandbox(additional_packages=empty)
    assert other.additional_packages == [] and other.additional_packages is not empty
    assert FakeSandbox().language == "python"
    assert FakeSandbox(language="R").language == "R"


async def test_install_runs_the_program_through_execute_code():
    sbx = FakeSandbox([result(stdout="ok")], additional_packages=["numpy", "pandas"])
    await sbx._setup_python_channels()
    (code, kwargs), = sbx.calls
    assert kwargs["timeout"] == 300 and kwargs["files"] is None
    assert "numpy" in code and "pandas" in code


async def test_no_packages_runs_nothing(caplog):
    sbx = FakeSandbox(additional_packages=None)
    with caplog.at_level(logging.DEBUG):
        await sbx._setup_python_channels()
    assert sbx.calls == [] and caplog.records == []


@pytest.mark.parametrize("run, detail", [
    (result(ExecutionStatus.TIMEOUT, error="took too long"), "took too long"),
    (result(ExecutionStatus.ERROR, stderr="boom\n"), "boom\n"),
    (result(ExecutionStatus.ERROR), "error (exit code 1)"),
    (result(ExecutionStatus.UNKNOWN), "unknown (exit code 1)"),
])
async def test_install_failure(run, detail):
    sbx = FakeSandbox([run], additional_packages=["x", "y"])
    with pytest.raises(SandboxExecutionError) as info:
        await sbx._install_additional_packages()
    assert str(info.value) == f"Failed to install additional packages ['x', 'y']: {detail}"
    assert info.value.stage is Stage.PACKAGE_INSTALL
    assert info.value.__cause__ is None


async def test_install_exception_propagates_unwrapped():
    boom = RuntimeError("transport")
    sbx = FakeSandbox([boom], additional_packages=["x"])
    with pytest.raises(RuntimeError) as info:
        await sbx._install_additional_packages()
    assert info.value is boom


@pytest.mark.parametrize("packages, middle", [
    (None, ""),
    (["x", "y"], "['x', 'y'] was NOT installed. "),
])
async def test_non_python_setup_warns_once(caplog, packages, middle):
    sbx = FakeSandbox(language="r", additional_packages=packages)
    with caplog.at_level(logging.WARNING):
        await sbx._setup_python_channels()
    assert sbx.calls == []
    (record,) = caplog.records
    assert record.getMessage() == (
        "Skipping automatic Python setup for language 'r': `additional_packages` installs cover Python (pip) "
        f"only. {middle}The sandbox still executes 'r' normally \u2014 install packages yourself via "
        "`execute_command(...)`.")
    assert not hasattr(record, "error_code")


async def test_unsupported_language_install_raises_before_running():
    sbx = FakeSandbox(language="r", additional_packages=["x"])
    with pytest.raises(ValueError, match="cannot install packages for language 'r'"):
        await sbx._install_additional_packages()
    assert sbx.calls == []
    await FakeSandbox(language="r")._install_additional_packages()


# ---------------------------------------------------------------- upload

@pytest.fixture
def span_attrs(monkeypatch):
    calls = []
    monkeypatch.setattr(cis_module, "set_current_span_attributes", lambda **kw: calls.append(kw))
    return calls


def files(*pairs):
    return [Attachment.from_bytes(bytes=data, filename=name) for name, data in pairs]


@pytest.mark.parametrize("default_dir, upload_dir, expected", [
    ("/files", None, ["/files/a.csv", "/files/b.txt"]),
    (None, None, ["a.csv", "b.txt"]),
    ("/files", "/data/", ["/data/a.csv", "/data/b.txt"]),
    ("/files", "", ["a.csv", "b.txt"]),
])
async def test_upload_entries(span_attrs, default_dir, upload_dir, expected):
    sbx = WritingSandbox()
    sbx._DEFAULT_UPLOAD_DIR = default_dir
    await sbx._upload_files(files(("a.csv", b"0123456789"), ("b.txt", b"abcde")), upload_dir)
    assert sbx.written == [list(zip(expected, [b"0123456789", b"abcde"]))]
    assert span_attrs == [
        {"qx_sandbox.backend": "WritingSandbox", "qx_sandbox.file_count": 2, "qx_sandbox.total_bytes": 15,
         "qx_sandbox.sandbox_id": "sbx-1"},
        {"qx_sandbox.status": "success"},
    ]


async def test_upload_without_write_files(caplog, span_attrs):
    class MySandbox(FakeSandbox):
        pass

    sbx = MySandbox(sandbox_id=None)
    with caplog.at_level(logging.WARNING):
        with pytest.raises(SandboxExecutionError) as info:
            await sbx._upload_files(files(("a.csv", b"1")))
    text = ("Failed to upload 1 file(s) to sandbox backend 'MySandbox': "
            "MySandbox does not implement _write_files")
    assert str(info.value) == text and info.value.stage is Stage.EXECUTION
    assert isinstance(info.value.__cause__, NotImplementedError)
    (record,) = caplog.records
    assert record.getMessage() == text and record.levelno == logging.WARNING
    assert (record.error_code, record.backend, record.sandbox_id, record.file_count) == (
        Stage.EXECUTION, "MySandbox", None, 1)
    assert record.exc_info is None and "NotImplementedError" in record.exc_text
    assert span_attrs[-1] == {"qx_sandbox.status": "error"}


async def test_upload_wraps_a_backend_error_and_keeps_it_as_cause(span_attrs):
    inner = SandboxExecutionError("Provider confirmed only 1 of 2 file(s) were written", stage=Stage.EXECUTION)
    sbx = WritingSandbox()
    sbx._BACKEND = "e2b"
    sbx.write_error = inner
    with pytest.raises(SandboxExecutionError) as info:
        await sbx._upload_files(files(("a", b"1"), ("b", b"2")))
    assert str(info.value) == ("Failed to upload 2 file(s) to sandbox backend 'e2b': "
                               "Provider confirmed only 1 of 2 file(s) were written")
    assert info.value.__cause__ is inner and info.value is not inner


async def test_upload_wraps_an_error_whose_text_cannot_be_rendered(caplog, span_attrs):
    class Unprintable(OSError):
        def __str__(self):
            raise ValueError("no text")

    inner = Unprintable()
    sbx = WritingSandbox()
    sbx.write_error = inner
    with caplog.at_level(logging.WARNING):
        with pytest.raises(SandboxExecutionError) as info:
            await sbx._upload_files(files(("a", b"1")))
    text = f"Failed to upload 1 file(s) to sandbox backend 'WritingSandbox': {__name__}.{Unprintable.__qualname__}"
    assert str(info.value) == text and info.value.__cause__ is inner
    assert [r.getMessage() for r in caplog.records] == [text]


async def test_upload_of_a_timeout_is_transient(span_attrs):
    sbx = WritingSandbox()
    sbx.write_error = TimeoutError()
    with pytest.raises(SandboxExecutionError) as info:
        await sbx._upload_files(files(("a", b"1")))
    assert str(info.value).endswith("': ")
    assert info.value.transient is True


async def test_upload_cancellation_passes_through(caplog, span_attrs):
    sbx = WritingSandbox()
    sbx.write_delay = 10
    task = asyncio.create_task(sbx._upload_files(files(("a", b"1"))))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert caplog.records == []
    assert all("qx_sandbox.status" not in c for c in span_attrs)


def test_parent_calls_use_the_defining_class_not_the_module_name(monkeypatch):
    # A module attribute replaced by a subclass must not redirect the parent
    # calls that the classes' own methods make (as `super()` would not).
    monkeypatch.setattr(cis_module, "CodeInterpreterSandbox", FakeSandbox)
    from vorn_tools.code_interpreter.code_sandbox import base_sandbox

    monkeypatch.setattr(base_sandbox, "BaseSandbox", FakeSandbox)
    sbx = FakeSandbox(language="r", additional_packages=["x"])
    assert (sbx.language, sbx.additional_packages) == ("r", ["x"])
