#include "runtime/aio.hpp"

#include <pybind11/detail/exception_translation.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace vt::aio {

namespace {

enum class State : int { Created, Suspended, Running, Done };

struct CoroObject {
    PyObject_HEAD
    std::coroutine_handle<Promise> h;
    State state;
    PyObject* qualname;
    PyObject* weakreflist;
    bool finalized;  // tp_finalize has run (the host has marked the object so)
};

PyTypeObject* g_coro_type = nullptr;

// Interned method names, made once and kept for the life of the process.
PyObject* method_name(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;
}

inline Promise& promise_of(CoroObject* self) { return self->h.promise(); }

// Destroys the frame (running the destructors of its locals and parameters).
void destroy_frame(CoroObject* self) {
    if (!self->h) return;
    auto h = std::exchange(self->h, {});
    // Destructors may run Python code; keep any pending error aside.
    if (!PyErr_Occurred()) {
        h.destroy();
        return;
    }
    PyObject* pending = PyErr_GetRaisedException();
    h.destroy();
    PyErr_SetRaisedException(pending);
}

// Returns the iterator that `await obj` would drive, or nullptr with an error.
PyObject* awaitable_iter(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (PyCoro_CheckExact(o) || t == g_coro_type) return Py_NewRef(o);
    if (PyGen_CheckExact(o)) {
        PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
        int flags = code ? code->co_flags : 0;
        Py_XDECREF(code);
        if (flags & CO_ITERABLE_COROUTINE) return Py_NewRef(o);
    }
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (getter) {
        PyObject* res = getter(o);
        if (!res) return nullptr;
        if (PyCoro_CheckExact(res) || Py_TYPE(res) == g_coro_type) {
            Py_DECREF(res);
            PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
            return nullptr;
        }
        if (!PyIter_Check(res)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                         Py_TYPE(res)->tp_name);
            Py_DECREF(res);
            return nullptr;
        }
        return res;
    }
    PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", t->tp_name);
    return nullptr;
}

// How much of its thread's C stack a chain of native coroutines may take.
// Starting a level costs less stack than the other trips down an existing
// chain (throwing in, as cancellation does, takes about one and a half times
// as much), so levels may only start while at most half of the stack is in
// use, after setting aside a reserve for raising and unwinding the error and
// for the bodies' own cleanup.
constexpr std::uintptr_t kStackReserve = 64 * 1024;

// The stack that freeing one coroutine is given at least: its frame's own
// destructors and its "never awaited" warning, shown with its source line,
// took under 13 KiB when measured.
constexpr std::uintptr_t kFreeRoom = 16 * 1024;

// A thread's stack, as far as native coroutines are concerned, and what its
// deallocations of coroutines are doing.
struct StackBounds {
    std::uintptr_t low;        // lowest usable address (the stack grows down)
    std::uintptr_t high;       // one past the top
    std::uintptr_t budget;     // bytes in use beyond which no level starts
    std::uintptr_t free_room;  // bytes left below which no set-aside coroutine is freed
    bool known;                // filled in for this thread
    bool counted;              // the interpreter's recursion count applies as well
    bool draining;             // freeing what was set aside (see below)
    int dealloc_nesting;       // deallocations of coroutines in progress
};

// Beyond this size a reported stack is not taken as a bound: the main thread
// with an unlimited stack rlimit reports the whole gap below its stack.
constexpr std::uintptr_t kLargestJudgedStack = std::uintptr_t{1} << 30;

// Each thread's bounds, zero until its first use.
thread_local StackBounds t_stack;

// The main thread's bounds are also kept in plain globals (read and written
// with the GIL held): most loops run there, and a thread-local variable of a
// loaded module costs a call into the dynamic linker on every read. The main
// thread lives as long as the process, so its identity is never reused.
// Where its stack is judged, an address inside it tells the main thread
// apart at once: no other thread's stack is mapped inside the main thread's
// (the kernel places mappings below the stack's whole rlimit).
bool g_main_known = false;
pthread_t g_main_thread;
StackBounds g_main_stack;
std::uintptr_t g_main_span = 0;  // high - low of the main thread's judged stack, else 0

// Fills `b` with the calling thread's stack as the thread library reports it;
// for the main thread the size follows the stack rlimit. Where it cannot tell
// (or the size is no real bound), nesting is left to the interpreter's
// recursion count.
void read_thread_stack(StackBounds& b) {
    b = StackBounds{0, 0, 0, 0, true, true, false, 0};
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
        if (pthread_attr_getguardsize(&attr, &guard) != 0 || guard >= size) guard = 0;
        b.low = reinterpret_cast<std::uintptr_t>(addr) + guard;
        b.high = reinterpret_cast<std::uintptr_t>(addr) + size;
        std::uintptr_t usable = b.high - b.low;
        b.budget = (usable - std::min<std::uintptr_t>(kStackReserve, usable / 4)) / 2;
        b.free_room = std::min<std::uintptr_t>(kFreeRoom, usable / 4);
        b.counted = usable > kLargestJudgedStack;
    }
    pthread_attr_destroy(&attr);
}

[[gnu::noinline]] StackBounds& other_thread_stack() {
    pthread_t self = pthread_self();
    if (g_main_known && pthread_equal(self, g_main_thread)) return g_main_stack;
    StackBounds& b = t_stack;
    if (!b.known) {
        read_thread_stack(b);
        if (!g_main_known && getpid() == static_cast<pid_t>(syscall(SYS_gettid))) {
            g_main_stack = b;
            g_main_thread = self;
            g_main_known = true;
            if (!b.counted) g_main_span = b.high - b.low;
            return g_main_stack;
        }
    }
    return b;
}

inline StackBounds& thread_stack() {
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here - g_main_stack.low < g_main_span) [[likely]] return g_main_stack;
    return other_thread_stack();
}

enum class Level { Refused, Entered, Counted };

// Enters one level of native coroutine nesting, failing with RecursionError
// when the thread's stack budget is spent. The stack is measured, not
// counted: a level costs the interpreter's recursion count only where the
// stack cannot be judged. A frame outside the thread's own stack (a library
// that switches stacks) is not judged either.
Level enter_level() {
    const StackBounds& b = thread_stack();
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    bool on_stack = here >= b.low && here < b.high;
    if (on_stack && b.high - here > b.budget) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded in a native coroutine");
        return Level::Refused;
    }
    if (!b.counted && on_stack) return Level::Entered;
    return Py_EnterRecursiveCall(" in a native coroutine") == 0 ? Level::Counted : Level::Refused;
}

