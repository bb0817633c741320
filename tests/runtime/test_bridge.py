"""The native coroutine bridge against asyncio and the coroutine protocol.

Every check goes through the diagnostic coroutines of `vorn_tools._native_selftest`,
each a few lines of C++ showing one way a native body awaits, catches, raises or
cleans up. Scenarios that depend on how a task drives its coroutine run under both
the C `asyncio.Task` and the pure-Python one.
"""

import asyncio
import collections.abc
import contextvars
import functools
import gc
import inspect
import subprocess
import sys
import types
import warnings
import weakref

import pytest

from vorn_tools import _native_selftest as st

# A stray "never awaited" warning or an unraisable error from a finalizer fails the test.
pytestmark = pytest.mark.filterwarnings("error")


def _py_task_factory(loop, coro, **kwargs):
    return asyncio.tasks._PyTask(coro, loop=loop, **kwargs)


@pytest.fixture(params=["c_task", "py_task"])
def run(request):
    """Runs a coroutine to completion on a fresh loop whose tasks are of the chosen kind."""
    factory = _py_task_factory if request.param == "py_task" else None

    def run(coro):
        with asyncio.Runner() as runner:
            runner.get_loop().set_task_factory(factory)
            return runner.run(coro)

    run.kind = request.param
    return run


# ---------------------------------------------------------------- awaitables


async def _ready(value):
    return value


async def _later(value):
    await asyncio.sleep(0)
    return value


async def _fail_now(exc):
    raise exc


async def _fail_later(exc):
    await asyncio.sleep(0)
    raise exc


@types.coroutine
def _gen_later(value):
    yield  # a bare yield: the task reschedules the coroutine
    return value


@types.coroutine
def _gen_fail(exc):
    yield
    raise exc


class _AwaitDelegating:
    """An object whose __await__ is a generator delegating to another awaitable."""

    def __init__(self, inner):
        self.inner = inner

    def __await__(self):
        return (yield from self.inner.__await__())


def _done_future(value):
    fut = asyncio.get_running_loop().create_future()
    fut.set_result(value)
    return fut


def _soon_future(value):
    fut = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_soon(fut.set_result, value)
    return fut


def _failed_future(exc):
    fut = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_soon(fut.set_exception, exc)
    return fut


AWAITABLES = {
    "coroutine, no suspension": _ready,
    "coroutine, suspends": _later,
    "done future": _done_future,
    "pending future": _soon_future,
    "types.coroutine generator": _gen_later,
    "__await__ generator": lambda v: _AwaitDelegating(_later(v)),
    "__await__ over a native coroutine": lambda v: _AwaitDelegating(st.await_value(_later(v))),
    "native, no suspension": st.return_value,
    "native, suspends": lambda v: st.await_value(asyncio.sleep(0, v)),
}

FAILING = {
    "coroutine, no suspension": _fail_now,
    "coroutine, suspends": _fail_later,
    "failed future": _failed_future,
    "types.coroutine generator": _gen_fail,
    "__await__ generator": lambda e: _AwaitDelegating(_fail_later(e)),
    "native": lambda e: st.await_value(_fail_later(e)),
}


@pytest.mark.parametrize("make", AWAITABLES.values(), ids=AWAITABLES.keys())
def test_native_body_awaits_any_awaitable(run, make):
    value = ("result", 1)  # a tuple must not be unpacked on the way

    async def main():
        direct = await st.await_value(make(value))
        # several awaits in one body, each kind after another
        many = await st.await_all(make(value), make(value), st.return_value(None))
        return direct, many

    direct, many = run(main())
    assert direct is value
    assert many == [value, value, None]


@pytest.mark.parametrize("make", FAILING.values(), ids=FAILING.keys())
def test_native_body_sees_the_very_exception(run, make):
    async def main():
        exc = KeyError("boom")
        with pytest.raises(KeyError) as raised:
            await st.await_value(make(exc))
        assert raised.value is exc
        assert exc.__traceback__ is not None
        other = LookupError("caught")
        outcome, caught = await st.await_catch(make(other))
        assert outcome == "caught" and caught is other

    run(main())


