// vorn_tools.code_interpreter.errors: the stage-tagged error hierarchy.
#include "runtime/kit.hpp"

namespace py = pybind11;
namespace kit = vt::kit;

namespace {

// CodeInterpreterError.__init__(self, message, *, stage, classifier=None)
void error_init(py::dict g, py::object self, py::object message, py::object stage, py::object classifier) {
    // Only the redacted message reaches RuntimeError, so str(error) and args hold the masked text,
    // and the raw message is not kept on the instance.
    py::object masked = kit::global(g, "redact")(message);
    // RuntimeError.__init__ is called directly on self rather than through super.
    py::object init = py::handle(PyExc_RuntimeError).attr("__init__");
    init(self, masked);
    // stage is keyword-only and required. ensure in the template builder reads this attribute back
    // as the failing stage.
    self.attr("stage") = stage;
    // None here means the transient property falls back to _default_classifier at the moment it is
    // read.
    self.attr("_classifier") = classifier;
}

// transient: the classifier applied to the error and its explicit causes.
py::object error_transient(py::dict g, py::object self) {
    // The first exception in the chain that the classifier finds truthy makes the error transient.
    // For a TemplateBuildError raised from a TimeoutError, the error itself is tried first, then
    // the TimeoutError. Only __cause__ links are followed, not __context__.
    py::object classify = self.attr("_classifier");
    if (classify.is_none()) classify = kit::global(g, "_default_classifier");
    for (py::handle exc : kit::global(g, "_cause_chain")(self)) {
        py::object verdict = classify(exc);
        int truth = PyObject_IsTrue(verdict.ptr());
        // A classifier verdict whose truth test fails propagates as an error rather than counting
        // as false.
        if (truth < 0) throw py::error_already_set();
        if (truth) return py::bool_(true);
    }
    return py::bool_(false);
}

// SandboxNotInitializedError.__init__(self, message="Sandbox is not initialized", **kwargs)
void not_initialized_init(py::dict g, py::object self, py::object message, py::dict kwargs) {
    // Whatever stage the caller passes is replaced with NOT_INITIALIZED. Other keywords, such as
    // classifier, are forwarded unchanged.
    py::dict kw = kwargs;  // the call's own mapping; a caller's stage is dropped
    if (kw.contains("stage")) PyDict_DelItemString(kw.ptr(), "stage");
    kw["stage"] = kit::global(g, "Stage").attr("NOT_INITIALIZED");
    // super resolves to CodeInterpreterError.__init__, which redacts the message and stores the
    // stage.
    kit::super_(self).attr("__init__")(message, **kw);
}

py::object default_classifier(py::dict g, py::object exc) {
    // BaseSandbox is looked up only when a classification is needed, not when this module loads.
    py::object base = kit::import_attr("vorn_tools.code_interpreter.code_sandbox.base_sandbox", "BaseSandbox");
    return base.attr("_is_transient_create_error")(exc);
}

// Iterator over an exception and its explicit causes, each exception once.
// The cause of a yielded exception is read only when the next one is asked for.
void chain_init(py::dict g, py::object self, py::object exc) {
    self.attr("_current") = exc;
    // _follow stays false until the first yield, so the first call to next returns the starting
    // exception itself.
    self.attr("_follow") = py::bool_(false);
    self.attr("_seen") = py::set();
}

py::object chain_iter(py::dict g, py::object self) { return self; }

py::object chain_next(py::dict g, py::object self) {
    py::object current = self.attr("_current");
    // __cause__ is followed only after a yield, which is why the cause of a yielded exception is
    // read lazily.
    if (!current.is_none() && self.attr("_follow").ptr() == Py_True) current = current.attr("__cause__");
    py::set seen = self.attr("_seen");
    // Exceptions are keyed by object address, which ends cycles. With A caused by B and B caused
    // by A, the walk yields A, then B, then stops at A.
    py::int_ ident(reinterpret_cast<uintptr_t>(current.ptr()));
    if (current.is_none() || seen.contains(ident)) {
        // State is reset on exhaustion, so every later call to next also raises StopIteration.
        self.attr("_current") = py::none();
        self.attr("_follow") = py::bool_(false);
        PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }
    seen.add(ident);
    self.attr("_current") = current;
    self.attr("_follow") = py::bool_(true);
    return current;
}

py::object cause_chain(py::dict g, py::object exc) { return kit::global(g, "_CauseChain")(exc); }

}  // namespace

