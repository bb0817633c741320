"""Execution result records: the status enumeration, the two validated records and `create`."""

import asyncio
import enum
import inspect
import pickle

import pydantic
import pytest

from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus, FailureDetail
from vorn_tools.code_interpreter.redaction import register_secret

MODULE = "vorn_tools.code_interpreter.code_sandbox.models"
SECRET = "models-test-secret-51d0b7aa"
register_secret(SECRET)

S = ExecutionStatus


def test_status_is_a_plain_enumeration():
    assert [(m.name, m.value) for m in S] == [
        ("SUCCESS", "success"), ("ERROR", "error"), ("TIMEOUT", "timeout"), ("UNKNOWN", "unknown"),
    ]
    assert S.__bases__ == (enum.Enum,)
    assert not issubclass(S, str)
    assert S.SUCCESS != "success" and "error" not in {m for m in S}
    assert S("timeout") is S.TIMEOUT


def test_records_are_pydantic_models_at_their_public_path():
    for cls in (S, FailureDetail, ExecutionResult):
        assert (cls.__module__, cls.__qualname__) == (MODULE, cls.__name__)
    assert issubclass(FailureDetail, pydantic.BaseModel) and issubclass(ExecutionResult, pydantic.BaseModel)
    assert list(FailureDetail.model_fields) == ["exception_type", "retry_safe"]
    assert list(ExecutionResult.model_fields) == [
        "status", "code", "stdout", "stderr", "text", "error", "exit_code", "duration_ms", "failure",
    ]
    record = ExecutionResult(status=S.ERROR, failure=FailureDetail(exception_type="m.E", retry_safe=True))
    assert pickle.loads(pickle.dumps(record)) == record


def test_constructor_defaults():
    r = ExecutionResult(status=S.UNKNOWN)
    assert (r.code, r.stdout, r.stderr, r.text, r.error, r.exit_code, r.duration_ms, r.failure) == (
        "", "", "", "", "", 0, None, None,
    )


@pytest.mark.parametrize(
    "cls, kwargs",
    [
        (ExecutionResult, {}),
        (ExecutionResult, {"status": "finished"}),
        (ExecutionResult, {"status": S.SUCCESS, "exit_code": "zero"}),
        (ExecutionResult, {"status": S.SUCCESS, "duration_ms": "slow"}),
        (ExecutionResult, {"status": S.SUCCESS, "stdout": None}),
        (ExecutionResult, {"status": S.SUCCESS, "failure": {"exception_type": "x"}}),
        (FailureDetail, {"exception_type": "x"}),
        (FailureDetail, {"retry_safe": True}),
        (FailureDetail, {"exception_type": None, "retry_safe": True}),
    ],
)
def test_construction_validates_field_types(cls, kwargs):
    with pytest.raises(pydantic.ValidationError):
        cls(**kwargs)


def test_create_parameters():
    params = inspect.signature(ExecutionResult.create).parameters
    assert [(p.name, p.default) for p in params.values()] == [
        ("status", inspect.Parameter.empty), ("code", inspect.Parameter.empty), ("stdout", ""), ("stderr", ""),
        ("error", ""), ("duration_ms", None), ("failure", None),
    ]
    detail = FailureDetail(exception_type="a.B", retry_safe=False)
    by_position = ExecutionResult.create(S.ERROR, "c", "o", "e", "boom", 12, detail)
    assert by_position == ExecutionResult.create(
        status=S.ERROR, code="c", stdout="o", stderr="e", error="boom", duration_ms=12, failure=detail)
    assert (by_position.duration_ms, by_position.failure) == (12, detail)


@pytest.mark.parametrize("status, exit_code", [(S.SUCCESS, 0), (S.ERROR, 1), (S.TIMEOUT, 1), (S.UNKNOWN, 1)])
def test_create_minimal(status, exit_code):
    r = ExecutionResult.create(status, "print(1)")
    assert (r.status, r.code, r.exit_code) == (status, "print(1)", exit_code)
    assert (r.stdout, r.stderr, r.text, r.error, r.duration_ms, r.failure) == ("", "", "", "", None, None)


@pytest.mark.parametrize(
    "status, stdout, error, text, exit_code",
    [
        (S.SUCCESS, "out", "", "out", 0),
        (S.SUCCESS, "out", "warn", "warn", 0),  # the exit code follows the status alone
        (S.ERROR, "out", "Traceback...", "Traceback...", 1),
        (S.TIMEOUT, "partial", "", "partial", 1),
        (S.UNKNOWN, "", "", "", 1),
        (S.ERROR, "out", ValueError(), "out", 1),  # an empty masked message falls back to the output
    ],
)
def test_create_text_and_exit_code(status, stdout, error, text, exit_code):
    r = ExecutionResult.create(status=status, code="c", stdout=stdout, stderr="err", error=error)
    assert (r.text, r.exit_code, r.stderr) == (text, exit_code, "err")
    assert r.error == (error if isinstance(error, str) else "")


@pytest.mark.parametrize(
    "error, expected",
    [
        (f"NameError: {SECRET}", f"NameError: {SECRET}"),  # the program's own text reaches the model verbatim
        (ConnectionError(f"reset while sending {SECRET}"), "reset while sending [SECRET]"),
        (asyncio.CancelledError(f"cancelled {SECRET}"), "cancelled [SECRET]"),
        (KeyboardInterrupt(), ""),
    ],
    ids=["string", "exception", "cancellation", "interrupt"],
)
def test_create_masks_only_exceptions(error, expected):
    r = ExecutionResult.create(S.UNKNOWN, code=f"key = '{SECRET}'", stdout=f"out {SECRET}",
                               stderr=f"err {SECRET}", error=error)
    assert r.error == expected
    assert r.text == (expected or f"out {SECRET}")
    assert (r.code, r.stdout, r.stderr) == (f"key = '{SECRET}'", f"out {SECRET}", f"err {SECRET}")


def test_create_rejects_an_error_that_is_neither_text_nor_exception():
    with pytest.raises(pydantic.ValidationError):
        ExecutionResult.create(S.ERROR, "c", error=None)


def test_create_builds_the_class_it_is_called_on():
    class Tagged(ExecutionResult):
        tag: str = "t"

    r = Tagged.create(S.SUCCESS, "c", stdout="o")
    assert type(r) is Tagged and (r.text, r.tag) == ("o", "t")