@pytest.mark.parametrize(
    "value",
    [None, (1, 2), (), StopIteration("as a value"), KeyError("as a value"), [1]],
    ids=["None", "tuple", "empty tuple", "StopIteration instance", "exception instance", "list"],
)
def test_results_pass_unchanged_to_python_await(value):
    async def main():
        assert await st.return_value(value) is value
        assert await st.await_value(_later(value)) is value

    asyncio.run(main())


class _BadAwait:
    def __init__(self, result):
        self.result = result

    def __await__(self):
        return self.result


@pytest.mark.parametrize(
    "awaitable, message",
    [
        (42, "'int' object can't be awaited"),
        (_BadAwait(7), "__await__() returned non-iterator of type 'int'"),
    ],
)
def test_non_awaitables_fail_in_the_body(awaitable, message):
    async def main():
        with pytest.raises(TypeError) as raised:
            await st.await_value(awaitable)
        assert str(raised.value) == message

    asyncio.run(main())


def test_asyncio_entry_points_accept_native_coroutines(run):
    coro = st.await_value(asyncio.sleep(0, "ran"))
    assert asyncio.iscoroutine(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    assert inspect.isawaitable(coro)
    assert not inspect.iscoroutine(coro)  # only interpreter-made coroutines qualify
    assert run(coro) == "ran"  # as the main coroutine of the loop
    assert asyncio.run(st.return_value(5)) == 5

    async def main():
        assert type(asyncio.current_task()) is (asyncio.tasks._PyTask if run.kind == "py_task" else asyncio.Task)
        inner = st.await_value(asyncio.sleep(0.001, "task"))
        task = asyncio.create_task(inner)
        assert task.get_coro() is inner
        fut = asyncio.ensure_future(st.return_value("future"))
        return await task, await fut

    assert run(main()) == ("task", "future")


def test_wait_for_and_timeout_cancel_the_native_body(run):
    async def main():
        log = []

        async def cleanup(tag):
            await asyncio.sleep(0)
            log.append(tag)

        assert await asyncio.wait_for(st.await_value(_later("fast")), 5) == "fast"
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(st.await_with_cleanup(asyncio.sleep(10), cleanup("wait_for")), 0.01)
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.01):
                await st.await_with_cleanup(asyncio.sleep(10), cleanup("timeout"))
        assert log == ["wait_for", "timeout"]

    run(main())


def test_gather_shield_and_task_group(run):
    async def main():
        results = await asyncio.gather(
            st.return_value(1), st.raise_cpp("bad"), st.await_value(_later(3)), return_exceptions=True
        )
        assert results[0] == 1 and results[2] == 3
        assert type(results[1]) is ValueError and str(results[1]) == "bad"

        # shield: the outer waiter is cancelled, the native coroutine finishes
        inner = asyncio.ensure_future(st.await_value(asyncio.sleep(0.02, "shielded")))
        waiter = asyncio.ensure_future(asyncio.shield(inner))
        await asyncio.sleep(0)
        waiter.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiter
        assert await inner == "shielded"

        # TaskGroup: a failing native child cancels its native sibling, whose cleanup runs
        log = []

        async def cleanup():
            log.append("sibling cleaned up")

        async def fail_soon():
            await asyncio.sleep(0.01)
            return await st.raise_cpp("child failed")

        with pytest.raises(ExceptionGroup) as raised:
            async with asyncio.TaskGroup() as tg:
                tg.create_task(st.await_with_cleanup(asyncio.sleep(10), cleanup()))
                tg.create_task(st.await_value(fail_soon()))
        [err] = raised.value.exceptions
        assert type(err) is ValueError and str(err) == "child failed"
        assert log == ["sibling cleaned up"]

    run(main())


# ---------------------------------------------------------------- cancellation


@types.coroutine
def _yield_forever(log):
    """Suspends with bare yields, so a cancel is thrown into the coroutine chain."""
    try:
        while True:
            yield
    except asyncio.CancelledError:
        log.append("innermost")
        raise


async def _sleep_logged(log):
    try:
        await asyncio.sleep(10)
    except asyncio.CancelledError:
        log.append("innermost")
        raise