// ------------------------------------------------------------ deferred deallocation
//
// Dropping a coroutine drops its frame and what the frame holds: a chain of
// coroutines that never started (each holds the next as a parameter) is freed
// by a recursion one level deep per coroutine. Past the thread's stack budget
// a dying coroutine is set aside instead, unreachable and untracked, and freed
// as soon as the outermost deallocation of its thread ends, one level at a
// time (each level freed sets the next one aside again), as the host does
// with its own containers. Whatever could not be freed there for want of
// stack is freed at the end of a later step or deallocation, and at the
// latest when the interpreter exits. The list is guarded by the GIL; each
// thread keeps its own nesting count, since a finalizer that gives up the GIL
// lets other threads deallocate meanwhile.

std::vector<PyObject*> g_deferred;

// Where the stack cannot be judged, the nesting count is the measure.
constexpr int kCountedDeallocDepth = 1000;

// Whether `here`, an address of the calling thread's stack, can be measured
// against that stack's bounds.
inline bool judged(const StackBounds& t, std::uintptr_t here) {
    return !t.counted && here >= t.low && here < t.high;
}

void coro_dealloc(PyObject* obj);
void drain_deferred();

// Run by the interpreter at exit, while finalizers can still run Python code:
// frees whatever was set aside and nothing has freed since (its thread stuck
// in a finalizer, say, or every later chance too short of stack).
PyObject* free_set_aside(PyObject*, PyObject*) {
    if (!g_deferred.empty()) drain_deferred();
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef free_set_aside_def = {
    "_free_set_aside_coroutines", free_set_aside, METH_NOARGS,
    "Frees native coroutines whose deallocation was deferred for want of stack."};

// The stack that importing the atexit module and registering with it is given.
constexpr std::uintptr_t kRegisterRoom = 32 * 1024;
bool g_exit_hook = false;

// Registers free_set_aside to run at exit, once something has been set aside
// (so that importing the package loads no other module), from a point with
// room enough for the import; a pending error is kept aside meanwhile.
void register_exit_hook(const StackBounds& t, std::uintptr_t here) {
    if (g_exit_hook) return;
    if (judged(t, here) && here - t.low < kRegisterRoom) return;
    g_exit_hook = true;  // once, even if it fails: the interpreter may be past its exit hooks
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* fn = PyCFunction_New(&free_set_aside_def, nullptr);
    PyObject* atexit = fn ? PyImport_ImportModule("atexit") : nullptr;
    PyObject* done = atexit ? PyObject_CallMethod(atexit, "register", "O", fn) : nullptr;
    if (!done) PyErr_WriteUnraisable(nullptr);
    Py_XDECREF(done);
    Py_XDECREF(atexit);
    Py_XDECREF(fn);
    PyErr_SetRaisedException(pending);
}

// Frees what was set aside, unless the calling thread is inside a
// deallocation of a coroutine (whose end comes back here) or is already
// freeing it, or its stack has too little room left to free one level. A
// pending error is kept aside meanwhile.
void drain_deferred() {
    StackBounds& t = thread_stack();
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    register_exit_hook(t, here);
    if (t.draining || t.dealloc_nesting > 0) return;
    if (judged(t, here) && here - t.low < t.free_room) return;
    t.draining = true;
    PyObject* pending = PyErr_GetRaisedException();
    while (!g_deferred.empty()) {
        PyObject* obj = g_deferred.back();
        g_deferred.pop_back();
        coro_dealloc(obj);
    }
    PyErr_SetRaisedException(pending);
    t.draining = false;
}

inline void drain_if_deferred() {
    if (!g_deferred.empty()) [[unlikely]] drain_deferred();
}

// Resumes the body after the delegate finished (or at the start) and reports
// how the step ended.
PySendResult resume_body(CoroObject* self, PyObject** out) {
    *out = nullptr;
    Promise& p = promise_of(self);
    Level level = enter_level();
    if (level == Level::Refused) {
        if (self->state == State::Created) {
            // Too deep to start: fail without entering the body, whose first
            // await would otherwise nest one level deeper again.
            self->state = State::Done;
            destroy_frame(self);
            return PYGEN_ERROR;
        }
        // Too deep to resume: fail the pending await instead of growing the
        // C stack; the body decides what to do with the error.
        self->state = State::Running;
        PyObject* err = PyErr_GetRaisedException();
        Py_XSETREF(p.resume_exc, err);
        Py_CLEAR(p.resume_value);
        self->h.resume();
    } else {
        self->state = State::Running;
        self->h.resume();
        if (level == Level::Counted) Py_LeaveRecursiveCall();
    }
    if (self->h.done()) {
        self->state = State::Done;
        PyObject* exc = std::exchange(p.exc, nullptr);
        PyObject* res = std::exchange(p.result, nullptr);
        // The body keeps its errors in the promise: none is pending here.
        std::exchange(self->h, {}).destroy();
        if (exc) {
            Py_XDECREF(res);
            PyErr_SetRaisedException(exc);
            return PYGEN_ERROR;
        }
        *out = res ? res : Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    self->state = State::Suspended;
    *out = std::exchange(p.yielded, nullptr);
    if (!*out) *out = Py_NewRef(Py_None);
    return PYGEN_NEXT;
}

PyObject* get_generator_exit() { return PyObject_CallNoArgs(PyExc_GeneratorExit); }

PySendResult step(CoroObject* self, PyObject* value, PyObject* throw_exc, PyObject** out);
PySendResult step_chain(CoroObject* self, PyObject* value, PyObject* throw_exc, PyObject** out);
PyObject* coro_close_impl(CoroObject* self);

// After the delegate took a step: hands on what it yielded, or records how it
// finished (its result `res`, or the exception now raised) and resumes the body.
PySendResult after_delegate(CoroObject* self, PySendResult r, PyObject* res, PyObject** out) {
    if (r == PYGEN_NEXT) {
        self->state = State::Suspended;
        *out = res;
        return PYGEN_NEXT;
    }
    Promise& p = promise_of(self);
    Py_CLEAR(p.delegate);
    if (r == PYGEN_RETURN) {
        Py_XSETREF(p.resume_value, res);
    } else {
        Py_XSETREF(p.resume_exc, PyErr_GetRaisedException());
    }
    return resume_body(self, out);
}

// Ends close() once GeneratorExit was thrown in and the step gave `r`/`out`:
// the body's return value, None when it raised GeneratorExit or StopIteration,
// or nullptr with the error set (RuntimeError when it went on awaiting).
PyObject* close_result(CoroObject* self, PySendResult r, PyObject* out) {
    if (r == PYGEN_NEXT) {
        Py_DECREF(out);
        self->state = State::Done;
        destroy_frame(self);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) return out;
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// Records in `self`, whose delegate was being closed, how closing it went
// (`closed`: what close() returned, or nullptr with its error set): the body
// gets the error, or else the GeneratorExit `exc` itself.
void after_closing(CoroObject* self, PyObject* closed, PyObject* exc) {
    Promise& p = promise_of(self);
    if (closed) {
        Py_DECREF(closed);
        Py_XSETREF(p.resume_exc, Py_NewRef(exc));
    } else {
        Py_XSETREF(p.resume_exc, PyErr_GetRaisedException());
    }
    Py_CLEAR(p.delegate);
}

// The innermost level of a step: sends the value into (or throws the
// exception into) the delegate of `self`, which is not a suspended native
// coroutine, and carries on with the body as `yield from` does.
PySendResult step_innermost(CoroObject* self, PyObject* value, PyObject* throw_exc, bool closing,
                            PyObject** out) {
    Promise& p = promise_of(self);
    PyObject* delegate = p.delegate;
    if (!delegate) {
        // Only reachable if a body suspended on something other than a Python
        // awaitable; treat it as a wake-up.
        if (throw_exc) Py_XSETREF(p.resume_exc, Py_NewRef(throw_exc));
        return resume_body(self, out);
    }
    if (!throw_exc) {
        PyObject* res = nullptr;
        PySendResult r = PyIter_Send(delegate, value ? value : Py_None, &res);
        return after_delegate(self, r, res, out);
    }
    const bool native = Py_TYPE(delegate) == g_coro_type;
    if (closing) {
        // GeneratorExit closes the delegate first, then reaches the body.
        PyObject* close = nullptr;
        if (native) {
            after_closing(self, coro_close_impl(reinterpret_cast<CoroObject*>(delegate)), throw_exc);
        } else if (PyObject_GetOptionalAttrString(delegate, "close", &close) < 0) {
            after_closing(self, nullptr, throw_exc);
        } else if (close) {
            PyObject* closed = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            after_closing(self, closed, throw_exc);
        } else {
            after_closing(self, Py_NewRef(Py_None), throw_exc);
        }
        return resume_body(self, out);
    }
    if (native) {
        // Not suspended (a suspended one is a level of the chain): it raises.
        PyObject* res = nullptr;
        PySendResult r = step(reinterpret_cast<CoroObject*>(delegate), nullptr, throw_exc, &res);
        return after_delegate(self, r, res, out);
    }
    PyObject* thrower = nullptr;
    if (PyObject_GetOptionalAttrString(delegate, "throw", &thrower) < 0) {
        Py_CLEAR(p.delegate);
        Py_XSETREF(p.resume_exc, PyErr_GetRaisedException());
        return resume_body(self, out);
    }
    if (!thrower) {
        Py_CLEAR(p.delegate);
        Py_XSETREF(p.resume_exc, Py_NewRef(throw_exc));
        return resume_body(self, out);
    }
    PyObject* res = PyObject_CallOneArg(thrower, throw_exc);
    Py_DECREF(thrower);
    if (res) {
        self->state = State::Suspended;
        *out = res;
        return PYGEN_NEXT;
    }
    Py_CLEAR(p.delegate);
    PyObject* err = PyErr_GetRaisedException();
    if (PyErr_GivenExceptionMatches(err, PyExc_StopIteration)) {
        PyObject* v = PyObject_GetAttrString(err, "value");
        Py_DECREF(err);
        if (!v) {
            Py_XSETREF(p.resume_exc, PyErr_GetRaisedException());
        } else {
            Py_XSETREF(p.resume_value, v);
        }
    } else {
        Py_XSETREF(p.resume_exc, err);
    }
    return resume_body(self, out);
}

// The levels of a chain of native coroutines above its innermost one, outermost
// first. The delegate slot of each level holds the next one alive while the
// chain executes.
class Chain {
public:
    bool push(CoroObject* level) noexcept {
        if (n_ < kInline) {
            inline_[n_++] = level;
            return true;
        }
        try {
            more_.push_back(level);
        } catch (const std::bad_alloc&) {
            return false;
        }
        ++n_;
        return true;
    }
    size_t size() const noexcept { return n_; }
    CoroObject* operator[](size_t i) const noexcept { return i < kInline ? inline_[i] : more_[i - kInline]; }

private:
    static constexpr size_t kInline = 16;
    CoroObject* inline_[kInline];
    std::vector<CoroObject*> more_;
    size_t n_ = 0;
};

// One step: send a value in (throw_exc == nullptr) or throw an exception in.
// `throw_exc` is borrowed.
//
// A suspended coroutine of ours that awaits another one of ours is a chain,
// which is stepped here level by level rather than by a call per level: the
// innermost level steps its own delegate, and each level above then takes the
// outcome of the one below as `yield from` would. Stepping a chain of any
// depth thus costs no more C stack than stepping one coroutine. Every level is
// executing (`cr_running`) until the step has passed back through it, so a
// step that comes back in meanwhile is refused, as the host refuses it.
PySendResult step(CoroObject* self, PyObject* value, PyObject* throw_exc, PyObject** out) {
    *out = nullptr;
    switch (self->state) {
        case State::Running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return PYGEN_ERROR;
        case State::Done:
            if (throw_exc) {
                PyErr_SetRaisedException(Py_NewRef(throw_exc));
            } else {
                PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            }
            return PYGEN_ERROR;
        case State::Created:
            if (throw_exc) {
                self->state = State::Done;
                destroy_frame(self);
                PyErr_SetRaisedException(Py_NewRef(throw_exc));
                return PYGEN_ERROR;
            }
            if (value && value != Py_None) {
                PyErr_SetString(PyExc_TypeError,
                                "can't send non-None value to a just-started coroutine");
                return PYGEN_ERROR;
            }
            return resume_body(self, out);
        case State::Suspended:
            break;
    }
    return step_chain(self, value, throw_exc, out);
}

// The step of a suspended coroutine (see step()).
[[gnu::noinline]] PySendResult step_chain(CoroObject* self, PyObject* value, PyObject* throw_exc, PyObject** out) {
    Chain above;
    CoroObject* level = self;
    for (;;) {
        level->state = State::Running;
        PyObject* d = promise_of(level).delegate;
        if (!d || Py_TYPE(d) != g_coro_type) break;
        auto* next = reinterpret_cast<CoroObject*>(d);
        if (next->state != State::Suspended || !above.push(level)) break;
        level = next;
    }
    // A GeneratorExit closes each level below the first, as close() would.
    const bool closing = throw_exc && PyErr_GivenExceptionMatches(throw_exc, PyExc_GeneratorExit);
    PyObject* res = nullptr;
    PySendResult r = step_innermost(level, value, throw_exc, closing, &res);
    for (size_t i = above.size(); i-- > 0;) {
        CoroObject* parent = above[i];
        if (closing) {
            after_closing(parent, close_result(level, r, res), throw_exc);
            r = resume_body(parent, &res);
        } else {
            r = after_delegate(parent, r, res, &res);
        }
        level = parent;
    }
    *out = res;
    return r;
}

PyObject* raise_stop_iteration(PyObject* value, PyTypeObject* type = nullptr) {
    // Built explicitly so that tuples and exception instances survive as
    // values: StopIteration(value), through the type's own slots.
    if (!type) type = reinterpret_cast<PyTypeObject*>(PyExc_StopIteration);
    PyObject* args = PyTuple_Pack(1, value);
    Py_DECREF(value);
    if (!args) return nullptr;
    PyObject* exc = type->tp_new(type, args, nullptr);
    if (exc && type->tp_init(exc, args, nullptr) < 0) Py_CLEAR(exc);
    Py_DECREF(args);
    if (!exc) return nullptr;
    PyErr_SetRaisedException(exc);
    return nullptr;
}

// ------------------------------------------------------------ results for `await`
//
// Python's `await` (and `yield from`) steps a coroutine of ours through
// tp_iternext, so a result other than None has to travel as the value of a
// StopIteration, which the interpreter takes apart right away. Those
// exceptions are instances of a StopIteration subclass whose instances are
// recycled: a dead one drops its value and everything else it references at
// once, keeps only its one-item args tuple (emptied) and its memory, and is
// handed out again for the next result. The explicit protocol (send, throw)
// raises plain StopIteration.

PyTypeObject* g_return_type = nullptr;
constexpr size_t kReturnsKept = 16;
PyObject* g_free_returns[kReturnsKept];
size_t g_free_return_count = 0;

void return_dealloc(PyObject* obj) {
    auto* e = reinterpret_cast<PyStopIterationObject*>(obj);
    PyObject_GC_UnTrack(obj);
    PyObject* args = std::exchange(e->args, nullptr);
    // What StopIteration's own clearing drops.
    Py_CLEAR(e->value);
    Py_CLEAR(e->dict);
    Py_CLEAR(e->notes);
    Py_CLEAR(e->traceback);
    Py_CLEAR(e->context);
    Py_CLEAR(e->cause);
    // The one-item args tuple is kept, emptied, for the next result, unless
    // anyone else holds it: a tuple that can be seen must never change. Out of
    // the collector's sight, nobody can come to hold it while it waits.
    if (args && PyTuple_CheckExact(args) && PyTuple_GET_SIZE(args) == 1 && Py_REFCNT(args) == 1) {
        PyObject_GC_UnTrack(args);
        PyObject* item = PyTuple_GET_ITEM(args, 0);
        PyTuple_SET_ITEM(args, 0, Py_NewRef(Py_None));
        Py_DECREF(item);
    } else {
        Py_CLEAR(args);
    }
    // Decided only now: dropping what the result held may have run code that
    // freed other results into the pool meanwhile.
    PyTypeObject* tp = Py_TYPE(obj);
    if (g_free_return_count < kReturnsKept) {  // exceptions have no finalizer to mark them
        e->args = args;
        g_free_returns[g_free_return_count++] = obj;
    } else {
        Py_XDECREF(args);
        tp->tp_free(obj);
    }
    Py_DECREF(tp);
}

// Traversal and clearing are StopIteration's own (filled in by init()).
PyType_Slot return_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(return_dealloc)},
    {Py_tp_doc, const_cast<char*>("The result of a native coroutine, on its way to an await.")},
    {Py_tp_traverse, nullptr},
    {Py_tp_clear, nullptr},
    {0, nullptr},
};

PyType_Spec return_spec = {
    "vorn_tools.StopIteration",
    0,
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    return_slots,
};

// Raises the result `value` (stolen) for an await.
PyObject* raise_return(PyObject* value) {
    if (!g_free_return_count) return raise_stop_iteration(value, g_return_type);
    PyObject* obj = g_free_returns[--g_free_return_count];
    PyObject_Init(obj, g_return_type);
    auto* e = reinterpret_cast<PyStopIterationObject*>(obj);
    PyObject* args = std::exchange(e->args, nullptr);
    if (args && Py_REFCNT(args) == 1) {
        // Held by the pool alone (see return_dealloc): filled in place.
        PyObject* old = PyTuple_GET_ITEM(args, 0);
        PyTuple_SET_ITEM(args, 0, Py_NewRef(value));
        Py_DECREF(old);
        // Tracked only when its item may take part in a cycle, by the host's
        // own rule for tuples.
        if (PyType_IS_GC(Py_TYPE(value)) && (!PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value)) &&
            !PyObject_GC_IsTracked(args)) {
            PyObject_GC_Track(args);
        }
    } else {
        Py_XDECREF(args);
        args = PyTuple_Pack(1, value);
        if (!args) {
            Py_DECREF(value);
            Py_DECREF(obj);
            return nullptr;
        }
    }
    e->args = args;
    e->value = value;
    e->suppress_context = 0;
    PyObject_GC_Track(obj);
    PyErr_SetRaisedException(obj);
    return nullptr;
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    PySendResult r = step(reinterpret_cast<CoroObject*>(self), arg, nullptr, out);
    drain_if_deferred();
    return r;
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* out = nullptr;
    PySendResult r = step(reinterpret_cast<CoroObject*>(self), Py_None, nullptr, &out);
    drain_if_deferred();
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) {
        if (out == Py_None) {
            Py_DECREF(out);
            return nullptr;
        }
        return raise_return(out);
    }
    return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    PySendResult r = step(reinterpret_cast<CoroObject*>(self), arg, nullptr, &out);
    drain_if_deferred();
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) return raise_stop_iteration(out);
    return nullptr;
}

