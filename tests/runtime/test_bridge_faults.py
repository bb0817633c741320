"""The coroutine bridge under legal but hostile use from Python.

Each scenario runs in a child interpreter, where a crash or an abort is the
fault: the exit status and the output are checked.
"""

import pathlib
import re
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

def at_depth(depth, fn):
    # fn() under `depth` Python levels, each entered through a C call (map)
    if depth == 0:
        return fn()
    return sum(map(lambda _: at_depth(depth - 1, fn), [0]))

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


def test_every_catch_all_handler_lets_a_thread_unwind_pass():
    # A handler that swallows the unwind ending a daemon thread aborts the
    # process at exit, from whichever handler the thread happens to be under.
    src = pathlib.Path(__file__).resolve().parents[2] / "src"
    handlers = unguarded = 0
    for path in sorted(src.rglob("*.[ch]pp")):
        text = path.read_text()
        for m in re.finditer(r"catch\s*\(\s*\.\.\.\s*\)\s*\{", text):
            handlers += 1
            if not text[m.end():].lstrip().startswith("vt::aio::pass_unwind();"):
                unguarded += 1
                print(f"{path.relative_to(src)}:{text.count(chr(10), 0, m.start()) + 1}")
        assert "__forced_unwind" not in text, path
    assert handlers > 50 and unguarded == 0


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


# The native coroutine and function types cannot be called, nor their bare
# instances made: every instance comes with its frame or body, as with the
# host's own coroutines.
_EMPTY_INSTANCES = """
import copy
made = st.return_value(None)
T, F = type(made), type(st.return_value)
made.close()
for kind, make in [
    ("coroutine new", lambda: T.__new__(T)),
    ("coroutine call", lambda: T()),
    ("coroutine copy", lambda: copy.copy(st.await_value(None))),
    ("function new", lambda: F.__new__(F)),
    ("function call", lambda: F()),
]:
    try:
        made = make()
    except TypeError as e:
        print(kind, "TypeError")
        continue
    # what an empty instance would do when used
    print(kind, "made", repr(made))
    if isinstance(made, T):
        made.send(None)
    else:
        made(1)
"""


def test_empty_native_coroutines_and_functions_are_refused():
    assert _run(_EMPTY_INSTANCES) == [
        "coroutine new TypeError",
        "coroutine call TypeError",
        "coroutine copy TypeError",
        "function new TypeError",
        "function call TypeError",
    ]


# throw(ExcType) where making ExcType's instance fails: the error of making it
# is thrown in, as into `async def`: the body may catch it and go on, or
# finishes with it.
_THROW_UNMAKEABLE = """
import warnings
warnings.simplefilter("ignore", DeprecationWarning)  # throw(typ, val): the old signature

class Unmakeable(Exception):
    def __init__(self, *args):
        raise KeyError("cannot make")

class NotAnException(Exception):
    def __new__(cls, *args):
        return 42

@types.coroutine
def suspend():
    yield "suspended"
    return "resumed"

async def py_catch(aw):
    try:
        return ("ok", await aw)
    except Exception as e:
        return ("caught", e)

async def py_value(aw):
    return await aw

def outcome(make, started, args):
    coro = make(suspend())
    if started:
        coro.send(None)
    try:
        got = coro.throw(*args)
    except StopIteration as stop:
        kind, exc = stop.value
        got = f"returned {kind} {type(exc).__name__}: {exc}"
    except Exception as exc:
        got = f"raised {type(exc).__name__}: {exc}"
    return f"{got} | suspended={coro.cr_suspended}"

for name, native, python in [("catch", st.await_catch, py_catch), ("value", st.await_value, py_value)]:
    for started in (True, False):
        for args in [(Unmakeable,), (Unmakeable, "x"), (NotAnException,)]:
            a, b = outcome(native, started, args), outcome(python, started, args)
            assert a == b, (name, started, args, a, b)
            print(name, started, a)
"""


