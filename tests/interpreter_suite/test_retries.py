"""Retries of sandbox creation and teardown."""

import asyncio
import logging
import secrets
import types

import pytest

from vorn_tools.code_interpreter.code_sandbox import utils
from vorn_tools.code_interpreter.errors import SandboxTerminateError, Stage
from vorn_tools.code_interpreter.redaction import register_secret

LOGGER = "vorn_tools.code_interpreter.code_sandbox.utils"


class FakeAsyncio:
    """Stands in for the module's `asyncio`: records sleeps and overall limits.

    `hang_sleep` makes every backoff sleep wait forever (until cancelled)."""

    def __init__(self):
        self.sleeps = []
        self.limits = []
        self.hang_sleep = False
        self.sleep_cancelled = False

    async def sleep(self, delay):
        self.sleeps.append(delay)
        if self.hang_sleep:
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                self.sleep_cancelled = True
                raise

    def wait_for(self, aw, timeout):
        self.limits.append(timeout)
        return asyncio.wait_for(aw, timeout)


@pytest.fixture
def aio(monkeypatch):
    fake = FakeAsyncio()
    monkeypatch.setattr(utils, "asyncio", fake)
    return fake


@pytest.fixture
def retry_log(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)

    def lines():
        return [r.getMessage() for r in caplog.records if r.name == LOGGER]

    return lines


class Operation:
    """A zero-argument coroutine function whose attempts follow a script:
    an exception instance is raised, anything else is returned."""

    def __init__(self, *outcomes):
        self.outcomes = list(outcomes)
        self.calls = 0

    async def __call__(self):
        outcome = self.outcomes[min(self.calls, len(self.outcomes) - 1)]
        self.calls += 1
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


def wrapped(inner, how):
    outer = RuntimeError("provider wrapper")
    setattr(outer, how, inner)
    return outer


# ---------------------------------------------------------------- attempt loop


async def test_create_retries_transient_failures_then_returns(aio, retry_log):
    handle = object()
    op = Operation(ConnectionError("pull 1"), TimeoutError("pull 2"), handle)
    result = await utils.create_with_retry(op, is_transient=lambda e: isinstance(e, OSError))
    assert result is handle
    assert op.calls == 3
    assert aio.sleeps == [2.0, 2.0]
    assert aio.limits == [None]
    assert retry_log() == [
        "Sandbox operation retry 1/3 after: pull 1",
        "Sandbox operation retry 2/3 after: pull 2",
    ]


async def test_single_attempt_reraises_without_consulting_predicate(aio, retry_log):
    failure = TimeoutError("once")
    seen = []
    op = Operation(failure)
    with pytest.raises(TimeoutError) as info:
        await utils.create_with_retry(op, is_transient=lambda e: seen.append(e) or True, attempts=1)
    assert info.value is failure
    assert (op.calls, seen, aio.sleeps, retry_log()) == (1, [], [], [])


async def test_rejected_failure_is_reraised_after_walking_the_cause_chain(aio, retry_log):
    root = KeyError("bad template")
    failure = wrapped(root, "__cause__")
    seen = []
    op = Operation(failure)
    with pytest.raises(RuntimeError) as info:
        await utils.create_with_retry(op, is_transient=lambda e: seen.append(e) and False)
    assert info.value is failure
    assert seen == [failure, root]
    assert (op.calls, aio.sleeps, retry_log()) == (1, [], [])


@pytest.mark.parametrize(("how", "retried"), [("__cause__", True), ("__context__", False)])
async def test_predicate_sees_explicit_causes_only(aio, how, retried):
    op = Operation(wrapped(ConnectionError("reset"), how), "ok")
    call = utils.create_with_retry(op, is_transient=lambda e: isinstance(e, ConnectionError))
    if retried:
        assert await call == "ok"
    else:
        with pytest.raises(RuntimeError):
            await call
    assert op.calls == (2 if retried else 1)