VT_MODULE("vorn_tools.code_interpreter.errors", false) {
    g["__doc__"] = "Errors raised while creating, using and tearing down sandboxes and templates.";
    {
        py::module_ redaction = py::module_::import("vorn_tools.code_interpreter.redaction");
        g["redact"] = redaction.attr("redact");
    }
    py::object callable = kit::import_attr("collections.abc", "Callable");
    // TransientClassifier is the type alias Callable[[BaseException], bool].
    g["TransientClassifier"] = callable[py::make_tuple(
        py::make_tuple(py::handle(PyExc_BaseException)), py::handle(reinterpret_cast<PyObject*>(&PyBool_Type)))];

    // Members are built on StrEnum, so Stage.CREATE compares equal to "create".
    kit::make_enum(g, "Stage", "StrEnum",
                   {
                       {"SNAPSHOT_RESOLVE", py::str("snapshot_resolve")},
                       {"CREATE", py::str("create")},
                       {"GET_INFO", py::str("get_info")},
                       {"EXECD_PROBE", py::str("execd_probe")},
                       {"JUPYTER_PROBE", py::str("jupyter_probe")},
                       {"INTERPRETER_INIT", py::str("interpreter_init")},
                       {"SESSION_START", py::str("session_start")},
                       {"PROCESS_START", py::str("process_start")},
                       {"TEMPLATE_BUILD", py::str("template_build")},
                       {"PACKAGE_INSTALL", py::str("package_install")},
                       {"EXECUTION", py::str("execution")},
                       {"TERMINATE", py::str("terminate")},
                       {"DOWNLOAD", py::str("download")},
                       {"NOT_INITIALIZED", py::str("not_initialized")},
                   },
                   "Step of the sandbox lifecycle at which a failure happened.");

    kit::def<&default_classifier>(g, "_default_classifier", "(exc)",
                                  "Transience rule of the sandbox contract, looked up when called.");
    {
        kit::ClassBuilder b(g, "_CauseChain", py::tuple(), "Walks an exception and its explicit causes.");
        b.def<&chain_init>("__init__", "(self, exc)");
        b.def<&chain_iter>("__iter__", "(self)");
        b.def<&chain_next>("__next__", "(self)");
        b.build();
    }
    kit::def<&cause_chain>(g, "_cause_chain", "(exc)",
                           "Yield `exc` and its explicit causes, lazily, each exception once.");

    py::object base;
    {
        // Deriving from RuntimeError makes every error here an Exception, so the template
        // builder's ensure turns it into a FAILED result.
        kit::ClassBuilder b(g, "CodeInterpreterError", py::make_tuple(py::handle(PyExc_RuntimeError)),
                            "Base error of sandbox and template operations, tagged with the failing stage.");
        b.def<&error_init>("__init__", "(self, message, *, stage, classifier=None)");
        b.property<&error_transient>("transient", "Whether the failure is worth retrying.");
        base = b.build();
    }
    struct Sub {
        const char* name;
        const char* doc;
    };
    // These subclasses add no members and inherit the base __init__, so a stage must always be
    // passed when raising them.
    for (Sub s : {Sub{"TemplateBuildError", "A template build or ensure failed."},
                  Sub{"SandboxStartError", "A sandbox failed to start."},
                  Sub{"SandboxExecutionError", "Running code, commands, uploads or installs failed in a started sandbox."},
                  Sub{"SandboxTerminateError", "Tearing a sandbox down failed after every retry."}}) {
        kit::ClassBuilder b(g, s.name, py::make_tuple(base), s.doc);
        b.build();
    }
    {
        kit::ClassBuilder b(g, "SandboxNotInitializedError", py::make_tuple(base),
                            "An operation needed a started sandbox before there was one.");
        // This is the only subclass with its own __init__: it supplies a default message and fixes
        // the stage.
        b.def<&not_initialized_init>("__init__", "(self, message='Sandbox is not initialized', **kwargs)");
        b.build();
    }
}
