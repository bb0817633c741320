// C++20 coroutines that Python awaits, and that await Python awaitables.
//
// A function returning `vt::aio::Task` is a lazy coroutine: calling it only
// builds the frame. Converting the Task to Python (`to_python`) yields a
// coroutine object that asyncio drives like an `async def` coroutine.
// Inside the body, `co_await x` accepts any Python awaitable or another Task;
// it evaluates to the awaited result (a py::object) or throws
// py::error_already_set holding the very exception object that was raised,
// cancellation included.
//
// Rules for bodies:
//  * take every parameter by value (references dangle after a suspension);
//  * never `co_await` inside a catch handler: catch into a std::exception_ptr
//    or a py::object, leave the handler, then await;
//  * begin every `catch (...)` handler with `vt::aio::pass_unwind();`: a
//    thread that the interpreter ends at shutdown unwinds through native code,
//    and that unwind must pass every handler;
//  * keep long-lived Python state in parameters or in the owning object, so
//    the cycle collector can see it.
#pragma once

#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

namespace vt::aio {

// Called first in every `catch (...)` handler:
//     try { ... } catch (...) { vt::aio::pass_unwind(); ep = std::current_exception(); }
// It lets pass, by rethrowing it, an unwind that is no C++ exception: the
// forced unwind by which the thread library ends a thread (the interpreter
// ends daemon threads that way at shutdown), which must reach the thread's
// start; a handler that swallows it aborts the process. Such an unwind carries
// no exception object, which is how it is told apart (std::current_exception()
// is empty for it); a handler naming its type would bind a reference to
// nothing.
[[noreturn]] void continue_unwind();
inline void pass_unwind() {
    if (!std::current_exception()) [[unlikely]] continue_unwind();
}

namespace py = pybind11;

struct Promise;

class [[nodiscard]] Task {
public:
    using promise_type = Promise;
    explicit Task(std::coroutine_handle<Promise> h) noexcept : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }
    std::coroutine_handle<Promise> release() noexcept { return std::exchange(h_, {}); }

private:
    void reset() noexcept;
    std::coroutine_handle<Promise> h_;
};

// Wraps a Task into a Python coroutine object. `qualname` names it in reprs
// and in the "never awaited" warning.
py::object to_python(Task&& task, py::handle qualname = py::handle());

// Sets the name shown for a coroutine object made by to_python.
void set_coroutine_name(py::handle coro, py::handle qualname);

// The Python type of coroutine objects made by to_python.
PyTypeObject* coroutine_type();

// Registers the coroutine type with the host (collections.abc.Coroutine).
void init(py::module_& m);

// Awaits one Python awaitable from inside a body.
struct PyAwaiter {
    py::object awaitable;
    Promise* promise;
    PyObject* ready_value = nullptr;
    PyObject* ready_exc = nullptr;

    PyAwaiter(py::object aw, Promise* p) : awaitable(std::move(aw)), promise(p) {}
    PyAwaiter(PyAwaiter&& o) noexcept
        : awaitable(std::move(o.awaitable)), promise(o.promise),
          ready_value(std::exchange(o.ready_value, nullptr)),
          ready_exc(std::exchange(o.ready_exc, nullptr)) {}
    ~PyAwaiter();
    bool await_ready();
    void await_suspend(std::coroutine_handle<>) noexcept {}
    py::object await_resume();
};

// The outcome of an await that reports a failure instead of throwing it: the
// result, or (value empty) the exception the awaitable raised.
struct Outcome {
    py::object value;
    py::object error;
    explicit operator bool() const noexcept { return !error; }
};

// `co_await caught(aw)` gives an Outcome: no C++ exception is thrown when `aw`
// raises (cancellation included), so an expected end such as
// StopAsyncIteration costs no unwinding.
struct Caught {
    py::object awaitable;
};
inline Caught caught(py::handle aw) { return Caught{py::reinterpret_borrow<py::object>(aw)}; }

struct CaughtAwaiter : PyAwaiter {
    using PyAwaiter::PyAwaiter;
    Outcome await_resume();
};

// `co_await next_item(it)` is one step of `async for`: it awaits
// `type(it).__anext__(it)` and gives the item, or an empty object once the
// iteration has ended (StopAsyncIteration from `__anext__` or from what it
// returned); the end throws nothing. Any other error is thrown as
// py::error_already_set.
struct NextItem {
    py::object step;  // empty: `__anext__` ended the iteration itself
};
NextItem next_item(py::handle it);

struct NextAwaiter : PyAwaiter {
    bool ended;
    NextAwaiter(py::object step, Promise* p) : PyAwaiter(std::move(step), p), ended(!awaitable) {}
    bool await_ready() { return ended || PyAwaiter::await_ready(); }
    py::object await_resume();
};

struct Promise {
    // Parameter copies of the frame that are Python objects; the coroutine
    // object's GC traversal visits them. The first few are kept in place.
    static constexpr size_t kInlineTracked = 8;
    py::handle* tracked_inline[kInlineTracked];
    size_t n_tracked = 0;
    std::vector<py::handle*> tracked_more;
    PyObject* delegate = nullptr;      // iterator the body waits on
    PyObject* yielded = nullptr;       // value to hand up after a fresh suspension
    PyObject* resume_value = nullptr;  // result the delegate returned
    PyObject* resume_exc = nullptr;    // exception the delegate raised or that was thrown in
    PyObject* result = nullptr;        // body's return value
    PyObject* exc = nullptr;           // body's exception

    Promise() = default;
    template <class... A>
    explicit Promise(A&... args) {
        (track(args), ...);
    }
    ~Promise();