@pytest.mark.parametrize("inner", [_sleep_logged, _yield_forever], ids=["waiting on a future", "bare yields"])
def test_cancel_reaches_the_innermost_awaitable_first(run, inner):
    async def main():
        log = []
        task = asyncio.create_task(st.await_catch(st.await_value(inner(log))))
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        task.cancel("stop")
        outcome, exc = await task  # the outer native body caught and swallowed it
        assert outcome == "caught"
        assert isinstance(exc, asyncio.CancelledError) and exc.args == ("stop",)
        assert log == ["innermost"]
        assert not task.cancelled()

    run(main())


def test_cancel_swallowed_or_cleaned_up_then_reraised(run):
    async def main():
        task = asyncio.create_task(st.await_swallow_cancel(asyncio.sleep(10)))
        await asyncio.sleep(0)
        task.cancel()
        assert await task == "swallowed"

        log = []

        async def cleanup():
            await asyncio.sleep(0)  # the cleanup itself may suspend
            log.append("cleanup")

        task = asyncio.create_task(st.await_with_cleanup(asyncio.sleep(10), cleanup()))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()
        assert log == ["cleanup"]

    run(main())


def test_chain_levels_resumed_by_one_step_report_its_true_outcome(run):
    # One step of a chain that finishes the innermost level resumes the levels
    # above it: whatever they end with (an error, a new suspension on a native
    # cleanup, a result) is what the task sees.
    def boom():
        raise LookupError("after the result")

    async def main():
        loop = asyncio.get_running_loop()
        log = []

        async def cleanup():
            await asyncio.sleep(0)
            log.append("cleanup")

        fut = loop.create_future()
        task = asyncio.create_task(st.await_value(st.call_after(st.await_value(fut), boom)))
        await asyncio.sleep(0)
        fut.set_result("value")
        with pytest.raises(LookupError, match="after the result"):
            await task

        for make in (
            lambda f: st.await_with_cleanup(f, st.await_value(cleanup())),
            lambda f: st.await_value(st.await_with_cleanup(st.await_value(f), st.await_value(cleanup()))),
        ):
            fut = loop.create_future()
            task = asyncio.create_task(make(fut))
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert task.cancelled()
        assert log == ["cleanup", "cleanup"]

        fut = loop.create_future()
        task = asyncio.create_task(st.await_value(st.await_all(st.await_value(fut), _later("next"))))
        await asyncio.sleep(0)
        fut.set_result("first")
        assert await task == ["first", "next"]

    run(main())


class _Deferred:
    """An awaitable built only when awaited."""

    def __init__(self, build):
        self.build = build

    def __await__(self):
        return self.build().__await__()


def test_second_cancel_during_shielded_cleanup(run):
    async def main():
        log = []
        teardowns = []

        async def teardown():
            log.append("teardown started")
            await asyncio.sleep(0.05)
            log.append("teardown finished")

        def shielded_teardown():
            teardowns.append(asyncio.ensure_future(teardown()))
            return asyncio.shield(teardowns[0])

        task = asyncio.create_task(st.await_with_cleanup(asyncio.sleep(10), _Deferred(shielded_teardown)))
        await asyncio.sleep(0)
        task.cancel("first")
        await asyncio.sleep(0.01)
        assert log == ["teardown started"] and not task.done()
        task.cancel("second")
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()
        await teardowns[0]  # the shielded teardown was not interrupted
        assert log == ["teardown started", "teardown finished"]

    run(main())


# ---------------------------------------------------------------- exceptions out of C++


def test_raise_from_sets_cause_and_context(run):
    async def main():
        original = OSError("provider down")
        new = RuntimeError("wrapped")
        with pytest.raises(RuntimeError) as raised:
            await st.await_raise_from(_fail_later(original), new)
        assert raised.value is new
        assert new.__cause__ is original
        assert new.__context__ is original
        assert new.__suppress_context__

    run(main())


def test_stop_iteration_and_cpp_exceptions_are_translated():
    async def main():
        with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as raised:
            await st.raise_stop()
        cause = raised.value.__cause__
        assert type(cause) is StopIteration and cause.args == ("leaked",)
        with pytest.raises(ValueError) as raised:
            await st.raise_cpp("invalid argument from C++")
        assert raised.value.args == ("invalid argument from C++",)

    asyncio.run(main())


