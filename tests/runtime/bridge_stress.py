"""Many threads, each with its own event loop, creating, running, cancelling,
closing and dropping native coroutines at once for a while.

Run as a program: `python bridge_stress.py [seconds] [threads]`. It prints one
summary line and exits 0 when every thread finished its rounds cleanly.
"""

import asyncio
import gc
import random
import sys
import threading
import time
import types
import warnings

from vorn_tools import _native_selftest as st


@types.coroutine
def _yield_once():
    yield
    return "once"


async def _later(value):
    await asyncio.sleep(0)
    return value


async def _round(rng):
    loop = asyncio.get_running_loop()
    kind = rng.randrange(8)
    if kind == 0:
        # a chain that finishes
        depth = rng.randrange(1, 60)
        chain = _later(depth)
        for _ in range(depth):
            chain = st.await_value(chain)
        assert await chain == depth
    elif kind == 1:
        # a chain cancelled while suspended on a future
        fut = loop.create_future()
        chain = fut
        for _ in range(rng.randrange(1, 60)):
            chain = st.await_value(chain)
        task = asyncio.ensure_future(chain)
        await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
    elif kind == 2:
        # never started, dropped
        chain = None
        for _ in range(rng.randrange(1, 200)):
            chain = st.await_value(chain)
        chain.close()
        del chain
    elif kind == 3:
        # suspended by hand, then closed or dropped
        chain = _yield_once()
        for _ in range(rng.randrange(1, 60)):
            chain = st.await_value(chain)
        chain.send(None)
        if rng.random() < 0.5:
            chain.close()
        del chain
    elif kind == 4:
        # an exception thrown into a suspended chain, caught on the way
        fut = loop.create_future()
        chain = st.await_catch(st.await_value(fut))
        task = asyncio.ensure_future(chain)
        await asyncio.sleep(0)
        fut.set_exception(LookupError("x"))
        outcome, exc = await task
        assert outcome == "caught" and type(exc) is LookupError
    elif kind == 5:
        # results through the StopIteration pool
        values = [object() for _ in range(rng.randrange(1, 40))]
        results = []
        for v in values:
            try:
                next(st.return_value(v))
            except StopIteration as e:
                results.append(e)
        assert all(e.value is v for e, v in zip(results, values))
    elif kind == 6:
        # many concurrent tasks with timeouts
        async def one(i):
            try:
                async with asyncio.timeout(rng.random() * 0.002):
                    return await st.await_value(asyncio.sleep(rng.random() * 0.004, i))
            except TimeoutError:
                return None

        await asyncio.gather(*(one(i) for i in range(rng.randrange(1, 30))))
    else:
        gc.collect(0)


def _worker(seed, deadline, errors, counts, index):
    rng = random.Random(seed)

    async def main():
        n = 0
        while time.monotonic() < deadline:
            await _round(rng)
            n += 1
        return n

    try:
        counts[index] = asyncio.run(main())
    except BaseException as e:  # reported by the main thread
        errors.append(repr(e))


def main(argv):
    seconds = float(argv[1]) if len(argv) > 1 else 5.0
    threads = int(argv[2]) if len(argv) > 2 else 8
    deadline = time.monotonic() + seconds
    errors = []
    counts = [0] * threads
    workers = [
        threading.Thread(target=_worker, args=(i, deadline, errors, counts, i)) for i in range(threads)
    ]
    warnings.filterwarnings("ignore", "coroutine .* was never awaited", RuntimeWarning)
    sys.setswitchinterval(0.0002)
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    gc.collect()
    print(f"stress: {sum(counts)} rounds on {threads} threads, {len(errors)} errors")
    for e in errors[:5]:
        print(e)
    return 1 if errors or not all(counts) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
