"""The coroutine bridge under legal but hostile use from Python.

Each scenario runs in a child interpreter, where a crash or an abort is the
fault: the exit status and the output are checked.
"""

import subprocess
import sys

import pytest

_PRELUDE = """
import asyncio, gc, sys, threading, time, types
from vorn_tools import _native_selftest as st

def result(value):
    # the StopIteration that carries a native coroutine's result to an await
    try:
        next(st.return_value(value))
    except StopIteration as e:
        return e
    raise AssertionError("no result")

def on_thread(stack_size, fn, *args):
    threading.stack_size(stack_size)
    worker = threading.Thread(target=fn, args=args)
    worker.start()
    worker.join()
    threading.stack_size(0)
"""


def _run(script, *args, timeout=180):
    done = subprocess.run(
        [sys.executable, "-c", _PRELUDE + script, *args], capture_output=True, text=True, timeout=timeout
    )
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    assert "terminate called" not in done.stderr and "Fatal Python error" not in done.stderr, done.stderr
    return done.stdout.splitlines()


# A result whose value's finalizer frees other results while the dying result
# is being recycled: the recycling decides only after everything it held is gone.
_RESULTS_FREED_WHILE_RECYCLING = """
held = [result(i) for i in range(40)]

class Bomb:
    def __del__(self):
        held.clear()

result(Bomb())
for i in range(200):
    e = result(i)
    assert e.value == i and e.args == (i,), (i, e.value, e.args)
print("ok")
"""


def test_result_recycled_while_its_value_frees_other_results():
    assert _run(_RESULTS_FREED_WHILE_RECYCLING) == ["ok"]


# Tuples handed out by the collector (or held through `args`) never change
# under their holder when later results are made.
_RESULT_TUPLES_STAY_AS_SEEN = """
batch = [result(i) for i in range(40)]
kept_args = [e.args for e in batch[:5]]
del batch
seen = [o for o in gc.get_objects() if type(o) is tuple and len(o) == 1]
snapshot = [o[0] for o in seen]
keyed = {t: i for i, t in enumerate(seen) if t[0] is None}
values = [object() for _ in range(40)]
later = [result(v) for v in values]
assert all(e.value is v and e.args == (v,) for e, v in zip(later, values))
assert all(t[0] is s for t, s in zip(seen, snapshot)), "a tuple someone holds has changed"
assert all(keyed[t] == i for i, t in enumerate(seen) if i in keyed.values())
assert [a[0] for a in kept_args] == [0, 1, 2, 3, 4]
print("ok")
"""


def test_result_tuples_never_change_under_their_holder():
    assert _run(_RESULT_TUPLES_STAY_AS_SEEN) == ["ok"]


# A delegate that, on its second step, steps the coroutine that awaits it:
# the native coroutine refuses the re-entrant call as `async def` does.
_REENTRANT_STEP = """
async def py_catch(aw):
    try:
        return ("ok", await aw)
    except Exception as e:
        return ("caught", e)

class Reenter:
    def __init__(self, how):
        self.how = how
        self.outer = None
        self.running = None

    def __await__(self):
        yield
        self.running = self.outer.cr_running
        if self.how == "send":
            self.outer.send(None)
        elif self.how == "throw":
            self.outer.throw(KeyError("in"))
        else:
            self.outer.close()
        return "carried on"

def drive(make, how):
    aw = Reenter(how)
    outer = aw.outer = make(aw)
    outer.send(None)
    try:
        outer.send(None)
    except StopIteration as stop:
        kind, value = stop.value
        return aw.running, kind, type(value).__name__, str(value)
    raise AssertionError("the outer coroutine did not finish")

for how in ("send", "throw", "close"):
    native, python = drive(st.await_catch, how), drive(py_catch, how)
    assert native == python, (how, native, python)
    print(how, *native)
"""


def test_reentrant_send_throw_close_are_refused_as_python_does():
    assert _run(_REENTRANT_STEP) == [
        "send True caught ValueError coroutine already executing",
        "throw True caught ValueError coroutine already executing",
        "close True caught ValueError coroutine already executing",
    ]


# Two threads step one coroutine: while one is inside the delegate, the other
# gets ValueError, never a crash.
_TWO_THREADS = """
sys.setswitchinterval(0.0005)

class Slow:
    def __await__(self):
        yield
        end = time.perf_counter() + 0.2
        while time.perf_counter() < end:
            pass
        return "slow"

refused = set()
outcomes = []
for _ in range(3):
    outer = st.await_catch(Slow())
    outer.send(None)
    inside = threading.Event()

    def first():
        inside.set()
        try:
            outer.send(None)
        except StopIteration as stop:
            outcomes.append(stop.value)

    worker = threading.Thread(target=first)
    worker.start()
    inside.wait()
    while worker.is_alive():
        for attempt in (lambda: outer.send(None), lambda: outer.throw(KeyError()), outer.close):
            try:
                attempt()
            except ValueError as e:
                refused.add(str(e))
            except (StopIteration, RuntimeError, KeyError):
                pass
    worker.join()
print(sorted(refused), outcomes)
"""