# ---------------------------------------------------------------- protocol and lifetime


@types.coroutine
def _pending(log, tag="inner"):
    try:
        yield "suspended"
    except GeneratorExit:
        log.append(f"{tag} closed")
        raise
    return "resumed"


def test_close_of_a_half_run_coroutine_runs_cpp_cleanup():
    log = []
    coro = st.guarded(_pending(log), lambda: log.append("frame destroyed"))
    assert coro.send(None) == "suspended"  # the yielded value passes through
    assert coro.cr_suspended and coro.cr_await is not None
    assert coro.close() is None
    assert log == ["inner closed", "frame destroyed"]
    assert not coro.cr_suspended

    log = []

    async def cleanup():  # runs to completion without suspending
        log.append("awaited cleanup")

    coro = st.await_with_cleanup(_pending(log), cleanup())
    coro.send(None)
    coro.close()
    assert log == ["inner closed", "awaited cleanup"]

    log = []
    coro = st.guarded(_pending(log), lambda: log.append(("frame destroyed", ref())))
    coro.send(None)
    ref = weakref.ref(coro)
    del coro  # the finalizer closes like close(); as for generators, weak references are already dead
    assert log == ["inner closed", ("frame destroyed", None)]


def test_close_when_the_body_ignores_generator_exit():
    log = []
    coro = st.ignore_exit(_pending(log, "first"), _pending(log, "second"))
    coro.send(None)
    with pytest.raises(RuntimeError, match="^coroutine ignored GeneratorExit$"):
        coro.close()
    assert log == ["first closed", "second closed"]
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        coro.send(None)


def test_unstarted_coroutines_close_and_throw_without_warning():
    log = []
    inner = _pending(log)
    ref = weakref.ref(inner)
    coro = st.guarded(inner, lambda: log.append("frame destroyed"))
    del inner
    coro.close()
    coro.close()  # closing twice is harmless; no warning (warnings are errors here)
    assert ref() is None  # the parameters went with the frame
    assert log == []  # the body's locals were never constructed

    coro = st.await_value(None)
    exc = KeyError("thrown")
    with pytest.raises(KeyError) as raised:
        coro.throw(exc)
    assert raised.value is exc
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)

    coro = st.await_value(None)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    coro.close()


def test_throw_is_forwarded_to_the_delegate():
    log = []

    @types.coroutine
    def recovers():
        try:
            yield "waiting"
        except KeyError as e:
            log.append(e)
            return "recovered"

    coro = st.await_value(recovers())
    coro.send(None)
    exc = KeyError("in")
    with pytest.raises(StopIteration) as raised:
        coro.throw(exc)
    assert raised.value.value == "recovered"
    assert log == [exc]

    coro = st.await_catch(_pending([]))
    coro.send(None)
    with pytest.raises(StopIteration) as raised:
        coro.throw(exc)
    assert raised.value.value == ("caught", exc)


@pytest.mark.parametrize(
    "make, name",
    [
        (lambda: st.await_value(None), "await_value"),
        (lambda: st.Probe(1).fetch(None), "Probe.fetch"),
        (lambda: st.Probe.make(1), "Probe.make"),
    ],
)
def test_never_awaited_warns(make, name):
    coro = make()
    assert coro.__qualname__ == name
    assert coro.__name__ == name.rpartition(".")[2]
    with pytest.warns(RuntimeWarning, match=rf"^coroutine '{name}' was never awaited$"):
        del coro


def test_never_awaited_in_a_cycle_warns_when_collected():
    with pytest.warns(RuntimeWarning, match=r"^coroutine 'hold' was never awaited$"):
        box = []
        box.append(st.hold(box, None))
        del box
        gc.collect()


def test_reentry_and_reuse_are_refused():
    outer = None

    async def reenter():
        assert outer.cr_running
        return outer.send(None)

    outer = st.await_catch(reenter())
    with pytest.raises(StopIteration) as raised:
        outer.send(None)
    outcome, exc = raised.value.value
    assert outcome == "caught"
    assert type(exc) is ValueError and str(exc) == "coroutine already executing"

    async def main():
        coro = st.return_value(1)
        assert await coro == 1
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            await coro

    asyncio.run(main())


