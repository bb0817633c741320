"""Lifetime check of the native coroutine bridge.

Runs each scenario N times and again N times, and prints, after each half:
the reference count of a sentinel object that every coroutine frame holds
(it must return to its baseline), the growth of the interpreter's live
allocator blocks and of the C heap in use (both must stay flat: they must not
grow with N), and the resident set size.

    PYTHONPATH=build/dev/python python bench/leakcheck.py [iterations]   # default 100000

`tests/runtime/test_bridge_lifetime.py` runs the same scenarios with a small count.
"""

import asyncio
import ctypes
import gc
import sys
import time
import types
import warnings

from vorn_tools import _native_selftest as st

SENTINEL = object()  # held by every frame the scenarios create


@types.coroutine
def _pending():
    yield


async def _fail():
    raise KeyError("expected")


# ---------------------------------------------------------------- scenarios


def never_awaited(n):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for _ in range(n):
            st.hold(SENTINEL, None)


def closed_midway(n):
    for _ in range(n):
        coro = st.hold(SENTINEL, _pending())
        coro.send(None)
        coro.close()


def dropped_midway(n):
    for _ in range(n):
        coro = st.hold(SENTINEL, _pending())
        coro.send(None)
        del coro  # the finalizer closes it


def thrown_into(n):
    for _ in range(n):
        coro = st.await_catch(st.hold(SENTINEL, _pending()))
        coro.send(None)
        try:
            coro.throw(KeyError("thrown"))
        except StopIteration:
            pass


def method_calls(n):
    for _ in range(n):
        coro = st.Probe(SENTINEL).fetch(_pending())
        coro.send(None)
        try:
            coro.send(None)
        except StopIteration:
            pass


def gc_cycles(n):
    for _ in range(n):
        box = [SENTINEL]
        coro = st.hold(box, _pending())
        box.append(coro)  # coroutine -> frame parameter -> box -> coroutine
        coro.send(None)
        del box, coro


_RUNNER = None


def _runner():
    global _RUNNER
    if _RUNNER is None:
        _RUNNER = asyncio.Runner()
        # abandoned pending tasks are reported through the handler; they are expected here
        _RUNNER.get_loop().set_exception_handler(lambda loop, context: None)
    return _RUNNER


async def _loop_batch(k):
    loop = asyncio.get_running_loop()
    # complete runs: a loop round trip, a C++ exception caught, one raised from a cause
    for _ in range(k):
        await st.hold(SENTINEL, asyncio.sleep(0))
        await st.await_catch(st.hold(SENTINEL, st.raise_cpp("expected")))
        try:
            await st.await_raise_from(st.hold(SENTINEL, _fail()), RuntimeError("wrapped"))
        except RuntimeError:
            pass
    # cancellation with a cleanup, and a swallowed one
    tasks = [
        asyncio.create_task(st.await_with_cleanup(st.hold(SENTINEL, asyncio.sleep(10)), st.return_value(None)))
        for _ in range(k)
    ]
    tasks += [asyncio.create_task(st.await_swallow_cancel(st.hold(SENTINEL, asyncio.sleep(10)))) for _ in range(k)]
    await asyncio.sleep(0)
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    # abandoned pending tasks: task -> coroutine -> frame -> future -> callback -> task
    for _ in range(k):
        asyncio.ensure_future(st.hold(SENTINEL, loop.create_future()))
    await asyncio.sleep(0)


def loop_runs(n):
    batch = 100
    for start in range(0, n, batch):
        _runner().run(_loop_batch(min(batch, n - start)))


SCENARIOS = {
    "never awaited": never_awaited,
    "closed midway": closed_midway,
    "dropped midway": dropped_midway,
    "thrown into": thrown_into,
    "method calls": method_calls,
    "GC cycles": gc_cycles,
    "loop: runs, exceptions, cancellation, abandoned tasks": loop_runs,
}


# ---------------------------------------------------------------- measurement


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                     "fordblks", "keepcost")
    ]


def _make_heap_in_use():
    try:
        fn = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return lambda: None
    fn.restype = _MallInfo2

    def heap_in_use():
        info = fn()
        return info.uordblks + info.hblkhd

    return heap_in_use


heap_in_use = _make_heap_in_use()


def rss_bytes():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * ctypes.sizeof(ctypes.c_void_p) * 512
    except OSError:
        return None


def _settle():
    for _ in range(3):
        gc.collect()
    return sys.getallocatedblocks(), heap_in_use()


def measure(scenario, n):
    """Runs `scenario` n and again n times; returns the figures after each half."""
    scenario(max(n // 10, 1))  # warm caches, free lists and interned names
    blocks0, heap0 = _settle()
    refs0 = sys.getrefcount(SENTINEL)
    figures = {"n": n, "refs": [refs0], "blocks": [], "heap": [], "rss": [rss_bytes()]}
    for _ in range(2):
        scenario(n)
        blocks, heap = _settle()
        figures["refs"].append(sys.getrefcount(SENTINEL))
        figures["blocks"].append(blocks - blocks0)
        figures["heap"].append(None if heap is None else heap - heap0)
        figures["rss"].append(rss_bytes())
    return figures


def main(argv):
    n = int(argv[1]) if len(argv) > 1 else 100_000
    print(f"{n} iterations per half; growth after N and after 2N")
    print(f"{'scenario':<56}{'sentinel refs':>18}{'blocks':>16}{'heap bytes':>20}{'rss MiB':>20}{'s':>8}")
    for name, scenario in SCENARIOS.items():
        started = time.perf_counter()
        f = measure(scenario, n)
        took = time.perf_counter() - started
        refs = "/".join(map(str, f["refs"]))
        blocks = "{:+d} {:+d}".format(*f["blocks"])
        heap = "n/a" if f["heap"][0] is None else "{:+d} {:+d}".format(*f["heap"])
        rss = "n/a" if f["rss"][0] is None else " ".join(f"{r / 2**20:.1f}" for r in f["rss"])
        print(f"{name:<56}{refs:>18}{blocks:>16}{heap:>20}{rss:>20}{took:>8.1f}")
    if _RUNNER is not None:
        _RUNNER.close()


if __name__ == "__main__":
    main(sys.argv)