def test_two_threads_stepping_one_coroutine():
    assert _run(_TWO_THREADS) == [
        "['coroutine already executing'] [('ok', 'slow'), ('ok', 'slow'), ('ok', 'slow')]"
    ]


# A daemon thread inside native code when the interpreter exits: the thread is
# ended by a forced unwind, which native code lets pass.
_DAEMON_AT_EXIT = """
def busy():
    end = time.perf_counter() + 0.002
    while time.perf_counter() < end:
        pass
    return 1

async def work():
    return busy()

class Busy(st.Probe):
    def __setattr__(self, name, value):
        busy()
        super().__setattr__(name, value)

async def loop(how, started):
    started.set()
    while True:
        if how == "await":
            await st.await_value(work())
        else:
            # (no turn of the loop between steps: a loop that yields to
            # select() on every step starves the exiting main thread of the
            # GIL on this interpreter, native code or not)
            await st.call_after(st.return_value(None), busy)

def construct(started):
    started.set()
    while True:
        Busy(1)

how = sys.argv[1]
started = threading.Event()
if how == "construct":
    target, args = construct, (started,)
else:
    target, args = asyncio.run, (loop(how, started),)
threading.Thread(target=target, args=args, daemon=True).start()
started.wait()
time.sleep(0.5)
print("exiting")
"""


@pytest.mark.parametrize("how", ["await", "call", "construct"])
def test_interpreter_exit_with_a_daemon_thread_in_native_code(how):
    for _ in range(3):
        assert _run(_DAEMON_AT_EXIT, how) == ["exiting"]


# A suspended chain as deep as the main thread allows, stepped where less stack
# is left: from a thread with a 1 MiB stack, or from the bottom of another deep
# chain. Stepping it costs no stack per level, so it finishes.
_DEEP_CHAIN_STEPPED = """
@types.coroutine
def once():
    yield "suspended"
    return "done"

def build(depth):
    chain = once()
    for _ in range(depth):
        chain = st.await_value(chain)
    assert chain.send(None) == "suspended"
    return chain

def deepest():
    async def probe():
        low, high = 1, 200_000
        while low < high:
            mid = (low + high + 1) // 2
            try:
                await st.nested(mid)
                low = mid
            except RecursionError:
                high = mid - 1
        return low
    return asyncio.run(probe())

def step(chain, how):
    try:
        if how == "send":
            chain.send(None)
        elif how == "throw":
            chain.throw(KeyError("thrown"))
        else:
            return repr(chain.close())
    except StopIteration as stop:
        return repr(stop.value)
    except BaseException as e:
        return type(e).__name__
    return "still suspended"

depth = deepest() * 9 // 10
where = sys.argv[1]
for how in ("send", "throw", "close"):
    chain = build(depth)
    outcome = []
    if where == "thread":
        on_thread(1 << 20, lambda: outcome.append(step(chain, how)))
    else:
        bottom = st.call_after(st.return_value(None), lambda: outcome.append(step(chain, how)))
        for _ in range(depth):
            bottom = st.await_value(bottom)
        asyncio.run(bottom)
    print(how, outcome[0], chain.cr_suspended, chain.cr_running)
    del chain
"""


@pytest.mark.parametrize("where", ["thread", "deep"])
def test_deep_chain_stepped_where_little_stack_is_left(where):
    assert _run(_DEEP_CHAIN_STEPPED, where) == [
        "send 'done' False False",
        "throw KeyError False False",
        "close None False False",
    ]


# Dropping long chains of native coroutines that never started, and starting
# one too deep to start: freed without a recursion as deep as the chain.
_LONG_CHAINS_DROPPED = """
import warnings
warnings.simplefilter("ignore", RuntimeWarning)  # "never awaited", once per coroutine

@types.coroutine
def once():
    yield "suspended"
    return "done"

def main(depth):
    chain = None
    for _ in range(depth):
        chain = st.await_value(chain)
    del chain
    print("dropped")
    chain = once()
    for _ in range(50_000):
        chain = st.await_value(chain)
    try:
        chain.send(None)
    except RecursionError as e:
        print(e)
    chain.close()
    del chain
    gc.collect()
    print("closed")

if sys.argv[1] == "main":
    main(100_000)
else:
    on_thread(int(sys.argv[1]), main, 100_000)
print("done")
"""


@pytest.mark.parametrize("where", ["main", "262144"], ids=["main-thread", "thread-256KiB"])
def test_long_chains_are_dropped_without_deep_recursion(where):
    assert _run(_LONG_CHAINS_DROPPED, where) == [
        "dropped",
        "maximum recursion depth exceeded in a native coroutine",
        "closed",
        "done",
    ]


def test_many_threads_creating_and_dropping_native_coroutines():
    stress = __file__.replace("test_bridge_faults.py", "bridge_stress.py")
    done = subprocess.run([sys.executable, stress, "3", "8"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    assert done.stdout.startswith("stress: ") and done.stdout.splitlines()[0].endswith(" 0 errors")