_DEEP_NESTING = """
import asyncio
from vorn_tools import _native_selftest as st

async def main():
    assert await st.nested(500) == 500
    try:
        await st.nested(200_000)
    except RecursionError as e:
        print(e)
    assert await st.nested(500) == 500  # the recursion budget is restored

asyncio.run(main())
"""


def test_deep_native_nesting_raises_recursion_error():
    # in a child process: if the guard fails, the C stack overflows
    done = subprocess.run([sys.executable, "-c", _DEEP_NESTING], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "maximum recursion depth exceeded in a native coroutine\n"


# Runs in the main thread or in a thread with the stack size given by argv: the
# deepest chain of native coroutines gives way with RecursionError, and a chain
# as deep as the deepest one that starts survives the trips that cost the most
# stack per level (a result, an exception thrown in, a cancellation, closing it,
# dropping it).
_SMALL_STACK = """
import asyncio, gc, sys, threading
from vorn_tools import _native_selftest as st

async def deepest():
    low, high = 1, 200_000  # nested(low) is known to start, nested(high + 1) not
    while low < high:
        mid = (low + high + 1) // 2
        try:
            await st.nested(mid)
            low = mid
        except RecursionError:
            high = mid - 1
    return low

async def main():
    try:
        await st.nested(200_000)
    except RecursionError as e:
        print(e)
    depth = await deepest()
    assert await st.nested(depth) == depth
    loop = asyncio.get_running_loop()
    for how in ("result", "throw", "cancel"):
        future = loop.create_future()
        chain = future
        for _ in range(depth):
            chain = st.await_value(chain)
        task = asyncio.ensure_future(chain)
        for _ in range(3):
            await asyncio.sleep(0)  # the chain is now suspended on the future
        if how == "result":
            future.set_result(how)
        elif how == "throw":
            future.set_exception(LookupError(how))
        else:
            task.cancel()
        try:
            print(how, await task)
        except (LookupError, asyncio.CancelledError) as e:
            print(how, type(e).__name__)
    for how in ("close", "drop"):
        future = loop.create_future()
        chain = future
        for _ in range(depth):
            chain = st.await_value(chain)
        assert chain.send(None) is future  # suspended on the future, all the way down
        if how == "close":
            chain.close()
        del chain
        gc.collect()
        print(how, "ok")

def thread_main():
    asyncio.run(main())
    print("done")

if sys.argv[1] == "main":
    thread_main()
else:
    threading.stack_size(int(sys.argv[1]))
    worker = threading.Thread(target=thread_main)
    worker.start()
    worker.join()
"""


def _limited_stack(size):
    def limit():
        import resource

        resource.setrlimit(resource.RLIMIT_STACK, (size, resource.getrlimit(resource.RLIMIT_STACK)[1]))

    return limit


@pytest.mark.parametrize(
    "where, preexec",
    [("262144", None), ("1048576", None), ("8388608", None), ("main", _limited_stack(1 << 20))],
    ids=["thread-256KiB", "thread-1MiB", "thread-8MiB", "main-thread-1MiB-rlimit"],
)
def test_deep_native_nesting_on_a_small_stack_raises_recursion_error(where, preexec):
    # the thread's real stack decides how deep a chain may go, on small and large stacks alike
    done = subprocess.run(
        [sys.executable, "-c", _SMALL_STACK, where],
        capture_output=True,
        text=True,
        timeout=120,
        preexec_fn=preexec,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "maximum recursion depth exceeded in a native coroutine",
        "result result",
        "throw LookupError",
        "cancel CancelledError",
        "close ok",
        "drop ok",
        "done",
    ]


def test_context_variables_are_the_tasks(run):
    var = contextvars.ContextVar("var", default="unset")

    async def main():
        tasks = []
        for value in ("first", "second"):
            ctx = contextvars.copy_context()
            ctx.run(var.set, value)
            tasks.append(asyncio.create_task(st.call_after(asyncio.sleep(0.001), var.get), context=ctx))
        var.set("main")
        return [r for _, r in await asyncio.gather(*tasks)], await st.call_after(_later(0), var.get)

    assert run(main()) == (["first", "second"], (0, "main"))


def test_coroutine_methods_keep_their_instance_alive():
    async def main():
        probe = st.Probe("value")
        ref = weakref.ref(probe)
        coro = probe.fetch(_later("fetched"))
        del probe
        gc.collect()
        assert ref() is not None
        assert await coro == ("value", "fetched")
        del coro
        assert ref() is None  # released with the finished frame

        made = await st.Probe.make(7)
        assert type(made) is st.Probe and made.value == 7

    asyncio.run(main())


def test_native_functions_look_like_coroutine_functions():
    probe = st.Probe(1)
    for fn in (st.await_value, st.Probe.fetch, probe.fetch, st.Probe.make):
        assert inspect.iscoroutinefunction(fn)
    assert not inspect.iscoroutinefunction(st.Probe.__init__)

    assert str(inspect.signature(st.await_with_cleanup)) == "(aw, cleanup)"
    assert str(inspect.signature(st.await_all)) == "(*aws)"
    assert str(inspect.signature(st.Probe.fetch)) == "(self, aw)"
    assert str(inspect.signature(probe.fetch)) == "(aw)"
    assert str(inspect.signature(st.Probe.make)) == "(value)"

    with pytest.raises(TypeError, match=r"^Probe\.fetch\(\) missing 1 required positional argument: 'aw'$"):
        probe.fetch()
    with pytest.raises(TypeError, match=r"^await_value\(\) takes 1 positional argument but 2 were given$"):
        st.await_value(1, 2)

    for fn, qualname in ((st.await_value, "await_value"), (st.Probe.fetch, "Probe.fetch")):

        @functools.wraps(fn)
        async def wrapper(*args, **kwargs):
            return await fn(*args, **kwargs)

        assert wrapper.__wrapped__ is fn
        assert wrapper.__name__ == fn.__name__ == qualname.rpartition(".")[2]
        assert wrapper.__qualname__ == qualname
        assert wrapper.__module__ == "vorn_tools._native_selftest"
        assert wrapper.__doc__ == fn.__doc__
        assert inspect.signature(wrapper) == inspect.signature(fn)

    assert asyncio.run(wrapper(st.Probe(2), _later(3))) == (2, 3)


# ---------------------------------------------------------------- async with


class _Manager:
    def __init__(self, suppress=False):
        self.suppress = suppress
        self.exited_with = None

    async def __aenter__(self):
        await asyncio.sleep(0)
        return "entered"

    async def __aexit__(self, exc_type, exc, tb):
        await asyncio.sleep(0)
        self.exited_with = (exc_type, exc, tb)
        return self.suppress


def _traceback_entries(tb):
    entries = []
    while tb is not None:
        entries.append(tb)
        tb = tb.tb_next
    return entries


def test_async_context_helper(run):
    async def main():
        cm = _Manager()
        assert await st.async_with(cm, _later("body")) == ("entered", "body")
        assert cm.exited_with == (None, None, None)

        exc = KeyError("body failed")
        cm = _Manager()
        with pytest.raises(KeyError) as raised:
            await st.async_with(cm, _fail_later(exc))
        assert raised.value is exc
        exc_type, exc_seen, tb = cm.exited_with
        assert exc_type is KeyError and exc_seen is exc
        assert tb in _traceback_entries(exc.__traceback__)  # the traceback as it was on exit

        cm = _Manager(suppress=True)
        assert await st.async_with(cm, _fail_later(exc)) == ("entered", None)
        assert cm.exited_with[1] is exc

        with pytest.raises(TypeError, match="does not support the asynchronous context manager protocol"):
            await st.async_with(object(), None)

    run(main())


def test_error_raised_on_exit_has_the_body_error_as_context(run):
    class Failing(_Manager):
        async def __aexit__(self, exc_type, exc, tb):
            await asyncio.sleep(0)
            raise RuntimeError("close failed")

    async def main():
        exc = KeyError("body failed")
        with pytest.raises(RuntimeError, match="close failed") as raised:
            await st.async_with(Failing(), _fail_later(exc))
        assert raised.value.__context__ is exc

    run(main())


def test_async_context_helper_sees_cancellation(run):
    async def main():
        cm = _Manager()
        task = asyncio.create_task(st.async_with(cm, asyncio.sleep(10)))
        await asyncio.sleep(0.001)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert cm.exited_with[0] is asyncio.CancelledError

    run(main())


def test_never_awaited_under_warnings_as_errors_is_unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr("sys.unraisablehook", seen.append)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        coro = st.await_value(None)
        del coro
    [unraisable] = seen
    assert type(unraisable.exc_value) is RuntimeWarning
    assert str(unraisable.exc_value) == "coroutine 'await_value' was never awaited"


# ---------------------------------------------------------------- ends and failures reported, not thrown


async def _agen(values, fail=None):
    for value in values:
        await asyncio.sleep(0)
        yield value
    if fail is not None:
        raise fail


class _Countdown:
    """An async iterator whose __anext__ itself raises StopAsyncIteration at the end."""

    def __init__(self, n):
        self.n = n

    def __aiter__(self):
        return self

    def __anext__(self):
        if self.n == 0:
            raise StopAsyncIteration
        self.n -= 1
        return _later(self.n)


STREAMS = {
    "async generator": lambda: _agen(["a", ("b", 1), None]),
    "empty async generator": lambda: _agen([]),
    "__anext__ ends the iteration itself": lambda: _Countdown(3),
}


@pytest.mark.parametrize("make", STREAMS.values(), ids=STREAMS.keys())
def test_async_for_steps_see_every_item_then_the_end(run, make):
    async def main():
        expected = [item async for item in make()]
        return expected, await st.collect(make())

    expected, got = run(main())
    assert got == expected


@pytest.mark.parametrize("collect", [st.collect, st.collect_or], ids=["next_item", "anext_or"])
def test_async_for_steps_raise_the_streams_error(run, collect):
    async def main():
        error = KeyError("mid-stream")
        with pytest.raises(KeyError) as raised:
            await collect(_agen([1, 2], fail=error))
        assert raised.value is error
        assert await collect(_agen([1, 2])) == [1, 2]

    run(main())


def test_async_for_step_cancelled_while_waiting(run):
    async def main():
        started = asyncio.Event()

        async def endless():
            started.set()
            await asyncio.Event().wait()
            yield "never"

        task = asyncio.ensure_future(st.collect(endless()))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())