// The exception throw(typ[, val[, tb]]) throws in, as the host's coroutines
// make it: an instance as it is, or a class instantiated with `val`. When that
// instantiation fails, its own error is what is thrown in. Returns nullptr
// (with an error set) only when the arguments themselves are refused.
PyObject* exception_to_throw(PyObject* typ, PyObject* val, PyObject* tb) {
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        if (tb) PyException_SetTraceback(typ, tb);
        return Py_NewRef(typ);
    }
    if (!PyExceptionClass_Check(typ)) {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    PyObject* exc = nullptr;
    int given = 0;
    if (val && PyExceptionInstance_Check(val)) {
        given = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(val)), typ);
    }
    if (given > 0) {
        exc = Py_NewRef(val);
    } else if (given == 0) {
        if (!val || val == Py_None) {
            exc = PyObject_CallNoArgs(typ);
        } else if (PyTuple_Check(val)) {
            exc = PyObject_Call(typ, val, nullptr);
        } else {
            exc = PyObject_CallOneArg(typ, val);
        }
        if (exc && !PyExceptionInstance_Check(exc)) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s", typ,
                         Py_TYPE(exc)->tp_name);
            Py_CLEAR(exc);
        }
    }
    if (!exc) {
        // The error of making the exception is thrown in instead.
        exc = PyErr_GetRaisedException();
        if (tb) {
            PyObject* own = PyException_GetTraceback(exc);
            if (!own) PyException_SetTraceback(exc, tb);
            Py_XDECREF(own);
        }
        return exc;
    }
    if (tb) PyException_SetTraceback(exc, tb);
    return exc;
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected %s, got %zd",
                     nargs < 1 ? "at least 1 argument" : "at most 3 arguments", nargs);
        return nullptr;
    }
    PyObject* tb = nargs > 2 && args[2] != Py_None ? args[2] : nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc = exception_to_throw(args[0], nargs > 1 ? args[1] : nullptr, tb);
    if (!exc) return nullptr;
    PyObject* out = nullptr;
    PySendResult r = step(reinterpret_cast<CoroObject*>(self), nullptr, exc, &out);
    Py_DECREF(exc);
    drain_if_deferred();
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) return raise_stop_iteration(out);
    return nullptr;
}