async def test_cause_chain_with_a_cycle_ends(aio):
    a, b = RuntimeError("a"), RuntimeError("b")
    a.__cause__, b.__cause__ = b, a
    seen = []
    with pytest.raises(RuntimeError) as info:
        await utils.create_with_retry(Operation(a), is_transient=lambda e: seen.append(e) and False)
    assert info.value is a and seen == [a, b]


async def test_predicate_error_propagates_without_another_attempt(aio):
    def judge(exc):
        raise LookupError("predicate broke")

    failure = ConnectionError("x")
    op = Operation(failure, "ok")
    with pytest.raises(LookupError, match="predicate broke") as info:
        await utils.create_with_retry(op, is_transient=judge)
    assert op.calls == 1 and aio.sleeps == []
    # Raised while the failure was being handled: it stays reachable.
    assert info.value.__context__ is failure


class Interrupt(BaseException):
    pass


async def test_non_exception_exits_are_not_retried_or_logged(aio, retry_log):
    op = Operation(Interrupt(), "ok")
    with pytest.raises(Interrupt):
        await utils.kill_with_retry(op)
    assert (op.calls, aio.sleeps, retry_log()) == (1, [], [])


async def test_retry_log_goes_through_the_module_logger_and_is_masked(aio, retry_log, monkeypatch):
    secret = "vt-" + secrets.token_hex(12)
    register_secret(secret)
    await utils.kill_with_retry(Operation(RuntimeError(f"token {secret} refused"), None), attempts=2)
    assert retry_log() == ["Sandbox operation retry 1/2 after: token [SECRET] refused"]

    # The logger is looked up when the line is written.
    stub = types.SimpleNamespace(lines=[])
    stub.info = lambda message, *args, **kw: stub.lines.append((message, args, kw))
    monkeypatch.setattr(utils, "logger", stub)
    await utils.kill_with_retry(Operation(RuntimeError("again"), None), attempts=2)
    assert stub.lines == [("Sandbox operation retry 1/2 after: again", (), {})]


# ---------------------------------------------------------------- kill and terminate


async def test_kill_fails_every_time_under_default_budget(aio, retry_log):
    errors = [RuntimeError(f"kill {i}") for i in (1, 2, 3)]
    op = Operation(*errors)
    with pytest.raises(RuntimeError) as info:
        await utils.kill_with_retry(op)
    assert info.value is errors[2]
    assert op.calls == 3
    assert aio.sleeps == [0.5, 0.5]
    assert aio.limits == [10]
    assert retry_log() == ["Sandbox operation retry 1/3 after: kill 1", "Sandbox operation retry 2/3 after: kill 2"]


@pytest.mark.parametrize(
    ("kwargs", "backoff"),
    [
        ({"total_timeout": 1}, 1 / 6),
        ({"total_timeout": 10}, 0.5),
        ({"total_timeout": 2, "attempts": 2, "backoff": 3.0}, 0.5),
        ({"total_timeout": 60, "backoff": 0}, 0),
    ],
)
async def test_kill_backoff_is_lowered_to_fit_the_budget(aio, kwargs, backoff):
    attempts = kwargs.get("attempts", 3)
    assert await utils.kill_with_retry(Operation(*[OSError("no")] * (attempts - 1), "killed"), **kwargs) is None
    assert aio.sleeps == pytest.approx([backoff] * (attempts - 1))
    assert aio.limits == [kwargs["total_timeout"]]


async def test_terminate_wraps_the_last_kill_error(aio):
    errors = [ConnectionError(f"kill {i}") for i in (1, 2, 3)]
    op = Operation(*errors)
    with pytest.raises(SandboxTerminateError) as info:
        await utils.terminate_with_retry(op, timeout=1, error_message="Failed to terminate E2B sandbox: {}")
    assert str(info.value) == "Failed to terminate E2B sandbox: kill 3"
    assert info.value.stage is Stage.TERMINATE
    assert info.value.__cause__ is errors[2]
    assert aio.sleeps == pytest.approx([1 / 6, 1 / 6])
    assert aio.limits == [1]


