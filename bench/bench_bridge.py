"""The native coroutine bridge beside ``async def``, await by await.

Each side is one ``async def`` loop on a running event loop awaiting the same
kind of thing ``n`` times: a native coroutine (from
``vorn_tools._native_selftest``) or its ``async def`` twin. The cases:

* awaiting a coroutine that returns a value without suspending;
* a coroutine awaiting a Python coroutine (the native body's ``co_await``);
* a coroutine catching the exception of the coroutine it awaits (no target);
* ``async for`` over an async generator of ten items to its end (no target).

    PYTHONPATH=build/dev/python python bench/bench_bridge.py [--quick] [--rounds R]
"""

from __future__ import annotations

import time

import pairs

from vorn_tools import _native_selftest as st

VALUE = ("result", 1)
FAILURE = LookupError("expected")


async def ready(value):
    return value


async def awaiting(aw):
    return await aw


async def failing():
    raise FAILURE


async def catching(aw):
    try:
        return ("ok", await aw)
    except BaseException as exc:
        return ("caught", exc)


async def items():
    for i in range(10):
        yield i


async def collect(stream):
    return [item async for item in stream]


def loop(kind):
    """A runner awaiting ``n`` operations of one kind inside one coroutine."""

    async def native_return(n):
        f = st.return_value
        start = time.perf_counter()
        for _ in range(n):
            await f(VALUE)
        return time.perf_counter() - start

    async def python_return(n):
        start = time.perf_counter()
        for _ in range(n):
            await ready(VALUE)
        return time.perf_counter() - start

    async def native_await(n):
        f = st.await_value
        start = time.perf_counter()
        for _ in range(n):
            await f(ready(VALUE))
        return time.perf_counter() - start

    async def python_await(n):
        start = time.perf_counter()
        for _ in range(n):
            await awaiting(ready(VALUE))
        return time.perf_counter() - start

    async def native_catch(n):
        f = st.await_catch
        start = time.perf_counter()
        for _ in range(n):
            await f(failing())
        return time.perf_counter() - start

    async def python_catch(n):
        start = time.perf_counter()
        for _ in range(n):
            await catching(failing())
        return time.perf_counter() - start

    async def native_for(n):
        f = st.collect
        start = time.perf_counter()
        for _ in range(n):
            await f(items())
        return time.perf_counter() - start

    async def python_for(n):
        start = time.perf_counter()
        for _ in range(n):
            await collect(items())
        return time.perf_counter() - start

    return pairs.async_runner(locals()[kind])


def agree():
    run = pairs.LoopHost.get().run_until_complete
    assert run(st.return_value(VALUE)) is run(ready(VALUE)) is VALUE
    assert run(st.await_value(ready(VALUE))) is VALUE
    assert run(st.await_catch(failing())) == run(catching(failing())) == ("caught", FAILURE)
    assert run(st.collect(items())) == run(collect(items())) == list(range(10))


def cases(quick: bool) -> list[pairs.Case]:
    n = 20_000 if quick else 100_000
    target = pairs.Limit.ratio(1.5)
    return [
        pairs.Case("await a native coroutine vs async def (no suspension)", loop("native_return"),
                   loop("python_return"), n, target, "ns", check=agree),
        pairs.Case("native coroutine awaiting a Python coroutine vs async def", loop("native_await"),
                   loop("python_await"), n, target, "ns"),
        pairs.Case("exception caught by the awaiting coroutine (native vs async def)", loop("native_catch"),
                   loop("python_catch"), n // 4, None, "ns"),
        pairs.Case("async for over 10 items to the end (native vs async def)", loop("native_for"),
                   loop("python_for"), n // 10, None, "ns"),
    ]


if __name__ == "__main__":
    pairs.main(cases, __doc__)