PyObject* coro_close_impl(CoroObject* self) {
    switch (self->state) {
        case State::Created:
        case State::Done:
            self->state = State::Done;
            destroy_frame(self);
            Py_RETURN_NONE;
        case State::Running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return nullptr;
        case State::Suspended:
            break;
    }
    PyObject* gexit = get_generator_exit();
    if (!gexit) return nullptr;
    PyObject* out = nullptr;
    PySendResult r = step(self, nullptr, gexit, &out);
    Py_DECREF(gexit);
    return close_result(self, r, out);
}

PyObject* coro_close(PyObject* self, PyObject*) {
    PyObject* r = coro_close_impl(reinterpret_cast<CoroObject*>(self));
    drain_if_deferred();
    return r;
}

void coro_finalize(PyObject* obj) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    self->finalized = true;
    PyObject* saved = PyErr_GetRaisedException();
    if (self->state == State::Created && self->h) {
        PyObject* name = self->qualname ? self->qualname : Py_None;
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", name) < 0) {
            PyErr_WriteUnraisable(obj);
        }
        self->state = State::Done;
        destroy_frame(self);
    } else if (self->state == State::Suspended) {
        PyObject* r = coro_close_impl(self);
        if (!r) {
            PyErr_WriteUnraisable(obj);
        } else {
            Py_DECREF(r);
        }
    }
    PyErr_SetRaisedException(saved);
}

