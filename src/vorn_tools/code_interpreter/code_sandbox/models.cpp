// vorn_tools.code_interpreter.code_sandbox.models: the record every execution
// of code or of a command ends in, whatever the backend.
#include "runtime/kit.hpp"

namespace py = pybind11;
namespace kit = vt::kit;

namespace {

using kit::truthy;

// ExecutionResult.create: masks an exception given as the error, derives the
// text and the exit code, and builds the record by keyword.
py::object result_create(py::dict g, py::object cls, py::object status, py::object code, py::object stdout_,
                         py::object stderr_, py::object error, py::object duration_ms, py::object failure) {
    // The field names, in the order the values are passed (kept for the life
    // of the process, like the interned names themselves).
    static PyObject* const fields = [] {
        // The nine names become the keyword-name tuple for the call below, so their order must
        // match the values array entry for entry.
        PyObject* names = PyTuple_Pack(9, kit::interned("status").ptr(), kit::interned("code").ptr(),
                                       kit::interned("stdout").ptr(), kit::interned("stderr").ptr(),
                                       kit::interned("text").ptr(), kit::interned("error").ptr(),
                                       kit::interned("exit_code").ptr(), kit::interned("duration_ms").ptr(),
                                       kit::interned("failure").ptr());
        // If packing fails the exception propagates, and because the static initializer then did
        // not finish, the next call tries to build the tuple again.
        if (!names) throw py::error_already_set();
        return names;
    }();
    // PyObject_IsInstance returns -1 on failure, so only a negative result is treated as an error
    // and 0 or 1 as the answer.
    int is_exc = PyObject_IsInstance(error.ptr(), PyExc_BaseException);
    if (is_exc < 0) throw py::error_already_set();
    // From here on, error holds whatever redacted_message returned for the exception, not the
    // exception itself.
    if (is_exc) error = kit::global(g, "redacted_message")(error);
    // A non-empty error wins: error "boom" with stdout "hi" gives text "boom", while error "" with
    // stdout "hi" gives text "hi".
    py::object text = truthy(error) ? error : stdout_;
    py::object success = kit::global(g, "ExecutionStatus").attr(kit::interned("SUCCESS"));
    // The comparison returns a new reference or null, so it is stolen and checked before its truth
    // value is read.
    py::object same = py::reinterpret_steal<py::object>(PyObject_RichCompare(status.ptr(), success.ptr(), Py_EQ));
    if (!same) throw py::error_already_set();
    // Only a status equal to SUCCESS gives 0; ERROR, TIMEOUT, UNKNOWN or any other value gives 1.
    py::int_ exit_code(truthy(same) ? 0 : 1);
    PyObject* values[] = {status.ptr(), code.ptr(), stdout_.ptr(), stderr_.ptr(), text.ptr(),
                          error.ptr(),  exit_code.ptr(), duration_ms.ptr(), failure.ptr()};
    // With zero positional arguments, all nine values go to cls as keywords named by fields, so
    // each one passes through the model's field handling.
    PyObject* record = PyObject_Vectorcall(cls.ptr(), values, 0, fields);
    if (!record) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(record);
}

}  // namespace

// Module body that fills the globals g with the imports, the status enum and the two models that
// create reads at call time.
VT_MODULE("vorn_tools.code_interpreter.code_sandbox.models", false) {
    g["__doc__"] = "Execution outcomes and the result record of one code or command execution.";
    g["Enum"] = kit::import_attr("enum", "Enum");
    g["BaseModel"] = kit::import_attr("pydantic", "BaseModel");
    g["redacted_message"] = kit::import_attr("vorn_tools.code_interpreter.redaction", "redacted_message");

    // The built-in str, int and bool type objects are wrapped here so they can serve as annotation
    // values and be joined into unions.
    py::object str_t = py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)).cast<py::object>();
    py::object int_t = py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)).cast<py::object>();
    py::object bool_t = py::handle(reinterpret_cast<PyObject*>(&PyBool_Type)).cast<py::object>();
    py::object none = py::none();

    py::object status_t = kit::make_enum(g, "ExecutionStatus", "Enum",
                                         {
                                             {"SUCCESS", py::str("success")},
                                             {"ERROR", py::str("error")},
                                             {"TIMEOUT", py::str("timeout")},
                                             {"UNKNOWN", py::str("unknown")},
                                         },
                                         "Outcome of one execution in a sandbox.");

    py::object base_model = g["BaseModel"];
    // The metaclass of BaseModel is passed to build_model for both FailureDetail and
    // ExecutionResult.
    py::object model_meta = py::type::handle_of(base_model).cast<py::object>();

    py::object failure_t;
    {
        kit::ClassBuilder b(g, "FailureDetail", py::make_tuple(base_model),
                            "Structured detail about a failed execution: the caught exception's type and "
                            "whether the request provably never reached the sandbox.");
        // Both fields have no default, so a FailureDetail needs exception_type and retry_safe
        // every time.
        py::dict ann;
        ann["exception_type"] = str_t;
        ann["retry_safe"] = bool_t;
        b.ns()["__annotations__"] = ann;
        failure_t = kit::build_model(b, model_meta);
    }

    {
        kit::ClassBuilder b(g, "ExecutionResult", py::make_tuple(base_model),
                            "Result of executing code or a command in a sandbox.");
        py::dict ann;
        ann["status"] = status_t;
        ann["code"] = str_t;
        ann["stdout"] = str_t;
        ann["stderr"] = str_t;
        ann["text"] = str_t;
        ann["error"] = str_t;
        ann["exit_code"] = int_t;
        // The | operator on the Python objects yields the union int | None, so duration_ms may be
        // left unset.
        ann["duration_ms"] = int_t | none;
        ann["failure"] = failure_t | none;
        py::dict& ns = b.ns();
        ns["__annotations__"] = ann;
        // Every field except status has a default here, so a record can be built from a status
        // alone.
        ns["code"] = py::str("");
        ns["stdout"] = py::str("");
        ns["stderr"] = py::str("");
        ns["text"] = py::str("");
        ns["error"] = py::str("");
        ns["exit_code"] = py::int_(0);
        ns["duration_ms"] = none;
        ns["failure"] = none;
        // Mirrors create, which accepts either a string or an exception as error before masking
        // it.
        py::object error_t = str_t | py::handle(PyExc_BaseException);
        b.def<&result_create>(
            "create",
            "(cls, status: ?, code: str, stdout: str = '', stderr: str = '', error: ? = '', duration_ms: ? = None, "
            "failure: ? = None) -> ?",
            "Build a result; an exception given as `error` is replaced by its masked message, `text` is the "
            "error when there is one, else the standard output, and `exit_code` is 0 for SUCCESS, else 1.",
            kit::ClassMethod | kit::AfterCreation,
            {status_t, error_t, int_t | none, failure_t | none, kit::import_attr("typing", "Self")});
        kit::build_model(b, model_meta);
    }
}
