// Diagnostic coroutines exercising the native coroutine bridge from Python.
// They are small on purpose: each shows one way a native body awaits, catches,
// raises or cleans up, so the bridge can be checked against `async def`.
#include "runtime/aio.hpp"
#include "runtime/kit.hpp"

namespace py = pybind11;
using vt::aio::Task;

namespace {

// await one awaitable and return its result
Task await_value(py::dict, py::object aw) { co_return co_await aw; }

// await each awaitable in turn; return the list of results
Task await_all(py::dict, py::tuple aws) {
    py::list out;
    for (py::handle aw : aws) out.append(co_await aw);
    co_return out;
}

// await; on failure return ("caught", exception) instead of raising
Task await_catch(py::dict, py::object aw) {
    try {
        py::object v = co_await aw;
        co_return py::make_tuple("ok", v);
    } catch (py::error_already_set& e) {
        co_return py::make_tuple("caught", e.value());
    }
}

// await; when it fails, raise `exc` from the failure
Task await_raise_from(py::dict, py::object aw, py::object exc) {
    py::object caught;
    try {
        co_return co_await aw;
    } catch (py::error_already_set& e) {
        caught = e.value();
    }
    vt::aio::raise_from(exc, caught);
}

// await; on any failure (cancellation included) await `cleanup`, then re-raise
Task await_with_cleanup(py::dict, py::object aw, py::object cleanup) {
    std::exception_ptr ep;
    py::object result;
    try {
        result = co_await aw;
    } catch (...) {
        vt::aio::pass_unwind();
        ep = std::current_exception();
    }
    if (ep) {
        co_await cleanup;
        std::rethrow_exception(ep);
    }
    co_return result;
}

// await; swallow a cancellation and return "swallowed"
Task await_swallow_cancel(py::dict, py::object aw) {
    try {
        co_return co_await aw;
    } catch (py::error_already_set& e) {
        if (!e.matches(vt::kit::import_attr("asyncio", "CancelledError"))) throw;
    }
    co_return py::str("swallowed");
}

// a chain of native coroutines awaiting each other, `depth` deep
Task nested(py::dict g, py::object depth) {
    long d = depth.cast<long>();
    if (d <= 0) co_return py::int_(0);
    py::object inner = co_await nested(g, py::int_(d - 1));
    co_return py::int_(inner.cast<long>() + 1);
}

// raise StopIteration from the body
Task raise_stop(py::dict) {
    throw py::stop_iteration("leaked");
    co_return py::none();
}

// raise a C++ exception that has a translator
Task raise_cpp(py::dict, py::str message) {
    throw std::invalid_argument(std::string(message));
    co_return py::none();
}

// keep awaiting after being closed
Task ignore_exit(py::dict, py::object first, py::object second) {
    try {
        co_await first;
    } catch (py::error_already_set&) {
    }
    co_await second;
    co_return py::none();
}

// return a value without suspending
Task return_value(py::dict, py::object value) { co_return value; }

// keep `keep` alive in the frame while awaiting
Task hold(py::dict, py::object keep, py::object aw) { co_return co_await aw; }

// enter `cm`, await `body`, leave `cm` with the body's outcome
Task async_with(py::dict, py::object cm, py::object body) {
    auto ctx = vt::aio::async_context(cm);
    py::object entered = co_await ctx.enter;
    std::exception_ptr ep;
    py::object result = py::none();
    try {
        result = co_await body;
    } catch (...) {
        vt::aio::pass_unwind();
        ep = std::current_exception();
    }
    co_await vt::aio::aexit(ctx.exit, ep);
    co_return py::make_tuple(entered, result);
}

// await `aw`, then call `fn()` and return (result of aw, result of fn)
Task call_after(py::dict, py::object aw, py::object fn) {
    py::object value = co_await aw;
    co_return py::make_tuple(value, fn());
}

// await; report ("ok", result) or ("error", exception) without a C++ throw
Task await_outcome(py::dict, py::object aw) {
    vt::aio::Outcome out = co_await vt::aio::caught(aw);
    if (out) co_return py::make_tuple("ok", out.value);
    co_return py::make_tuple("error", out.error);
}

// `async for item in stream`, collecting the items into a list
Task collect(py::dict, py::object stream) {
    py::list items;
    py::object it = vt::aio::aiter(stream);
    for (;;) {
        py::object item = co_await vt::aio::next_item(it);
        if (!item) break;
        items.append(item);
    }
    co_return items;
}

// the same through anext_or and an end marker
Task collect_or(py::dict, py::object stream) {
    py::list items;
    py::object it = vt::aio::aiter(stream), done = vt::aio::end_marker();
    for (;;) {
        py::object item = co_await vt::aio::anext_or(it, done);
        if (item.is(done)) break;
        items.append(item);
    }
    co_return items;
}

// Calls its callable when destroyed: shows when a frame's locals die.
struct OnExit {
    py::object fn;
    ~OnExit() {
        try {
            fn();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("native coroutine cleanup");
        }
    }
};

// await `aw` with a local that calls `on_exit()` when the frame is destroyed
Task guarded(py::dict, py::object aw, py::object on_exit) {
    OnExit guard{on_exit};
    co_return co_await aw;
}

// The value of the lazy name `lazy_value`: records each making in the list
// it is given and returns (the number of makings so far, a fresh object).
py::object make_lazy_value(py::tuple inputs) {
    py::list makes = inputs[0];
    makes.append(py::len(makes) + 1);
    return py::make_tuple(py::len(makes), py::reinterpret_steal<py::object>(PyObject_CallNoArgs(
                                              reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
}

// a module-level name read natively at call time
py::object read_global(py::dict g, py::str name) {
    std::string text = name;
    return vt::kit::global(g, text.c_str());
}

// Probe(value): an object with a coroutine method
void probe_init(py::dict, py::object self, py::object value) { self.attr("value") = value; }

// Probe.fetch(aw): (self.value, result of aw)
Task probe_fetch(py::dict, py::object self, py::object aw) {
    py::object v = co_await aw;
    co_return py::make_tuple(self.attr("value"), v);
}

// Probe.make(value): a classmethod coroutine building an instance
Task probe_make(py::dict, py::object cls, py::object value) {
    co_await vt::kit::import_attr("asyncio", "sleep")(0);
    co_return cls(value);
}

}  // namespace

VT_MODULE("vorn_tools._native_selftest", false) {
    namespace kit = vt::kit;
    g["__doc__"] = "Diagnostic coroutines for checking the native coroutine bridge.";
    kit::def<&await_value>(g, "await_value", "(aw)");
    kit::def<&await_all>(g, "await_all", "(*aws)");
    kit::def<&await_catch>(g, "await_catch", "(aw)");
    kit::def<&await_raise_from>(g, "await_raise_from", "(aw, exc)");
    kit::def<&await_with_cleanup>(g, "await_with_cleanup", "(aw, cleanup)");
    kit::def<&await_swallow_cancel>(g, "await_swallow_cancel", "(aw)");
    kit::def<&nested>(g, "nested", "(depth)");
    kit::def<&raise_stop>(g, "raise_stop", "()");
    kit::def<&raise_cpp>(g, "raise_cpp", "(message)");
    kit::def<&ignore_exit>(g, "ignore_exit", "(first, second)");
    kit::def<&return_value>(g, "return_value", "(value)");
    kit::def<&hold>(g, "hold", "(keep, aw)");
    kit::def<&async_with>(g, "async_with", "(cm, body)");
    kit::def<&call_after>(g, "call_after", "(aw, fn)");
    kit::def<&guarded>(g, "guarded", "(aw, on_exit)");
    kit::def<&read_global>(g, "read_global", "(name)");
    g["lazy_makes"] = py::list();
    kit::lazy(g, "lazy_value", &make_lazy_value, py::make_tuple(g["lazy_makes"]));
    kit::def<&await_outcome>(g, "await_outcome", "(aw)");
    kit::def<&collect>(g, "collect", "(stream)");
    kit::def<&collect_or>(g, "collect_or", "(stream)");
    {
        kit::ClassBuilder b(g, "Probe", py::tuple(), "An object with coroutine methods.");
        b.def<&probe_init>("__init__", "(self, value)");
        b.def<&probe_fetch>("fetch", "(self, aw)", "Await `aw`; return the value and its result.");
        b.def<&probe_make>("make", "(cls, value)", "Build an instance after one loop turn.", kit::ClassMethod);
        b.build();
    }
}