    template <class T>
    void track(T& v) {
        if constexpr (std::is_base_of_v<py::handle, std::remove_cv_t<T>>) {
            py::handle* h = static_cast<py::handle*>(&v);
            if (n_tracked < kInlineTracked) {
                tracked_inline[n_tracked++] = h;
            } else {
                tracked_more.push_back(h);
            }
        }
    }
    template <class F>
    void for_each_tracked(F&& f) const {
        for (size_t i = 0; i < n_tracked; ++i) f(tracked_inline[i]);
        for (py::handle* h : tracked_more) f(h);
    }

    // Frames come from a pool of recently freed ones (GIL held throughout).
    static void* operator new(std::size_t size);
    static void operator delete(void* frame, std::size_t size) noexcept;

    Task get_return_object() noexcept {
        return Task(std::coroutine_handle<Promise>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception();

    template <class T>
    void return_value(T&& v) {
        if constexpr (std::is_base_of_v<py::handle, std::remove_cvref_t<T>>) {
            py::object o = py::reinterpret_borrow<py::object>(v);
            result = o.release().ptr();
        } else {
            result = py::cast(std::forward<T>(v)).release().ptr();
        }
    }

    PyAwaiter await_transform(py::handle aw) {
        return PyAwaiter(py::reinterpret_borrow<py::object>(aw), this);
    }
    PyAwaiter await_transform(Task&& t) { return PyAwaiter(to_python(std::move(t)), this); }
    CaughtAwaiter await_transform(Caught c) { return CaughtAwaiter(std::move(c.awaitable), this); }
    NextAwaiter await_transform(NextItem n) { return NextAwaiter(std::move(n.step), this); }
};

inline void Task::reset() noexcept {
    if (h_) {
        h_.destroy();
        h_ = {};
    }
}

// Raises `exc` (an exception instance) with `cause` as its explicit cause,
// exactly as `raise exc from cause` does inside `except cause:`.
[[noreturn]] void raise_from(py::handle exc, py::handle cause);

// Raises `exc` with `context` as its implicit context, as `raise exc` inside
// an `except` block that caught `context` does.
[[noreturn]] void raise_in_context(py::handle exc, py::handle context);

// Converts the exception held by `ep` into its Python exception object
// (C++ exceptions go through pybind11's translators).
py::object exception_object(std::exception_ptr ep);

// Rethrows a Python exception object into C++ as py::error_already_set.
[[noreturn]] void rethrow(py::handle exc);

// True when `exc` is an instance of `type`.
bool is_instance(py::handle exc, py::handle type);

// `async for` from a body:
//     py::object it = vt::aio::aiter(stream);
//     for (;;) { py::object item = co_await vt::aio::next_item(it); if (!item) break; ... }
py::object aiter(py::handle iterable);
// A fresh object that no iterator yields, to mark the end of an iteration.
py::object end_marker();
// Awaits `type(it).__anext__(it)`; gives `done` when the iteration has ended
// (as a coroutine of its own; next_item awaits in place).
Task anext_or(py::object it, py::object done);

// Entering and leaving an asynchronous context manager from a body:
//     py::object cm = ...;
//     py::object value = co_await aenter(cm);   // also stores the bound __aexit__
//     std::exception_ptr ep;
//     try { ... } catch (...) { vt::aio::pass_unwind(); ep = std::current_exception(); }
//     co_await aexit(cm_exit, ep);   // rethrows unless __aexit__ suppressed it
struct AsyncContext {
    py::object exit;   // bound __aexit__
    py::object enter;  // awaitable of __aenter__
};
AsyncContext async_context(py::handle cm);
// Awaits __aexit__ with the exception in `ep` (or three Nones); rethrows the
// exception unless __aexit__ returned a true value.
Task aexit(py::object exit, std::exception_ptr ep);

// Makes `exc` the exception being handled (`sys.exception()`) while the guard
// lives, as inside an `except` block: an exception raised meanwhile, by Python
// code or the C API, gets it as its __context__. For synchronous stretches
// only: never keep a guard alive across a co_await.
//     py::object failure = ...;            // caught earlier
//     { vt::aio::Handling handling(failure); predicate(failure); }
class Handling {
public:
    explicit Handling(py::handle exc);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* saved_;
};

// The `with` statement, from plain or coroutine bodies:
//     auto ctx = with_context(cm);     // calls __enter__; ctx.value is what it gave
//     std::exception_ptr ep;
//     try { ... } catch (...) { vt::aio::pass_unwind(); ep = std::current_exception(); }
//     exit_context(ctx.exit, ep);      // rethrows unless __exit__ suppressed it
struct WithContext {
    py::object exit;   // bound __exit__
    py::object value;  // result of __enter__
};
WithContext with_context(py::handle cm);
// Calls a bound __exit__ for `exc` (None: the block completed) the way the
// `with` statement does: `exc` is the exception being handled meanwhile, so one
// raised by __exit__ gets it as its __context__. Returns whether __exit__
// suppressed `exc` (always false for None).
bool call_exit(py::handle exit, py::handle exc);
// call_exit for the exception held by `ep` (or none); rethrows it unless
// suppressed. Returns true when it was suppressed.
bool exit_context(py::handle exit, std::exception_ptr ep);

}  // namespace vt::aio

namespace pybind11::detail {
template <>
struct type_caster<vt::aio::Task> {
    PYBIND11_TYPE_CASTER(vt::aio::Task, const_name("Coroutine"));
    type_caster() : value(std::coroutine_handle<vt::aio::Promise>{}) {}
    bool load(handle, bool) { return false; }
    static handle cast(vt::aio::Task&& t, return_value_policy, handle) {
        return vt::aio::to_python(std::move(t)).release();
    }
};
}  // namespace pybind11::detail