int coro_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->qualname);
    if (self->h) {
        Promise& p = self->h.promise();
        Py_VISIT(p.delegate);
        Py_VISIT(p.yielded);
        Py_VISIT(p.resume_value);
        Py_VISIT(p.resume_exc);
        Py_VISIT(p.result);
        Py_VISIT(p.exc);
        int failed = 0;
        p.for_each_tracked([&](py::handle* h) {
            if (!failed && h->ptr()) failed = visit(h->ptr(), arg);
        });
        if (failed) return failed;
    }
    return 0;
}

int coro_clear(PyObject* obj) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    if (self->state != State::Running) {
        self->state = State::Done;
        destroy_frame(self);
    }
    Py_CLEAR(self->qualname);
    return 0;
}

// Coroutine objects are made and dropped at every await of a native
// coroutine function; a few freed ones are kept for reuse (GIL held), as the
// host does for its own small objects. One whose finalizer has run is never
// reused, since the mark would keep the finalizer from running again (the host
// marks an object exactly when it calls the finalizer, so `finalized` mirrors it).
constexpr size_t kCoroutinesKept = 64;
CoroObject* g_free_coros[kCoroutinesKept];
size_t g_free_coro_count = 0;

// The last part of every deallocation, once the frame is gone: the memory is
// kept for reuse or freed, and the reference to the type dropped.
inline void release_object(CoroObject* self) {
    Py_CLEAR(self->qualname);
    PyTypeObject* tp = Py_TYPE(self);
    if (g_free_coro_count < kCoroutinesKept && !self->finalized) {
        g_free_coros[g_free_coro_count++] = self;
    } else {
        tp->tp_free(self);
    }
    Py_DECREF(tp);
}

CoroObject* new_coroutine_object() {
    if (g_free_coro_count) {
        CoroObject* self = g_free_coros[--g_free_coro_count];
        PyObject_Init(reinterpret_cast<PyObject*>(self), g_coro_type);
        return self;
    }
    return PyObject_GC_New(CoroObject, g_coro_type);
}