ERROR = LookupError("reported")
STOP = StopAsyncIteration()


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: _ready(("value", 1)), ("ok", ("value", 1))),
        (lambda: st.return_value(None), ("ok", None)),
        (lambda: _fail_later(ERROR), ("error", ERROR)),
        (lambda: _fail_now(STOP), ("error", STOP)),
    ],
    ids=["value", "None", "error after suspending", "StopAsyncIteration"],
)
def test_caught_await_reports_the_outcome(run, make, expected):
    kind, payload = run(st.await_outcome(make()))
    assert kind == expected[0]
    if kind == "error":
        assert payload is expected[1]
    else:
        assert payload == expected[1]



@pytest.mark.parametrize("value", [(1, 2), KeyError("k"), "text", 0], ids=["tuple", "exception", "str", "zero"])
def test_results_through_the_iterator_protocol(value):
    kept = []
    for _ in range(3):  # recycled result exceptions carry each new value, never an old one
        with pytest.raises(StopIteration) as raised:
            next(st.return_value(value))
        assert raised.value.value is value and raised.value.args == (value,)
        assert str(raised.value) == str(value)
        kept.append(raised.value)
    coro = st.return_value(value)
    with pytest.raises(StopIteration) as raised:
        coro.send(None)
    assert type(raised.value) is StopIteration and raised.value.value is value
    assert all(e.value is value for e in kept)


def test_awaited_results_are_released_with_their_last_reference():
    class Payload:
        pass

    async def main():
        refs = []
        for _ in range(3):
            payload = Payload()
            refs.append(weakref.ref(payload))
            got = await st.return_value(payload)
            assert got is payload
            del payload, got
            assert refs[-1]() is None
        return refs

    assert all(ref() is None for ref in asyncio.run(main()))
