// vorn_tools.code_interpreter.code_sandbox.utils: rules shared by every
// sandbox backend: bounded capture of streamed output, time limits, upload
// paths, the package-install program, and retries of creation and teardown.
#include <cstdint>

#include "core/bounded_output.hpp"
#include "runtime/aio.hpp"
#include "runtime/kit.hpp"
#include "vt_embedded.hpp"

namespace py = pybind11;
namespace kit = vt::kit;
using vt::aio::Task;

namespace {

// ------------------------------------------------------------ small helpers

using kit::compare;
bool truth(py::handle v) { return kit::truthy(v); }

// PyObject_IsInstance returns -1 when the check itself raised, so that case becomes a C++
// exception carrying the Python error. Only a result of 1 counts as true.
bool is_instance(py::handle obj, py::handle type) {
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Interned names for the hot path of the output sink: process-wide immortal
// strings, so dictionary lookups match by identity. No module state is cached.
struct Names {
    // Each name is created once and its reference is never released, so the pointers stay valid
    // for the life of the process.
    PyObject* lines = intern("_lines");
    PyObject* tally = intern("_tally");
    PyObject* budget = intern("_MAX_STREAMED_OUTPUT_CHARS");
    PyObject* append = intern("append");
    PyObject* popleft = intern("popleft");

    // Interning returns the canonical string object for the text, and a failed allocation is
    // turned into a thrown Python error.
    static PyObject* intern(const char* text) {
        PyObject* s = PyUnicode_InternFromString(text);
        if (!s) throw py::error_already_set();
        return s;
    }
};

// A function-local static, so the strings are built on the first call and later calls reuse them.
const Names& names() {
    static const Names n;
    return n;
}

// ------------------------------------------------------------ bounded output capture
//
// The kept line objects live in the instance's `_lines` deque; their counted
// sizes and the running total live in a vt::core::BoundedOutput held by the
// instance (`_tally`), so an append never re-counts kept lines.

constexpr const char* kTallyCapsule = "vorn_tools.BoundedOutput";

// An instance attribute: read from the instance dict, else by the full lookup.
py::object instance_attr(py::handle self, py::handle dict, PyObject* key) {
    // The dict may be a null object when the instance has no __dict__. A dict hit returns a
    // borrowed reference, so it is borrowed. A miss without an error falls through to the full
    // attribute lookup, which returns a new reference and is stolen.
    if (dict) {
        PyObject* v = PyDict_GetItemWithError(dict.ptr(), key);
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject* v = PyObject_GetAttr(self.ptr(), key);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::object instance_dict(py::handle self) {
    // PyObject_GenericGetDict returns a new reference, so the result is stolen. A null result is
    // cleared and returned as an empty handle, which instance_attr treats as "no dict".
    PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!d) PyErr_Clear();  // no instance dict: attributes come from the full lookup
    return py::reinterpret_steal<py::object>(d);
}

vt::core::BoundedOutput& tally_in(py::handle capsule) {
    // PyCapsule_GetPointer checks the capsule name as well, so any object under `_tally` that is
    // not a capsule with this name raises instead of being reinterpreted.
    void* p = PyCapsule_GetPointer(capsule.ptr(), kTallyCapsule);
    if (!p) throw py::error_already_set();
    return *static_cast<vt::core::BoundedOutput*>(p);
}

// The caller keeps `self` (and so the capsule) alive while it uses the tally.
vt::core::BoundedOutput& tally_of(py::handle self) {
    return tally_in(instance_attr(self, instance_dict(self), names().tally));
}

// `_lines` is set before `_tally`. The capsule owns the heap tally, and its destructor deletes it
// when the capsule is collected. If setting `_tally` fails, the stolen reference drops the
// capsule, and that frees the tally too.
void sink_init(py::dict g, py::object self) {
    self.attr("_lines") = kit::global(g, "deque")();
    auto* tally = new vt::core::BoundedOutput();
    PyObject* capsule = PyCapsule_New(tally, kTallyCapsule, [](PyObject* c) {
        delete static_cast<vt::core::BoundedOutput*>(PyCapsule_GetPointer(c, kTallyCapsule));
    });
    // The capsule was never created, so no destructor will run. The tally has to be deleted here.
    if (!capsule) {
        delete tally;
        throw py::error_already_set();
    }
    self.attr("_tally") = py::reinterpret_steal<py::object>(capsule);
}

// The deque's own `append` and `popleft`, taken from the builtin type once
// (type-level descriptors, not module state), so the per-line calls skip the
// method lookup. Anything that is not exactly a collections.deque gets the
// ordinary method call.
struct DequeMethods {
    // `type` holds a strong reference to deque, and both descriptors are released into plain
    // pointers that are never decremented. They therefore stay alive for every later call.
    PyTypeObject* type = nullptr;
    PyObject* append = nullptr;
    PyObject* popleft = nullptr;
    DequeMethods() {
        py::object deque = kit::import_attr("collections", "deque");
        type = reinterpret_cast<PyTypeObject*>(deque.inc_ref().ptr());
        append = py::object(deque.attr("append")).release().ptr();
        popleft = py::object(deque.attr("popleft")).release().ptr();
    }
};

// Calls `method_name` on args[0] with the remaining arguments.
PyObject* call_deque_method(PyObject* method_name, PyObject* const* args, size_t nargs) {
    // Built on first use. The exact type comparison sends deque subclasses to the ordinary method
    // call, so their overrides still run. The descriptor path passes args[0] as self.
    static const DequeMethods deque;
    if (Py_TYPE(args[0]) == deque.type) {
        PyObject* fn = method_name == names().append ? deque.append : deque.popleft;
        return PyObject_Vectorcall(fn, args, nargs, nullptr);
    }
    return PyObject_VectorcallMethod(method_name, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// The line length and the budget are read before the deque is touched, so a bad line or a bad
// budget raises with nothing appended. The line is appended first. The tally then reports how many
// of the oldest lines must go, and that many popleft calls follow.
void sink_append(py::dict g, py::handle self, py::handle line) {
    const Names& n = names();
    py::object dict = instance_dict(self);
    py::object capsule = instance_attr(self, dict, n.tally);
    py::object lines = instance_attr(self, dict, n.lines);
    vt::core::BoundedOutput& tally = tally_in(capsule);

    Py_ssize_t length = PyObject_Length(line.ptr());  // code points, as len() counts
    if (length < 0) throw py::error_already_set();
    PyObject* budget_obj = PyDict_GetItemWithError(g.ptr(), n.budget);  // read at call time
    // A missing key with no pending error is reported as a NameError, worded like Python's message
    // for an undefined global.
    if (!budget_obj) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name '_MAX_STREAMED_OUTPUT_CHARS' is not defined");
        throw py::error_already_set();
    }
    // A non-int budget, or one beyond the long long range, leaves an error set behind the -1
    // result.
    long long budget = PyLong_AsLongLong(budget_obj);
    if (budget == -1 && PyErr_Occurred()) throw py::error_already_set();

    PyObject* args[2] = {lines.ptr(), line.ptr()};
    PyObject* r = call_deque_method(n.append, args, 2);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
    for (std::size_t dropped = tally.append(static_cast<std::uint64_t>(length), budget); dropped; --dropped) {
        r = call_deque_method(n.popleft, args, 1);
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    }
}

// An empty deque renders "" without consulting the tally. Otherwise the notice is prepended only
// when the tally reports truncation. For example, lines ["a", "b"] after a drop give the notice,
// then "\na\nb".
py::object sink_render(py::dict g, py::object self) {
    py::object lines = self.attr("_lines");
    if (!truth(lines)) return py::str("");
    py::str joined = py::str("\n").attr("join")(lines);
    if (!tally_of(self).truncated()) return joined;
    py::str notice = kit::global(g, "_OUTPUT_TRUNCATED");
    return py::str(notice + py::str("\n") + joined);
}

// The tally's size as a Python int. The property docstring defines it as the sum of each kept
// line's length plus one.
py::object sink_size(py::dict g, py::object self) {
    return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(tally_of(self).size()));
}

py::object sink_truncated(py::dict g, py::object self) { return py::bool_(tally_of(self).truncated()); }

// ------------------------------------------------------------ time limits, durations, paths

py::object resolve_timeout(py::dict g, py::object timeout, py::object default_) {
    // For example, None gives `default`, while 0 or -5 gives None, meaning no limit. 30 or 2.5 is
    // returned unchanged, keeping its type.
    if (timeout.is_none()) return default_;
    if (compare(timeout, py::int_(0), Py_LE)) return py::none();
    return timeout;
}

[[noreturn]] void bad_sandbox_timeout(py::handle value) {
    // repr shows the offending value as written, so a string "60" appears with quotes and stands
    // apart from the number 60.
    py::str message = py::str(py::str("sandbox timeout must be a positive number of seconds, got ") + py::repr(value));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

// `legacy_key` is always popped from `kwargs`, even when another argument wins, so it is not
// passed on. The precedence is: sandbox_timeout, then legacy_timeout, then the popped keyword,
// then default. The default goes through the same checks.
py::object resolve_sandbox_timeout(py::dict g, py::object sandbox_timeout, py::object legacy_timeout,
                                   py::object kwargs, py::object legacy_key, py::object default_) {
    py::object removed = py::none();
    if (!kwargs.is_none()) removed = kwargs.attr("pop")(legacy_key, py::none());

    py::object value = default_;
    for (py::handle candidate : {py::handle(sandbox_timeout), py::handle(legacy_timeout), py::handle(removed)}) {
        if (!candidate.is_none()) {
            value = py::reinterpret_borrow<py::object>(candidate);
            break;
        }
    }
    // A timedelta becomes float seconds, for example timedelta(minutes=2) becomes 120.0.
    if (is_instance(value, kit::global(g, "timedelta"))) value = value.attr("total_seconds")();

    py::handle int_type(reinterpret_cast<PyObject*>(&PyLong_Type));
    py::handle float_type(reinterpret_cast<PyObject*>(&PyFloat_Type));
    py::handle bool_type(reinterpret_cast<PyObject*>(&PyBool_Type));
    // bool is rejected even though it subclasses int, so True is not taken as one second.
    if (!(is_instance(value, int_type) || is_instance(value, float_type)) || is_instance(value, bool_type)) {
        bad_sandbox_timeout(value);
    }
    // int() of a float truncates, so 90.9 becomes 90 and 0.5 becomes 0, and 0 is then rejected by
    // the check below. NaN or infinity raises from the conversion itself.
    py::object seconds = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));  // toward zero
    if (!seconds) throw py::error_already_set();
    if (compare(seconds, py::int_(0), Py_LE)) bad_sandbox_timeout(value);
    return seconds;
}

// The wall-clock difference is scaled and then truncated toward zero. For example, a start of
// 100.0 and a now of 100.2567 give 256.7, which becomes 256.
py::object calculate_duration_ms(py::dict g, py::object start_time) {
    py::object now = kit::global(g, "time").attr("time")();
    py::object elapsed_ms = (now - start_time) * py::int_(1000);
    py::object ms = py::reinterpret_steal<py::object>(PyNumber_Long(elapsed_ms.ptr()));
    if (!ms) throw py::error_already_set();
    return ms;
}

// Only a None upload_dir falls back to default_dir. An empty upload_dir is falsy and yields the
// bare filename. Trailing slashes are stripped before joining, so "/tmp/up//" and "a.txt" give
// "/tmp/up/a.txt", and "/" gives "/a.txt".
py::object build_upload_path(py::dict g, py::object filename, py::object upload_dir, py::object default_dir) {
    py::object base = upload_dir.is_none() ? default_dir : upload_dir;
    if (base.is_none() || !truth(base)) return filename;
    return base.attr("rstrip")(py::str("/")) + py::str("/") + filename;
}

// ------------------------------------------------------------ languages and the install program

py::object normalize_language(py::dict g, py::object language) {
    // Matching is done after lowercasing, so "Python3.11" becomes "python". "py" does not start
    // with "python" and is returned as "py".
    py::object lowered = language.attr("lower")();
    if (truth(lowered.attr("startswith")(py::str("python")))) return py::str("python");
    return lowered;
}

bool supports_automatic_install(py::dict g, py::object language) {
    // Both the normalizer and the language set are read from the module globals at call time, so
    // replacing either global changes the result.
    py::object key = kit::global(g, "_normalize_language")(language);
    int r = PySequence_Contains(kit::global(g, "_INSTALLABLE_LANGUAGES").ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The support check goes through the module-level supports_automatic_install, and an unsupported
// language raises ValueError before any script text is built.
py::object get_install_code(py::dict g, py::object language, py::object packages) {
    py::object messages = kit::global(g, "PackageInstallErrorMessage");
    if (!truth(kit::global(g, "supports_automatic_install")(language))) {
        py::str message = kit::format(messages.attr("UNSUPPORTED_LANGUAGE"), language, language);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw py::error_already_set();
    }
    // Both fields are inserted as repr() text, so the package list and the message appear in the
    // script as Python literals. The script is filled by str.format, so any literal braces in it
    // must be doubled.
    py::dict fields;
    fields["packages"] = py::repr(packages);
    fields["pip_unavailable"] = py::repr(messages.attr("PIP_UNAVAILABLE"));
    return kit::global(g, "_INSTALL_SCRIPT").attr("format")(**fields);
}

// ------------------------------------------------------------ retries

[[noreturn]] void value_error(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    throw py::error_already_set();
}

// The attempt loop: no checks, no time limit.
Task run_attempts(py::dict g, py::object operation, py::object attempts, py::object backoff,
                  py::object should_retry) {
    // operation() is called again on every attempt, because each awaitable can only be awaited
    // once. The wait between attempts is a constant `backoff`, not a growing one.
    py::object attempt = py::int_(1);
    for (;;) {
        py::object failure;
        std::exception_ptr raised;
        try {
            py::object result = co_await operation();
            co_return result;
        } catch (py::error_already_set& e) {
            // Cancellation and other non-Exception exits leave untouched.
            if (!e.matches(PyExc_Exception)) throw;
            failure = e.value();
            raised = std::current_exception();
        }
        // With attempts=3, failures of attempts 1 and 2 are judged. A failure of attempt 3 is
        // re-raised as it is, without consulting should_retry.
        if (compare(attempt, attempts, Py_GE)) std::rethrow_exception(raised);

        bool accepted = false;
        {
            // Judged and logged while the failure is being handled: an error
            // of the predicate or of the log call carries it as its context.
            vt::aio::Handling handling(failure);
            // A retry is accepted as soon as should_retry is truthy for any exception that
            // _cause_chain returns for the failure. The remaining exceptions are not judged.
            for (py::handle exc : kit::global(g, "_cause_chain")(failure)) {
                if (truth(should_retry(exc))) {
                    accepted = true;
                    break;
                }
            }
            if (accepted) {
                kit::global(g, "logger").attr("info")(kit::format(
                    py::str("Sandbox operation retry {}/{} after: {}"), attempt, attempts, py::str(failure)));
            }
        }
        // A rejected failure is re-raised as the original exception, with its traceback kept in
        // the stored exception_ptr.
        if (!accepted) std::rethrow_exception(raised);
        // Like the end of an `except` block: the failure is not held across the sleep.
        failure = py::object();
        raised = nullptr;
        co_await kit::global(g, "asyncio").attr("sleep")(backoff);
        attempt = attempt + py::int_(1);
    }
}

// Argument checks, then the attempt loop under one overall limit.
Task retry_async(py::dict g, py::object operation, py::object attempts, py::object backoff,
                 py::object should_retry, py::object total_timeout) {
    // The arguments are checked before the first attempt, so an invalid call never runs the
    // operation.
    if (compare(attempts, py::int_(1), Py_LT)) value_error("`attempts` must be at least 1");
    if (compare(backoff, py::int_(0), Py_LT)) value_error("`backoff` must be non-negative");
    if (!total_timeout.is_none() && compare(total_timeout, py::int_(0), Py_LE)) {
        value_error("`total_timeout` must be positive");
    }
    py::dict kw;
    kw["attempts"] = attempts;
    kw["backoff"] = backoff;
    kw["should_retry"] = should_retry;
    // The loop is fetched from the module globals, and wait_for cancels it if the limit expires.
    // The limit covers the sleeps as well as the attempts. A None limit means no limit.
    py::object loop = kit::global(g, "_run_attempts")(operation, **kw);
    py::object result = co_await kit::global(g, "asyncio").attr("wait_for")(loop, total_timeout);
    co_return result;
}

// Passes through to _retry_async, with is_transient as the retry predicate. The argument checks
// happen there.
Task create_with_retry(py::dict g, py::object create, py::object is_transient, py::object attempts,
                       py::object backoff, py::object total_timeout) {
    py::dict kw;
    kw["attempts"] = attempts;
    kw["backoff"] = backoff;
    kw["should_retry"] = is_transient;
    kw["total_timeout"] = total_timeout;
    py::object result = co_await kit::global(g, "_retry_async")(create, **kw);
    co_return result;
}

bool retry_every_failure(py::dict, py::object) { return true; }

// The backoff is capped at total_timeout / (2 * attempts), which keeps the sleeps under half the
// budget. For example, a budget of 2 with 3 attempts gives a cap of 0.333, replacing 0.5. A budget
// of 5 gives a cap of 0.833, so 0.5 stays. With attempts below 1, the cap is skipped and
// _retry_async raises.
Task kill_with_retry(py::dict g, py::object kill, py::object attempts, py::object backoff,
                     py::object total_timeout) {
    py::int_ zero(0), one(1);
    if (compare(total_timeout, zero, Py_GT) && compare(attempts, one, Py_GE)) {
        py::object cap = total_timeout / (py::int_(2) * attempts);
        if (compare(cap, backoff, Py_LT)) backoff = cap;
    }
    py::dict kw;
    kw["attempts"] = attempts;
    kw["backoff"] = backoff;
    kw["should_retry"] = kit::global(g, "_retry_every_failure");
    kw["total_timeout"] = total_timeout;
    // The kill result is discarded, so the call always yields None on success.
    co_await kit::global(g, "_retry_async")(kill, **kw);
    co_return py::none();
}

// kill_with_retry is called with its default attempts and backoff. Any Exception, including the
// timeout raised by wait_for, becomes SandboxTerminateError with stage TERMINATE. Non-Exception
// exits such as cancellation propagate unchanged.
Task terminate_with_retry(py::dict g, py::object kill, py::object timeout, py::object error_message) {
    if (compare(timeout, py::int_(0), Py_LE)) value_error("`timeout` must be positive");
    py::object failure;
    try {
        py::dict kw;
        kw["total_timeout"] = timeout;
        co_await kit::global(g, "kill_with_retry")(kill, **kw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.value();
    }
    if (failure) {
        py::object error;
        {
            vt::aio::Handling handling(failure);  // a failure to build the error chains the kill error
            py::dict kw;
            kw["stage"] = kit::global(g, "Stage").attr("TERMINATE");
            // error_message is formatted with the failure's str() and then raised with the kill
            // failure as its explicit cause.
            error = kit::global(g, "SandboxTerminateError")(kit::format(error_message, py::str(failure)), **kw);
        }
        vt::aio::raise_from(error, failure);
    }
    co_return py::none();
}

}  // namespace

VT_MODULE("vorn_tools.code_interpreter.code_sandbox.utils", false) {
    g["__doc__"] = "Rules shared by the sandbox backends: output capture, time limits, upload paths, "
                   "package installs and retries.";
    // Helpers later look these modules and names up in this dict at call time, so the module
    // globals must be populated before any of them runs.
    g["asyncio"] = py::module_::import("asyncio");
    g["time"] = py::module_::import("time");
    g["deque"] = kit::import_attr("collections", "deque");
    g["timedelta"] = kit::import_attr("datetime", "timedelta");
    {
        py::module_ constants = py::module_::import("vorn_tools.code_interpreter.code_sandbox.constants");
        for (const char* n : {"DEFAULT_EXECUTION_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS",
                              "DEFAULT_SANDBOX_TIMEOUT", "PackageInstallErrorMessage"}) {
            // These values are copied once at import, so later changes to the constants module are
            // not seen here.
            g[n] = constants.attr(n);
        }
        py::module_ errors = py::module_::import("vorn_tools.code_interpreter.errors");
        for (const char* n : {"SandboxTerminateError", "Stage", "_cause_chain"}) g[n] = errors.attr(n);
    }
    // The logger is named after this module.
    g["logger"] = kit::import_attr("vorn_tools.code_interpreter.redaction", "get_redacting_logger")(g["__name__"]);

    // Bounded output capture.
    // Set under the interned key, so the sink's per-line lookup matches by identity.
    g[py::handle(names().budget)] = py::int_(256 * 1024);
    // The notice is computed once from the budget, 262144 // 1024 = 256, giving "the last 256K
    // characters". Reassigning the budget later changes how much is kept, but not the notice text.
    g["_OUTPUT_TRUNCATED"] = kit::format(py::str("[... earlier output truncated, keeping the last {}K characters ...]"),
                                         g["_MAX_STREAMED_OUTPUT_CHARS"].attr("__floordiv__")(py::int_(1024)));
    {
        // Defined with no base classes.
        kit::ClassBuilder b(g, "BoundedOutputSink", py::tuple(),
                            "Keeps the newest streamed lines of one output stream within a character budget.");
        b.def<&sink_init>("__init__", "(self)");
        b.def<&sink_append>("append", "(self, line: str) -> None",
                            "Record one line (trailing newline already stripped); drop the oldest lines "
                            "as the budget requires.");
        b.def<&sink_render>("render", "(self) -> str",
                            "The kept lines joined by newlines, preceded by the truncation notice when "
                            "earlier lines were dropped.");
        // Read-only views of the tally. Each property re-reads `_tally` from the instance.
        b.property<&sink_size>("_size", "Counted characters held: each line's length plus one.");
        b.property<&sink_truncated>("_truncated", "Whether any line has been dropped.");
        b.build();
    }

    // Time limits, durations and upload paths.
    py::object str_or_none = py::reinterpret_steal<py::object>(
        PyNumber_Or(reinterpret_cast<PyObject*>(&PyUnicode_Type), Py_None));
    // The union of str and None, used as the annotation for the two directory parameters below.
    if (!str_or_none) throw py::error_already_set();
    // The objects listed after the docstring fill each ? in the signature text, in order, here the
    // default execution limit.
    kit::def<&resolve_timeout>(g, "resolve_timeout", "(timeout, default=?)",
                               "Effective per-call limit: `default` when not given, None (no limit) when 0 or "
                               "below, otherwise `timeout` itself.",
                               {g["DEFAULT_EXECUTION_TIMEOUT"]});
    kit::def<&resolve_sandbox_timeout>(
        g, "resolve_sandbox_timeout",
        "(sandbox_timeout=None, *, legacy_timeout=None, kwargs=None, legacy_key='timeout', default=?) -> int",
        "Sandbox lifetime in whole seconds from the uniform argument, a legacy argument or keyword, or the "
        "default; removes `legacy_key` from `kwargs`.",
        {g["DEFAULT_SANDBOX_TIMEOUT"]});
    kit::def<&calculate_duration_ms>(g, "calculate_duration_ms", "(start_time: float) -> int",
                                     "Milliseconds elapsed on the wall clock since `start_time`, truncated.");
    kit::def<&build_upload_path>(g, "build_upload_path",
                                 "(filename: str, upload_dir: ?, default_dir: ?) -> str",
                                 "Destination of an uploaded attachment under the per-call or default directory.",
                                 {str_or_none, str_or_none});

    // Languages and the install program.
    g["_INSTALLABLE_LANGUAGES"] = py::frozenset(py::make_tuple(py::str("python"), py::str("py")));
    {
        const auto& src = vt::embedded::install_packages_py;
        // The embedded script is decoded strictly, so invalid UTF-8 makes the module import fail
        // rather than produce a damaged script.
        PyObject* text = PyUnicode_DecodeUTF8(src.data(), static_cast<Py_ssize_t>(src.size()), "strict");
        if (!text) throw py::error_already_set();
        g["_INSTALL_SCRIPT"] = py::reinterpret_steal<py::str>(text);
    }
    kit::def<&normalize_language>(g, "_normalize_language", "(language: str) -> str",
                                  "Fold a language name onto its key: every name starting with python is python.");
    kit::def<&supports_automatic_install>(g, "supports_automatic_install", "(language: str) -> bool",
                                          "Whether additional packages can be installed automatically for "
                                          "`language`.");
    {
        // The generic alias list[str], shown as the annotation of `packages`.
        py::object list_of_str = py::handle(reinterpret_cast<PyObject*>(&PyList_Type))
                                     .attr("__class_getitem__")(py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
        kit::def<&get_install_code>(g, "get_install_code", "(language: str, packages: ?) -> str",
                                    "Source of the program that installs `packages` into the sandbox's "
                                    "interpreter.",
                                    {list_of_str});
    }

    // Retries of creation and teardown.
    kit::def<&run_attempts>(g, "_run_attempts", "(operation, *, attempts, backoff, should_retry)",
                            "The attempt loop, without argument checks or a time limit.");
    // Callers reach the loop only through this wrapper, which looks up `_run_attempts` by name in
    // the globals.
    kit::def<&retry_async>(g, "_retry_async", "(operation, *, attempts, backoff, should_retry, total_timeout=None)",
                           "Check the arguments and run the attempt loop under one overall time limit.");
    // Used by kill_with_retry, where every Exception from a kill is worth another attempt.
    kit::def<&retry_every_failure>(g, "_retry_every_failure", "(exc)", "Retry predicate accepting every failure.");
    kit::def<&create_with_retry>(
        g, "create_with_retry", "(create, *, is_transient, attempts=3, backoff=2.0, total_timeout=None)",
        "Create a sandbox, retrying while a failure (or an explicit cause of it) is transient.");
    // The default total_timeout is DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS, read at import.
    kit::def<&kill_with_retry>(g, "kill_with_retry", "(kill, *, attempts=3, backoff=0.5, total_timeout=?)",
                               "Kill a sandbox, retrying every failure within the teardown budget.",
                               {g["DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"]});
    // `timeout` has no default and must be positive, so the caller always chooses the teardown
    // budget.
    kit::def<&terminate_with_retry>(g, "terminate_with_retry", "(kill, *, timeout, error_message)",
                                    "Kill a sandbox within `timeout`; a final failure becomes "
                                    "SandboxTerminateError.");
}