// Deallocation of a coroutine that may still hold a frame, weak references or
// a pending finalizer, or that is nested in another one on this thread.
[[gnu::noinline]] void coro_dealloc_full(CoroObject* self, StackBounds& t) {
    auto* obj = reinterpret_cast<PyObject*>(self);
    if (t.dealloc_nesting) {
        // Only a nested deallocation can be deep.
        auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        if (judged(t, here) ? t.high - here > t.budget : t.dealloc_nesting >= kCountedDeallocDepth) {
            try {
                g_deferred.push_back(obj);
                register_exit_hook(t, here);
                return;
            } catch (const std::bad_alloc&) {
                // freed here after all
            }
        }
    }
    ++t.dealloc_nesting;
    // As for generators: weak references die before the finalizer runs the
    // body's cleanup, and the object is tracked while that code runs, so that
    // a resurrected coroutine stays visible to the cycle collector.
    if (self->weakreflist) PyObject_ClearWeakRefs(obj);
    // A finished coroutine has nothing left to finalize.
    bool resurrected = false;
    if (self->state != State::Done) {
        PyObject_GC_Track(obj);
        resurrected = PyObject_CallFinalizerFromDealloc(obj) < 0;
        if (!resurrected) PyObject_GC_UnTrack(obj);
    }
    if (!resurrected) {
        self->state = State::Done;
        destroy_frame(self);
        release_object(self);
    }
    --t.dealloc_nesting;
    drain_if_deferred();
}

void coro_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    PyObject_GC_UnTrack(obj);
    StackBounds& t = thread_stack();
    if (t.dealloc_nesting || self->state != State::Done || self->h || self->weakreflist) [[unlikely]] {
        coro_dealloc_full(self, t);
        return;
    }
    // Finished, its frame gone, and no deallocation around it: nothing here
    // runs code that could come back.
    release_object(self);
    drain_if_deferred();
}

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

PyObject* coro_repr(PyObject* obj) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    return PyUnicode_FromFormat("<coroutine object %S at %p>",
                                self->qualname ? self->qualname : Py_None, obj);
}

PyObject* get_qualname(PyObject* obj, void*) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    return Py_NewRef(self->qualname ? self->qualname : Py_None);
}

int set_qualname(PyObject* obj, PyObject* value, void*) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(self->qualname, Py_NewRef(value));
    return 0;
}

PyObject* get_name(PyObject* obj, void*) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    if (!self->qualname) Py_RETURN_NONE;
    PyObject* parts = PyUnicode_RSplit(self->qualname, nullptr, -1);
    if (!parts) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(parts);
    PyObject* last = n ? Py_NewRef(PyList_GET_ITEM(parts, n - 1)) : Py_NewRef(self->qualname);
    Py_DECREF(parts);
    // Names are dotted paths; keep the part after the last dot.
    PyObject* dot = PyUnicode_FromString(".");
    PyObject* pieces = PyUnicode_RSplit(last, dot, 1);
    Py_DECREF(dot);
    Py_DECREF(last);
    if (!pieces) return nullptr;
    PyObject* name = Py_NewRef(PyList_GET_ITEM(pieces, PyList_GET_SIZE(pieces) - 1));
    Py_DECREF(pieces);
    return name;
}

PyObject* get_running(PyObject* obj, void*) {
    return PyBool_FromLong(reinterpret_cast<CoroObject*>(obj)->state == State::Running);
}

PyObject* get_suspended(PyObject* obj, void*) {
    return PyBool_FromLong(reinterpret_cast<CoroObject*>(obj)->state == State::Suspended);
}

PyObject* get_await(PyObject* obj, void*) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    if (self->h && self->h.promise().delegate) return Py_NewRef(self->h.promise().delegate);
    Py_RETURN_NONE;
}

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\n\nRaise exception in coroutine, return next iterated value or raise StopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, coro_members},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {0, nullptr},
};

// Instances are only made by to_python, with a frame: like the host's own
// coroutine type, the type itself cannot be called, so no instance without a
// frame ever exists.
PyType_Spec coro_spec = {
    "vorn_tools.native_coroutine",
    sizeof(CoroObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_FINALIZE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coro_slots,
};

}  // namespace

// ------------------------------------------------------------ frame pool
//
// A native coroutine function allocates its frame on every call. Freed frames
// are kept by size class (multiples of 64 bytes, up to 2 KiB, a bounded number
// per class) and handed out again. Frames are made and destroyed with the GIL
// held, which serialises the pool.

namespace {
constexpr size_t kFrameGranule = 64;
constexpr size_t kFrameClasses = 32;
constexpr size_t kFramesKept = 64;

struct FreeFrame {
    FreeFrame* next;
};
FreeFrame* g_free_frames[kFrameClasses];
size_t g_free_frame_counts[kFrameClasses];

size_t frame_class(std::size_t size) { return (size + kFrameGranule - 1) / kFrameGranule; }
}  // namespace

void* Promise::operator new(std::size_t size) {
    size_t cls = frame_class(size);
    if (cls >= kFrameClasses) return ::operator new(size);
    if (FreeFrame* f = g_free_frames[cls]) {
        g_free_frames[cls] = f->next;
        --g_free_frame_counts[cls];
        return f;
    }
    return ::operator new(cls * kFrameGranule);
}

void Promise::operator delete(void* frame, std::size_t size) noexcept {
    size_t cls = frame_class(size);
    if (cls >= kFrameClasses || g_free_frame_counts[cls] >= kFramesKept) {
        ::operator delete(frame);
        return;
    }
    auto* f = static_cast<FreeFrame*>(frame);
    f->next = g_free_frames[cls];
    g_free_frames[cls] = f;
    ++g_free_frame_counts[cls];
}

Promise::~Promise() {
    Py_CLEAR(delegate);
    Py_CLEAR(yielded);
    Py_CLEAR(resume_value);
    Py_CLEAR(resume_exc);
    Py_CLEAR(result);
    Py_CLEAR(exc);
}

