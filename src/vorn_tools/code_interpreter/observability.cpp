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

py::object get(py::handle obj, const char* name) { return obj.attr(kit::interned(name)); }

void put(py::handle obj, const char* name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), kit::interned(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// span.set_attribute(key, value)
void set_attribute(py::handle span, PyObject* key, PyObject* value) {
    PyObject* args[] = {span.ptr(), key, value};
    PyObject* r = PyObject_VectorcallMethod(kit::interned("set_attribute").ptr(), args,
                                            3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

void apply_attrs(py::dict g, py::object span, py::object attrs) {
    if (PyDict_CheckExact(attrs.ptr())) {
        // A plain dict's items, in order, without the view and its tuples.
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(attrs.ptr(), &pos, &key, &value)) {
            if (value == Py_None) continue;
            py::object k = py::reinterpret_borrow<py::object>(key), v = py::reinterpret_borrow<py::object>(value);
            set_attribute(span, k.ptr(), v.ptr());
        }
        return;
    }
    py::object items = get(attrs, "items")();
    for (py::handle item : items) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::object key = kv[0], value = kv[1];
        if (value.is_none()) continue;
        set_attribute(span, key.ptr(), value.ptr());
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

// ------------------------------------------------------------ current span
//
// `trace.get_current_span()` runs four small Python functions to read one
// context variable and one entry of the context it holds. While the API's own
// functions and its default context store are the ones in place (checked by
// identity on every call, so a replaced function or store is obeyed), the same
// lookup is made here directly; in any other case the API's function is called.

struct SpanLookup {
    bool probed = false;
    bool usable = false;
    PyObject* get_current_span = nullptr;  // opentelemetry.trace.propagation.get_current_span
    PyObject* propagation_ns = nullptr;    // that module's namespace
    PyObject* get_value = nullptr;         // opentelemetry.context.get_value
    PyObject* span_key = nullptr;          // the context key spans are kept under
    PyObject* span_type = nullptr;         // opentelemetry.trace.span.Span
    PyObject* invalid_span = nullptr;      // INVALID_SPAN
    PyObject* context_ns = nullptr;        // opentelemetry.context's namespace
    PyObject* get_current = nullptr;       // opentelemetry.context.get_current
    PyObject* runtime = nullptr;           // opentelemetry.context._RUNTIME_CONTEXT
    PyObject* runtime_type = nullptr;      // ContextVarsRuntimeContext
    PyObject* runtime_get = nullptr;       // its get_current
    PyObject* context_type = nullptr;      // opentelemetry.context.context.Context
    PyObject* non_recording = nullptr;     // NonRecordingSpan
};

SpanLookup g_span_lookup;  // its objects are kept for the life of the process

// `ns[name]` (borrowed), or null; never raises.
PyObject* ns_item(PyObject* ns, const char* name) {
    PyObject* v = PyDict_GetItemWithError(ns, kit::interned(name).ptr());
    if (!v) PyErr_Clear();
    return v;
}

PyObject* module_ns(const char* name) {
    PyObject* m = PyImport_GetModule(kit::interned(name).ptr());
    if (!m) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* ns = PyModule_Check(m) ? PyModule_GetDict(m) : nullptr;
    Py_XINCREF(ns);
    Py_DECREF(m);
    return ns;
}

// Fills the lookup from the API's modules as loaded (nothing is imported here).
void probe_span_lookup(SpanLookup& s) {
    s.probed = true;
    PyObject* propagation = module_ns("opentelemetry.trace.propagation");
    PyObject* context = module_ns("opentelemetry.context");
    PyObject* store = module_ns("opentelemetry.context.contextvars_context");
    PyObject* context_module = module_ns("opentelemetry.context.context");
    PyObject* span_module = module_ns("opentelemetry.trace.span");
    bool ok = propagation && context && store && context_module && span_module;
    if (ok) {
        s.get_current_span = ns_item(propagation, "get_current_span");
        s.get_value = ns_item(propagation, "get_value");
        s.span_key = ns_item(propagation, "_SPAN_KEY");
        s.span_type = ns_item(propagation, "Span");
        s.invalid_span = ns_item(propagation, "INVALID_SPAN");
        s.get_current = ns_item(context, "get_current");
        s.runtime = ns_item(context, "_RUNTIME_CONTEXT");
        s.runtime_type = ns_item(store, "ContextVarsRuntimeContext");
        s.context_type = ns_item(context_module, "Context");
        s.non_recording = ns_item(span_module, "NonRecordingSpan");
        ok = s.get_current_span && s.get_value && s.span_key && s.span_type && s.invalid_span && s.get_current &&
             s.runtime && s.runtime_type && s.context_type && s.non_recording &&
             s.get_value == ns_item(context, "get_value") && PyType_Check(s.runtime_type) &&
             PyType_Check(s.context_type) && PyType_Check(s.non_recording);
    }
    if (ok) {
        PyObject* get = nullptr;
        if (PyObject_GetOptionalAttr(s.runtime_type, kit::interned("get_current").ptr(), &get) < 0) PyErr_Clear();
        s.runtime_get = get;  // owned
        ok = get != nullptr;
    }
    if (ok) {
        s.propagation_ns = Py_NewRef(propagation);
        s.context_ns = Py_NewRef(context);
        for (PyObject* o : {s.get_current_span, s.get_value, s.span_key, s.span_type, s.invalid_span, s.get_current,
                            s.runtime, s.runtime_type, s.context_type, s.non_recording})
            Py_INCREF(o);
        s.usable = true;
    }
    Py_XDECREF(propagation);
    Py_XDECREF(context);
    Py_XDECREF(store);
    Py_XDECREF(context_module);
    Py_XDECREF(span_module);
}

// The span `trace.get_current_span()` would give, read directly when the
// API's own lookup is in place; null when it is not (the caller then asks the
// API). Never raises.
PyObject* current_span_directly(py::handle trace) {
    SpanLookup& s = g_span_lookup;
    if (!s.probed) probe_span_lookup(s);
    if (!s.usable) return nullptr;
    PyObject* fn = nullptr;
    if (PyObject_GetOptionalAttr(trace.ptr(), kit::interned("get_current_span").ptr(), &fn) < 0) PyErr_Clear();
    Py_XDECREF(fn);  // only compared
    if (fn != s.get_current_span) return nullptr;
    if (ns_item(s.propagation_ns, "get_value") != s.get_value || ns_item(s.propagation_ns, "_SPAN_KEY") != s.span_key ||
        ns_item(s.propagation_ns, "Span") != s.span_type || ns_item(s.propagation_ns, "INVALID_SPAN") != s.invalid_span ||
        ns_item(s.context_ns, "get_current") != s.get_current || ns_item(s.context_ns, "_RUNTIME_CONTEXT") != s.runtime ||
        reinterpret_cast<PyObject*>(Py_TYPE(s.runtime)) != s.runtime_type)
        return nullptr;
    PyObject* get = nullptr;
    if (PyObject_GetOptionalAttr(s.runtime_type, kit::interned("get_current").ptr(), &get) < 0) PyErr_Clear();
    Py_XDECREF(get);
    if (get != s.runtime_get) return nullptr;
    PyObject* var = nullptr;
    if (PyObject_GetOptionalAttr(s.runtime, kit::interned("_current_context").ptr(), &var) < 0) PyErr_Clear();
    if (!var) return nullptr;
    PyObject* context = nullptr;
    int got = PyContextVar_CheckExact(var) ? PyContextVar_Get(var, nullptr, &context) : -1;
    Py_DECREF(var);
    if (got < 0 || !context) {
        PyErr_Clear();
        Py_XDECREF(context);
        return nullptr;
    }
    if (reinterpret_cast<PyObject*>(Py_TYPE(context)) != s.context_type) {
        Py_DECREF(context);
        return nullptr;
    }
    PyObject* span = PyDict_GetItemWithError(context, s.span_key);
    Py_XINCREF(span);
    Py_DECREF(context);
    if (!span) {
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
        return Py_NewRef(s.invalid_span);
    }
    if (reinterpret_cast<PyObject*>(Py_TYPE(span)) == s.non_recording) return span;
    int is_span = span == Py_None ? 0 : PyObject_IsInstance(span, s.span_type);
    if (is_span < 0) {
        PyErr_Clear();
        Py_DECREF(span);
        return nullptr;
    }
    if (!is_span) {
        Py_DECREF(span);
        return Py_NewRef(s.invalid_span);
    }
    return span;
}

// trace.get_current_span()
py::object current_span(py::handle trace) {
    if (PyObject* span = current_span_directly(trace)) return py::reinterpret_steal<py::object>(span);
    return trace.attr(kit::interned("get_current_span"))();
}

// Whether `span` is the API's non-recording span, which never records.
bool never_records(py::handle span) {
    const SpanLookup& s = g_span_lookup;
    return s.usable && reinterpret_cast<PyObject*>(Py_TYPE(span.ptr())) == s.non_recording;
}

void set_current_span_attributes(py::dict g, py::dict attrs) {
    if (!truthy(kit::global(g, "_TRACING_AVAILABLE"))) return;
    py::object span = current_span(kit::global(g, "trace"));
    if (span.is_none() || never_records(span) || !truthy(span.attr("is_recording")())) return;
    kit::global(g, "_apply_attrs")(span, attrs);
}

// ------------------------------------------------------------ span scope
//
// The object `_start_span` returns: entering it opens the span as the current
// span (or does nothing in the no-op mode) and gives the span (or None);
// leaving it records an escaping `Exception` on the span, masked, and ends the
// span. Every exception continues to the caller.

void scope_init(py::dict g, py::object self, py::object name, py::object attrs) {
    put(self, "_name", name);
    put(self, "_attrs", attrs);
    put(self, "_exit", Py_None);
    put(self, "_span", Py_None);
}

// tracer.start_as_current_span(name, record_exception=False, set_status_on_exception=False)
py::object start_as_current_span(py::handle tracer, py::handle name) {
    static PyObject* const kwnames = [] {
        PyObject* names = PyTuple_Pack(2, kit::interned("record_exception").ptr(),
                                       kit::interned("set_status_on_exception").ptr());
        if (!names) throw py::error_already_set();
        return names;  // kept for the life of the process
    }();
    PyObject* args[] = {tracer.ptr(), name.ptr(), Py_False, Py_False};
    PyObject* cm = PyObject_VectorcallMethod(kit::interned("start_as_current_span").ptr(), args,
                                             2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (!cm) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cm);
}

// A span opened as the current span: the bound __exit__ of the tracer's
// context manager, and the span it gave. Empty when nothing was opened.
struct OpenSpan {
    py::object exit;
    py::object span;
};

// Entering the scope: opens the span named `name` as the current span and
// applies `attrs` to it. Nothing is opened in the no-op mode. A failure raises
// before the operation runs, after ending the span. `shared`: `attrs` is a
// wrapper's captured mapping, not a copy of the call's own.
OpenSpan open_span(py::dict g, py::handle name, py::handle attrs, bool shared) {
    if (!truthy(kit::global(g, "_TRACING_AVAILABLE"))) return {};
    py::object cm = start_as_current_span(kit::global(g, "_tracer"), name);
    aio::WithContext ctx = aio::with_context(cm);
    std::exception_ptr ep;
    try {
        py::object apply = kit::global(g, "_apply_attrs");
        if (kit::is_function_of<&apply_attrs>(apply)) {
            apply_attrs(g, ctx.value, py::reinterpret_borrow<py::object>(attrs));
        } else {
            // Another helper in its place gets a mapping of its own, as a
            // scope of `_start_span` would give it.
            py::object mapping = shared && PyDict_Check(attrs.ptr())
                                     ? py::reinterpret_steal<py::object>(PyDict_Copy(attrs.ptr()))
                                     : py::reinterpret_borrow<py::object>(attrs);
            if (!mapping) throw py::error_already_set();
            apply(ctx.value, mapping);
        }
    } catch (...) {
        vt::aio::pass_unwind();
        ep = std::current_exception();
    }
    if (ep) {
        // The span ends with the failure; the operation does not run.
        aio::exit_context(ctx.exit, ep);
        return {};
    }
    return {std::move(ctx.exit), std::move(ctx.value)};
}

// Leaving the scope with `exc` (None: the body completed): an escaping
// `Exception` is recorded on the span, masked, and the span ends. Returns
// whether the tracer's context manager suppressed `exc`.
bool close_span(py::dict g, OpenSpan s, py::handle exc) {
    if (!s.exit) return false;  // nothing opened
    if (!exc.is_none() && is_exception(exc)) {
        std::exception_ptr ep;
        try {
            kit::global(g, "_record_redacted_exception")(s.span, exc);
        } catch (...) {
            vt::aio::pass_unwind();
            ep = std::current_exception();
        }
        // A failure to record replaces the operation's exception (its context).
        if (ep) return aio::exit_context(s.exit, ep);
    }
    return aio::call_exit(s.exit, exc);
}

py::object scope_enter(py::dict g, py::object self) {
    OpenSpan s = open_span(g, get(self, "_name"), get(self, "_attrs"), false);
    if (!s.exit) return py::none();
    put(self, "_exit", s.exit);
    put(self, "_span", s.span);
    return s.span;
}

bool scope_exit(py::dict g, py::object self, py::object exc_type, py::object exc, py::object tb) {
    py::object exit = get(self, "_exit");
    py::object span = get(self, "_span");
    put(self, "_exit", Py_None);
    put(self, "_span", Py_None);
    if (exit.is_none()) return false;  // no-op mode
    return close_span(g, {std::move(exit), std::move(span)}, exc);
}

py::object start_span(py::dict g, py::object name, py::dict attrs) {
    return kit::global(g, "_SpanScope")(name, attrs);
}

// ------------------------------------------------------------ recording check
//
// Until the host installs a tracer provider, the API's proxy tracer delegates
// to its no-op tracer. That tracer hands back the current span when it is a
// plain non-recording span (as it is outside every span), and entering,
// annotating or ending that span changes nothing. A call made then skips the
// span work altogether. The check is made on every call, from the live module
// state and the API's own, so a provider installed later is used from its
// first call on; any tracer or span it does not recognise takes the full path.

py::object optional_attr(py::handle obj, const char* name) {
    PyObject* out = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), kit::interned(name).ptr(), &out) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// True when `tracer` is the API's no-op tracer, itself or as the delegate of
// its proxy tracer (which delegates to it while no provider is installed).
bool is_noop_tracer(py::handle trace, py::handle tracer) {
    py::object noop = optional_attr(trace, "NoOpTracer");
    if (!noop) return false;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(tracer.ptr()));
    if (type == noop.ptr()) return true;
    py::object proxy = optional_attr(trace, "ProxyTracer");
    if (!proxy || type != proxy.ptr()) return false;
    py::object real = optional_attr(tracer, "_real_tracer");
    if (!real) return false;
    if (truthy(real)) return reinterpret_cast<PyObject*>(Py_TYPE(real.ptr())) == noop.ptr();
    // The proxy asks the installed provider for a tracer on its next use; the
    // API's no-op provider hands out its no-op tracer.
    py::object provider = optional_attr(trace, "_TRACER_PROVIDER");
    if (!provider) return false;
    if (!truthy(provider)) return true;
    py::object noop_provider = optional_attr(trace, "NoOpTracerProvider");
    return noop_provider && reinterpret_cast<PyObject*>(Py_TYPE(provider.ptr())) == noop_provider.ptr();
}

// Whether a call has to go through the span scope: false in the no-op mode
// and while a span opened now could not record.
bool needs_span(py::dict g) {
    if (!truthy(kit::global(g, "_TRACING_AVAILABLE"))) return false;
    py::object trace = kit::global(g, "trace");
    if (!is_noop_tracer(trace, kit::global(g, "_tracer"))) return true;
    py::object non_recording = optional_attr(trace, "NonRecordingSpan");
    if (!non_recording) return true;
    py::object current = current_span(trace);
    return reinterpret_cast<PyObject*>(Py_TYPE(current.ptr())) != non_recording.ptr();
}

// func(*args, **kwargs)
py::object call_with(py::handle func, py::tuple args, py::dict kwargs) {
    PyObject* r = PyObject_Call(func.ptr(), args.ptr(), PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// ------------------------------------------------------------ traced
//
// Wrapper state: (module globals, wrapped function, span name, static attributes).

// The wrapper leaves the span the way `with _start_span(...)` would: `exc`
// is the exception being handled meanwhile, and it is re-raised unless the
// span's context manager suppressed it.
bool leave_span(py::dict g, OpenSpan s, std::exception_ptr ep) {
    if (!ep) {
        close_span(g, std::move(s), py::none());
        return false;
    }
    py::object exc = aio::exception_object(ep);
    bool suppressed;
    {
        aio::Handling handling(exc);
        suppressed = close_span(g, std::move(s), exc);
    }
    if (!suppressed) aio::rethrow(exc);
    return true;
}

py::object sync_wrapper(py::tuple st, py::tuple args, py::dict kwargs) {
    py::dict g = st[0];
    py::object func = st[1];
    if (!needs_span(g)) return call_with(func, args, kwargs);
    py::object start = kit::global(g, "_start_span");
    std::exception_ptr ep;
    py::object result;
    if (kit::is_function_of<&start_span>(start)) {
        // The module's own scope, opened in place.
        py::object name = st[2], attrs = st[3];
        OpenSpan s = open_span(g, name, attrs, true);
        try {
            result = call_with(func, args, kwargs);
        } catch (...) {
            vt::aio::pass_unwind();
            ep = std::current_exception();
        }
        if (leave_span(g, std::move(s), ep)) return py::none();
        return result;
    }
    py::object scope = kit::call(start, py::make_tuple(st[2]), st[3]);
    aio::WithContext ctx = aio::with_context(scope);
    try {
        result = call_with(func, args, kwargs);
    } catch (...) {
        vt::aio::pass_unwind();
        ep = std::current_exception();
    }
    if (aio::exit_context(ctx.exit, ep)) return py::none();
    return result;
}

aio::Task async_wrapper(py::tuple st, py::tuple args, py::dict kwargs) {
    py::dict g = st[0];
    py::object func = st[1];
    if (!needs_span(g)) co_return co_await call_with(func, args, kwargs);
    py::object start = kit::global(g, "_start_span");
    std::exception_ptr ep;
    py::object result;
    if (kit::is_function_of<&start_span>(start)) {
        // The module's own scope, opened in place and held across the awaits.
        py::object name = st[2], attrs = st[3];
        OpenSpan s = open_span(g, name, attrs, true);
        try {
            result = co_await call_with(func, args, kwargs);
        } catch (...) {
            vt::aio::pass_unwind();
            ep = std::current_exception();
        }
        if (leave_span(g, std::move(s), ep)) co_return py::none();
        co_return result;
    }
    py::object scope = kit::call(start, py::make_tuple(st[2]), st[3]);
    aio::WithContext ctx = aio::with_context(scope);
    try {
        result = co_await call_with(func, args, kwargs);
    } catch (...) {
        vt::aio::pass_unwind();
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
