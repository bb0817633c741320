// vorn_tools.code_interpreter.observability: optional OpenTelemetry spans
// around sandbox operations, with escaping errors recorded masked.
//
// The tracing API is probed once when the module body runs; when it cannot be
// imported, or handing out the tracer fails, every function here is a no-op
// for the life of the process.
#include "runtime/aio.hpp"
#include "runtime/kit.hpp"

namespace py = pybind11;
namespace kit = vt::kit;
namespace aio = vt::aio;

namespace {

constexpr const char* kInstrumentationName = "vorn_tools.code_interpreter";

using kit::truthy;

bool is_exception(py::handle exc) { return aio::is_instance(exc, PyExc_Exception); }

// ------------------------------------------------------------ span helpers

void apply_attrs(py::dict g, py::object span, py::object attrs) {
    py::object items = attrs.attr("items")();
    for (py::handle item : items) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (kv[1].is_none()) continue;
        span.attr("set_attribute")(kv[0], kv[1]);
    }
}

void record_redacted_exception(py::dict g, py::object span, py::object exc) {
    py::object exc_type = kit::global(g, "qualified_type")(exc);
    py::object trace = kit::global(g, "trace");
    py::object error_code = trace.attr("StatusCode").attr("ERROR");
    span.attr("set_status")(trace.attr("Status")(error_code, exc_type));
    py::dict event;
    event["exception.type"] = exc_type;
    event["exception.message"] = kit::global(g, "redacted_message")(exc);
    event["exception.stacktrace"] = kit::global(g, "redacted_traceback")(exc);
    span.attr("add_event")(py::str("exception"), event);
}

void set_current_span_attributes(py::dict g, py::dict attrs) {
    if (!truthy(kit::global(g, "_TRACING_AVAILABLE"))) return;
    py::object span = kit::global(g, "trace").attr("get_current_span")();
    if (span.is_none() || !truthy(span.attr("is_recording")())) return;
    kit::global(g, "_apply_attrs")(span, attrs);
}

// ------------------------------------------------------------ span scope
//
// The object `_start_span` returns: entering it opens the span as the current
// span (or does nothing in the no-op mode) and gives the span (or None);
// leaving it records an escaping `Exception` on the span, masked, and ends the
// span. Every exception continues to the caller.

void scope_init(py::dict g, py::object self, py::object name, py::object attrs) {
    self.attr("_name") = name;
    self.attr("_attrs") = attrs;
    self.attr("_exit") = py::none();
    self.attr("_span") = py::none();
}

py::object scope_enter(py::dict g, py::object self) {
    if (!truthy(kit::global(g, "_TRACING_AVAILABLE"))) return py::none();
    py::dict kw;
    kw["record_exception"] = py::bool_(false);
    kw["set_status_on_exception"] = py::bool_(false);
    py::object cm = kit::global(g, "_tracer").attr("start_as_current_span")(self.attr("_name"), **kw);
    aio::WithContext ctx = aio::with_context(cm);
    std::exception_ptr ep;
    try {
        kit::global(g, "_apply_attrs")(ctx.value, self.attr("_attrs"));
    } catch (...) {
        ep = std::current_exception();
    }
    if (ep) {
        // The span ends with the failure; the operation does not run.
        aio::exit_context(ctx.exit, ep);
        return py::none();
    }
    self.attr("_exit") = ctx.exit;
    self.attr("_span") = ctx.value;
    return ctx.value;
}

bool scope_exit(py::dict g, py::object self, py::object exc_type, py::object exc, py::object tb) {
    py::object exit = self.attr("_exit");
    py::object span = self.attr("_span");
    self.attr("_exit") = py::none();
    self.attr("_span") = py::none();
    if (exit.is_none()) return false;  // no-op mode
    if (!exc.is_none() && is_exception(exc)) {
        std::exception_ptr ep;
        try {
            kit::global(g, "_record_redacted_exception")(span, exc);
        } catch (...) {
            ep = std::current_exception();
        }
        // A failure to record replaces the operation's exception (its context).
        if (ep) return aio::exit_context(exit, ep);
    }
    return aio::call_exit(exit, exc);
}

py::object start_span(py::dict g, py::object name, py::dict attrs) {
    return kit::global(g, "_SpanScope")(name, attrs);
}

// ------------------------------------------------------------ traced
//
// Wrapper state: (module globals, wrapped function, span name, static attributes).

py::object sync_wrapper(py::tuple st, py::tuple args, py::dict kwargs) {
    py::dict g = st[0];
    py::object func = st[1];
    py::dict attrs = st[3];
    py::object scope = kit::global(g, "_start_span")(st[2], **attrs);
    aio::WithContext ctx = aio::with_context(scope);
    std::exception_ptr ep;
    py::object result;
    try {
        result = func(*args, **kwargs);
    } catch (...) {
        ep = std::current_exception();
    }
    if (aio::exit_context(ctx.exit, ep)) return py::none();
    return result;
}

aio::Task async_wrapper(py::tuple st, py::tuple args, py::dict kwargs) {
    py::dict g = st[0];
    py::object func = st[1];
    py::dict attrs = st[3];
    py::object scope = kit::global(g, "_start_span")(st[2], **attrs);
    aio::WithContext ctx = aio::with_context(scope);
    std::exception_ptr ep;
    py::object result;
    try {
        result = co_await func(*args, **kwargs);
    } catch (...) {
        ep = std::current_exception();
    }
    if (aio::exit_context(ctx.exit, ep)) co_return py::none();
    co_return result;
}