void continue_unwind() {
#if defined(__SANITIZE_ADDRESS__)
    // The frames this unwind has already passed, below this one, were left
    // without running their epilogues and so still carry the sanitizer's
    // poison; what runs next on that memory (the runtime itself, on its way
    // to rethrowing) would be taken for stray accesses. That stack is dead.
    constexpr std::uintptr_t kMostUnwound = std::uintptr_t{8} << 20;
    const StackBounds& b = thread_stack();
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (b.low && here > b.low && here <= b.high) {
        std::uintptr_t from = here - b.low > kMostUnwound ? here - kMostUnwound : b.low;
        __asan_unpoison_memory_region(reinterpret_cast<void*>(from), here - from);
    }
#endif
    throw;
}

void Promise::unhandled_exception() {
    // Called from the body's own handler of everything: an unwind of the
    // thread passes on before anything else runs.
    pass_unwind();
    PyObject* err = nullptr;
    try {
        throw;
    } catch (py::error_already_set& e) {
        err = Py_NewRef(e.value().ptr());
    } catch (...) {
        vt::aio::pass_unwind();
        try {
            py::detail::try_translate_exceptions();
        } catch (...) {
            vt::aio::pass_unwind();
            PyErr_SetString(PyExc_SystemError, "unknown C++ exception in a native coroutine");
        }
        err = PyErr_GetRaisedException();
        if (!err) {
            PyErr_SetString(PyExc_SystemError, "native coroutine failed without an exception");
            err = PyErr_GetRaisedException();
        }
    }
    if (PyErr_GivenExceptionMatches(err, PyExc_StopIteration)) {
        PyObject* msg = PyUnicode_FromString("coroutine raised StopIteration");
        PyObject* wrapped = msg ? PyObject_CallOneArg(PyExc_RuntimeError, msg) : nullptr;
        Py_XDECREF(msg);
        if (wrapped) {
            PyException_SetCause(wrapped, Py_NewRef(err));
            PyException_SetContext(wrapped, err);
            err = wrapped;
        }
    }
    Py_XSETREF(exc, err);
}

PyAwaiter::~PyAwaiter() {
    Py_CLEAR(ready_value);
    Py_CLEAR(ready_exc);
}

bool PyAwaiter::await_ready() {
    PyObject* it = awaitable_iter(awaitable.ptr());
    if (!it) ready_exc = PyErr_GetRaisedException();
    // From here on only the iterator matters, as with `await`. The awaiter
    // lives in the frame, where the cycle collector cannot see it: a reference
    // kept here would hide a cycle through the awaitable (task -> coroutine ->
    // frame -> future -> callback -> task) from the collector.
    awaitable = py::object();
    if (!it) return true;
    PyObject* out = nullptr;
    PySendResult r = PyIter_Send(it, Py_None, &out);
    if (r == PYGEN_RETURN) {
        Py_DECREF(it);
        ready_value = out;
        return true;
    }
    if (r == PYGEN_ERROR) {
        Py_DECREF(it);
        ready_exc = PyErr_GetRaisedException();
        return true;
    }
    Py_XSETREF(promise->delegate, it);
    Py_XSETREF(promise->yielded, out);
    return false;
}

py::object PyAwaiter::await_resume() {
    PyObject* value = std::exchange(ready_value, nullptr);
    PyObject* exc = std::exchange(ready_exc, nullptr);
    if (!value && !exc) {
        value = std::exchange(promise->resume_value, nullptr);
        exc = std::exchange(promise->resume_exc, nullptr);
    }
    if (exc) {
        Py_XDECREF(value);
        PyErr_SetRaisedException(exc);
        throw py::error_already_set();
    }
    if (!value) return py::none();
    return py::reinterpret_steal<py::object>(value);
}

py::object to_python(Task&& task, py::handle qualname) {
    auto h = task.release();
    auto* self = new_coroutine_object();
    if (!self) {
        if (h) h.destroy();
        throw py::error_already_set();
    }
    new (&self->h) std::coroutine_handle<Promise>(h);
    self->state = h ? State::Created : State::Done;
    self->qualname = qualname ? Py_NewRef(qualname.ptr()) : nullptr;
    self->weakreflist = nullptr;
    self->finalized = false;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

void set_coroutine_name(py::handle coro, py::handle qualname) {
    if (Py_TYPE(coro.ptr()) != g_coro_type) return;
    auto* self = reinterpret_cast<CoroObject*>(coro.ptr());
    Py_XSETREF(self->qualname, Py_NewRef(qualname.ptr()));
}

PyTypeObject* coroutine_type() { return g_coro_type; }

void init(py::module_& m) {
    if (!g_coro_type) {
        PyObject* t = PyType_FromSpec(&coro_spec);
        if (!t) throw py::error_already_set();
        g_coro_type = reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
    }
    if (!g_return_type) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyExc_StopIteration);
        return_slots[2].pfunc = reinterpret_cast<void*>(base->tp_traverse);
        return_slots[3].pfunc = reinterpret_cast<void*>(base->tp_clear);
        PyObject* t = PyType_FromSpecWithBases(&return_spec, PyExc_StopIteration);
        if (!t) throw py::error_already_set();
        g_return_type = reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
    }
    // collections.abc.Coroutine, from the module the interpreter has loaded at start-up.
    py::module_::import("_collections_abc").attr("Coroutine").attr("register")(
        py::handle(reinterpret_cast<PyObject*>(g_coro_type)));
}

void raise_from(py::handle exc, py::handle cause) {
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));  // also sets __suppress_context__
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
    throw py::error_already_set();
}

void raise_in_context(py::handle exc, py::handle context) {
    if (context && !context.is(exc)) PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
    throw py::error_already_set();
}

py::object exception_object(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (py::error_already_set& e) {
        return e.value();
    } catch (...) {
        vt::aio::pass_unwind();
        try {
            py::detail::try_translate_exceptions();
        } catch (...) {
            vt::aio::pass_unwind();
            PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
        }
        return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
    }
}

void rethrow(py::handle exc) {
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
    throw py::error_already_set();
}

bool is_instance(py::handle exc, py::handle type) {
    int r = PyObject_IsInstance(exc.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object aiter(py::handle iterable) {
    py::handle tp = py::type::handle_of(iterable);
    if (!py::hasattr(tp, "__aiter__")) {
        PyErr_Format(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100s",
                     Py_TYPE(iterable.ptr())->tp_name);
        throw py::error_already_set();
    }
    return tp.attr("__aiter__")(iterable);
}

py::object end_marker() { return py::reinterpret_steal<py::object>(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))); }