def test_throw_whose_exception_cannot_be_made_throws_that_error_in():
    assert _run(_THROW_UNMAKEABLE) == [
        "catch True returned caught KeyError: 'cannot make' | suspended=False",
        "catch True returned caught KeyError: 'cannot make' | suspended=False",
        "catch True returned caught TypeError: calling <class '__main__.NotAnException'> should have "
        "returned an instance of BaseException, not int | suspended=False",
        "catch False raised KeyError: 'cannot make' | suspended=False",
        "catch False raised KeyError: 'cannot make' | suspended=False",
        "catch False raised TypeError: calling <class '__main__.NotAnException'> should have "
        "returned an instance of BaseException, not int | suspended=False",
        "value True raised KeyError: 'cannot make' | suspended=False",
        "value True raised KeyError: 'cannot make' | suspended=False",
        "value True raised TypeError: calling <class '__main__.NotAnException'> should have "
        "returned an instance of BaseException, not int | suspended=False",
        "value False raised KeyError: 'cannot make' | suspended=False",
        "value False raised KeyError: 'cannot make' | suspended=False",
        "value False raised TypeError: calling <class '__main__.NotAnException'> should have "
        "returned an instance of BaseException, not int | suspended=False",
    ]


# The last reference to a chain of unstarted native coroutines dropped deep in
# a thread's C stack (through `map`, a C call per Python level): levels past
# the stack budget are set aside, and all of them are freed before the drop
# returns, as `async def` frees its own, however many threads do it at once.
_DROPPED_DEEP = """
import warnings
warnings.simplefilter("ignore", RuntimeWarning)  # "never awaited", once per coroutine
local = threading.local()

class Held:
    def __init__(self):
        self.block = bytearray(1 << 20)

    def __del__(self):
        local.freed += 1

def chain(make, levels):
    c = None
    for _ in range(levels):
        c = make(Held(), c)
    return c

async def py_hold(keep, aw):
    return await aw

freed_at_drop = []

def worker(make):
    local.freed = 0
    box = [chain(make, 5)]
    freed_at_drop.append(at_depth(300, lambda: box.clear() or local.freed))

for name, make in [("native", st.hold), ("python", py_hold)]:
    freed_at_drop.clear()
    threading.stack_size(256 * 1024)
    threads = [threading.Thread(target=worker, args=(make,)) for _ in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    threading.stack_size(0)
    print(name, len(freed_at_drop), sorted(set(freed_at_drop)))
"""


def test_chain_dropped_deep_in_many_threads_is_freed_at_the_drop():
    assert _run(_DROPPED_DEEP) == ["native 50 [5]", "python 50 [5]"]


# What a thread set aside while deep, and no later step or deallocation freed,
# is freed before the interpreter exits, while finalizers can still run
# Python code. Here the thread that set it aside is stuck in a finalizer of the
# outer level, so its own deallocation never ends.
_SET_ASIDE_AT_EXIT = """
stuck = threading.Event()

class Held:
    def __init__(self, name, block=False):
        self.name, self.block = name, block

    def __del__(self):
        print("freed", self.name, flush=True)
        if self.block:
            stuck.set()
            threading.Event().wait()

def worker():
    import warnings
    warnings.simplefilter("ignore", RuntimeWarning)
    # the outer level drops the coroutine it awaits (set aside), then the
    # function it holds, whose finalizer never returns
    box = [st.call_after(st.hold(Held("second"), st.hold(Held("third"), None)), Held("first", block=True))]
    at_depth(250, lambda: box.clear() or 0)

threading.stack_size(256 * 1024)
threading.Thread(target=worker, daemon=True).start()
threading.stack_size(0)
stuck.wait()
print("exiting", flush=True)
"""


def test_coroutines_set_aside_are_freed_before_exit():
    lines = _run(_SET_ASIDE_AT_EXIT)
    assert lines[:2] == ["freed first", "exiting"]
    assert sorted(lines[2:]) == ["freed second", "freed third"]