// Decorator state: (module globals, span name, static attributes).
py::object decorator(py::tuple st, py::object func) {
    py::dict g = st[0];
    py::object any = kit::global(g, "Any");
    kit::Signature sig = kit::Signature::parse("(*args: ?, **kwargs: ?) -> ?", {any, any, any});
    py::tuple state = py::make_tuple(g, func, st[1], st[2]);
    bool is_async = truthy(kit::global(g, "inspect").attr("iscoroutinefunction")(func));
    py::object wrapper;
    if (is_async) {
        kit::FunctionInfo info{"async_wrapper", "traced.<locals>.decorator.<locals>.async_wrapper", g["__name__"]};
        wrapper = kit::function<&async_wrapper>(state, info, std::move(sig));
    } else {
        kit::FunctionInfo info{"sync_wrapper", "traced.<locals>.decorator.<locals>.sync_wrapper", g["__name__"]};
        wrapper = kit::function<&sync_wrapper>(state, info, std::move(sig));
    }
    // Like a wrapper written in Python, it has no signature of its own:
    // inspection follows __wrapped__ to the function.
    py::delattr(wrapper, "__signature__");
    return kit::global(g, "functools").attr("wraps")(func)(wrapper);
}

py::object traced(py::dict g, py::object name, py::dict static_attrs) {
    py::object callable = kit::global(g, "Callable");
    kit::FunctionInfo info{"decorator", "traced.<locals>.decorator", g["__name__"]};
    return kit::function<&decorator>(py::make_tuple(g, name, static_attrs), info,
                                     kit::Signature::parse("(func: ?) -> ?", {callable, callable}));
}

}  // namespace

VT_MODULE("vorn_tools.code_interpreter.observability", false) {
    g["__doc__"] = "Optional OpenTelemetry tracing of sandbox operations, with masked error records.";
    g["functools"] = py::module_::import("functools");
    g["inspect"] = py::module_::import("inspect");
    g["Any"] = kit::import_attr("typing", "Any");
    g["Callable"] = kit::import_attr("collections.abc", "Callable");
    {
        py::module_ redaction = py::module_::import("vorn_tools.code_interpreter.redaction");
        g["qualified_type"] = redaction.attr("qualified_type");
        g["redacted_message"] = redaction.attr("redacted_message");
        g["redacted_traceback"] = redaction.attr("redacted_traceback");
    }

    // One probe for the life of the process.
    try {
        py::object trace = py::module_::import("importlib").attr("import_module")("opentelemetry.trace");
        py::object tracer = trace.attr("get_tracer")(py::str(kInstrumentationName));
        g["trace"] = trace;
        g["_tracer"] = tracer;
        g["_TRACING_AVAILABLE"] = py::bool_(true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        g["trace"] = py::none();
        g["_tracer"] = py::none();
        g["_TRACING_AVAILABLE"] = py::bool_(false);
    }

    kit::make_namespace(g, "SpanName", "Span names for the code-interpreter sandbox lifecycle.",
                        {
                            {"TEMPLATE_BUILD", py::str("qx_sandbox.template.build")},
                            {"CREATE", py::str("qx_sandbox.sandbox.create")},
                            {"EXECUTE_CODE", py::str("qx_sandbox.execute_code")},
                            {"EXECUTE_COMMAND", py::str("qx_sandbox.execute_command")},
                            {"UPLOAD", py::str("qx_sandbox.file.upload")},
                            {"DOWNLOAD", py::str("qx_sandbox.file.download")},
                            {"TERMINATE", py::str("qx_sandbox.sandbox.terminate")},
                        });
    kit::make_namespace(g, "SpanAttr", "Span attribute keys for the code-interpreter sandbox lifecycle.",
                        {
                            {"BACKEND", py::str("qx_sandbox.backend")},
                            {"SANDBOX_ID", py::str("qx_sandbox.sandbox_id")},
                            {"TEMPLATE_ID", py::str("qx_sandbox.template_id")},
                            {"FILE_PATH", py::str("qx_sandbox.file_path")},
                            {"FILE_COUNT", py::str("qx_sandbox.file_count")},
                            {"TOTAL_BYTES", py::str("qx_sandbox.total_bytes")},
                            {"STATUS", py::str("qx_sandbox.status")},
                        });

    py::object any = g["Any"];
    py::object attrs_type = py::handle(reinterpret_cast<PyObject*>(&PyDict_Type))[py::make_tuple(
        py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)), any)];
    kit::def<&apply_attrs>(g, "_apply_attrs", "(span: ?, attrs: ?) -> None",
                           "Set the entries whose value is not None on the span, in order.", {any, attrs_type});
    kit::def<&record_redacted_exception>(g, "_record_redacted_exception", "(span: ?, exc: ?) -> None",
                                         "Mark the span failed and add the masked \"exception\" event.",
                                         {any, py::reinterpret_borrow<py::object>(PyExc_Exception)});

    {
        kit::ClassBuilder b(g, "_SpanScope", py::tuple(), "Scope of one span opened as the current span.");
        b.def<&scope_init>("__init__", "(self, name, attrs)");
        b.def<&scope_enter>("__enter__", "(self)");
        b.def<&scope_exit>("__exit__", "(self, exc_type, exc, tb)");
        b.build();
    }
    kit::def<&start_span>(g, "_start_span", "(name: str, **attrs: ?)",
                          "Scope that opens a span named `name` as the current span with `attrs` set; "
                          "gives the span, or None without tracing.",
                          {any});
    kit::def<&traced>(g, "traced", "(name: str, **static_attrs: ?) -> ?",
                      "Decorator running every call of the function inside a span named `name`, with the "
                      "static attributes set at its start and an escaping exception recorded masked.",
                      {any, g["Callable"]});
    kit::def<&set_current_span_attributes>(g, "set_current_span_attributes", "(**attrs: ?) -> None",
                                           "Set the attributes whose value is not None on the current span, "
                                           "when tracing is available and that span records.",
                                           {any});
}