NextItem next_item(py::handle it) {
    static PyObject* const anext_name = method_name("__anext__");
    PyObject* args[] = {it.ptr()};
    PyObject* anext = PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(it.ptr())), anext_name);
    if (!anext) throw py::error_already_set();
    PyObject* step = PyObject_Vectorcall(anext, args, 1, nullptr);
    Py_DECREF(anext);
    if (!step) {
        if (!PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) throw py::error_already_set();
        PyErr_Clear();
        return NextItem{};
    }
    return NextItem{py::reinterpret_steal<py::object>(step)};
}

namespace {
// What an awaiter ended with, taken out of it (or out of its promise).
Outcome take_outcome(PyAwaiter& a) {
    PyObject* value = std::exchange(a.ready_value, nullptr);
    PyObject* exc = std::exchange(a.ready_exc, nullptr);
    if (!value && !exc) {
        value = std::exchange(a.promise->resume_value, nullptr);
        exc = std::exchange(a.promise->resume_exc, nullptr);
    }
    Outcome out;
    if (exc) {
        Py_XDECREF(value);
        out.error = py::reinterpret_steal<py::object>(exc);
    } else {
        out.value = value ? py::reinterpret_steal<py::object>(value) : py::none();
    }
    return out;
}
}  // namespace

Outcome CaughtAwaiter::await_resume() { return take_outcome(*this); }

py::object NextAwaiter::await_resume() {
    if (ended) return py::object();
    Outcome out = take_outcome(*this);
    if (out) return std::move(out.value);
    if (!PyErr_GivenExceptionMatches(out.error.ptr(), PyExc_StopAsyncIteration)) rethrow(out.error);
    return py::object();
}

Task anext_or(py::object it, py::object done) {
    py::object step = py::type::handle_of(it).attr("__anext__")(it);
    Outcome out = co_await caught(step);
    if (out) co_return std::move(out.value);
    if (!PyErr_GivenExceptionMatches(out.error.ptr(), PyExc_StopAsyncIteration)) rethrow(out.error);
    co_return done;
}

AsyncContext async_context(py::handle cm) {
    py::handle tp = py::type::handle_of(cm);
    py::object aenter, aexit_fn;
    if (!py::hasattr(tp, "__aenter__") || !py::hasattr(tp, "__aexit__")) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the asynchronous context manager protocol",
                     Py_TYPE(cm.ptr())->tp_name);
        throw py::error_already_set();
    }
    aenter = tp.attr("__aenter__");
    aexit_fn = tp.attr("__aexit__");
    AsyncContext ctx;
    ctx.exit = py::reinterpret_steal<py::object>(PyMethod_New(aexit_fn.ptr(), cm.ptr()));
    ctx.enter = aenter(cm);
    return ctx;
}

Task aexit(py::object exit, std::exception_ptr ep) {
    if (!ep) {
        co_await exit(py::none(), py::none(), py::none());
        co_return py::none();
    }
    py::object exc = exception_object(ep);
    py::object tb = exc.attr("__traceback__");
    py::object suppressed;
    py::object raised;
    try {
        suppressed = co_await exit(py::type::handle_of(exc), exc, tb);
    } catch (py::error_already_set& e) {
        raised = e.value();
    }
    if (raised) {
        // As in `async with`: an error raised by __aexit__ happened while the
        // body's exception was being handled.
        PyObject* context = PyException_GetContext(raised.ptr());
        if (!context && !raised.is(exc)) PyException_SetContext(raised.ptr(), Py_NewRef(exc.ptr()));
        Py_XDECREF(context);
        rethrow(raised);
    }
    int truth = PyObject_IsTrue(suppressed.ptr());
    if (truth < 0) throw py::error_already_set();
    if (!truth) rethrow(exc);
    co_return py::none();
}

WithContext with_context(py::handle cm) {
    static PyObject* const enter_name = method_name("__enter__");
    static PyObject* const exit_name = method_name("__exit__");
    PyObject* tp = reinterpret_cast<PyObject*>(Py_TYPE(cm.ptr()));
    PyObject* enter_raw = nullptr;
    PyObject* exit_raw = nullptr;
    if (PyObject_GetOptionalAttr(tp, enter_name, &enter_raw) < 0) throw py::error_already_set();
    py::object enter = py::reinterpret_steal<py::object>(enter_raw);
    if (enter && PyObject_GetOptionalAttr(tp, exit_name, &exit_raw) < 0) throw py::error_already_set();
    py::object exit_fn = py::reinterpret_steal<py::object>(exit_raw);
    if (!enter || !exit_fn) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(cm.ptr())->tp_name);
        throw py::error_already_set();
    }
    WithContext ctx;
    ctx.exit = py::reinterpret_steal<py::object>(PyMethod_New(exit_fn.ptr(), cm.ptr()));
    if (!ctx.exit) throw py::error_already_set();
    PyObject* value = PyObject_CallOneArg(enter.ptr(), cm.ptr());
    if (!value) throw py::error_already_set();
    ctx.value = py::reinterpret_steal<py::object>(value);
    return ctx;
}

Handling::Handling(py::handle exc) : saved_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(exc.ptr());
}

Handling::~Handling() {
    PyErr_SetHandledException(saved_);
    Py_XDECREF(saved_);
}

bool call_exit(py::handle exit, py::handle exc) {
    if (!exc || exc.is_none()) {
        PyObject* args[] = {Py_None, Py_None, Py_None};
        PyObject* r = PyObject_Vectorcall(exit.ptr(), args, 3, nullptr);
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
        return false;
    }
    py::object result;
    {
        Handling handling(exc);
        py::object tb = exc.attr("__traceback__");
        PyObject* args[] = {reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr(), tb.ptr()};
        PyObject* r = PyObject_Vectorcall(exit.ptr(), args, 3, nullptr);
        if (!r) throw py::error_already_set();
        result = py::reinterpret_steal<py::object>(r);
    }
    int truth = PyObject_IsTrue(result.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

bool exit_context(py::handle exit, std::exception_ptr ep) {
    if (!ep) {
        call_exit(exit, py::none());
        return false;
    }
    py::object exc = exception_object(ep);
    if (!call_exit(exit, exc)) rethrow(exc);
    return true;
}

}  // namespace vt::aio