async def test_terminate_error_that_cannot_be_built_keeps_the_kill_error(aio):
    failure = OSError("gone")
    with pytest.raises(IndexError) as info:
        await utils.terminate_with_retry(Operation(failure), timeout=1, error_message="{1}")
    assert info.value.__context__ is failure


async def test_terminate_succeeds_quietly(aio):
    op = Operation(OSError("first"), "done")
    assert await utils.terminate_with_retry(op, timeout=5, error_message="x {}") is None
    assert op.calls == 2


# ---------------------------------------------------------------- argument checks


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda op: utils.create_with_retry(op, is_transient=bool, attempts=0), "`attempts` must be at least 1"),
        (lambda op: utils.create_with_retry(op, is_transient=bool, backoff=-0.1), "`backoff` must be non-negative"),
        (lambda op: utils.create_with_retry(op, is_transient=bool, total_timeout=0), "`total_timeout` must be positive"),
        (lambda op: utils.kill_with_retry(op, total_timeout=0), "`total_timeout` must be positive"),
        (lambda op: utils.kill_with_retry(op, total_timeout=-2), "`total_timeout` must be positive"),
        (lambda op: utils.kill_with_retry(op, attempts=0), "`attempts` must be at least 1"),
        (lambda op: utils.kill_with_retry(op, backoff=-1), "`backoff` must be non-negative"),
        (lambda op: utils.terminate_with_retry(op, timeout=0, error_message="{}"), "`timeout` must be positive"),
        (lambda op: utils.terminate_with_retry(op, timeout=-1, error_message="{}"), "`timeout` must be positive"),
    ],
)
async def test_argument_checks_run_when_awaited(aio, call, message):
    op = Operation("never")
    coro = call(op)  # nothing is checked before the coroutine runs
    with pytest.raises(ValueError) as info:
        await coro
    assert str(info.value) == message
    assert op.calls == 0 and aio.limits == []


def test_required_keywords():
    with pytest.raises(TypeError):
        utils.create_with_retry(Operation("x"))
    with pytest.raises(TypeError):
        utils.terminate_with_retry(Operation("x"), timeout=1)


# ---------------------------------------------------------------- overall limit and cancellation


class Hang:
    """An operation whose attempts never finish; records their cancellation."""

    def __init__(self):
        self.calls = 0
        self.cancelled = 0

    async def __call__(self):
        self.calls += 1
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            self.cancelled += 1
            raise


async def test_limit_expiring_inside_an_attempt(aio):
    op = Hang()
    with pytest.raises(TimeoutError):
        await utils.create_with_retry(op, is_transient=lambda e: True, total_timeout=0.05)
    assert (op.calls, op.cancelled) == (1, 1)


async def test_limit_expiring_during_backoff(aio, retry_log):
    aio.hang_sleep = True
    op = Operation(OSError("first"), "late")
    with pytest.raises(TimeoutError):
        await utils.kill_with_retry(op, total_timeout=0.05)
    assert op.calls == 1 and aio.sleep_cancelled
    assert retry_log() == ["Sandbox operation retry 1/3 after: first"]


async def test_terminate_turns_an_expired_budget_into_terminate_error(aio):
    with pytest.raises(SandboxTerminateError) as info:
        await utils.terminate_with_retry(Hang(), timeout=0.05, error_message="Failed to terminate OpenSandbox: {}")
    assert isinstance(info.value.__cause__, TimeoutError)
    assert info.value.stage is Stage.TERMINATE


@pytest.mark.parametrize("wrapper", ["create", "terminate"])
async def test_caller_cancellation_during_backoff_passes_through(aio, wrapper):
    aio.hang_sleep = True
    op = Operation(OSError("first"), "late")
    if wrapper == "create":
        coro = utils.create_with_retry(op, is_transient=lambda e: True)
    else:
        coro = utils.terminate_with_retry(op, timeout=30, error_message="{}")
    task = asyncio.ensure_future(coro)
    while not aio.sleeps:
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert op.calls == 1 and aio.sleep_cancelled
