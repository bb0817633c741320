// vorn_tools.code_interpreter.code_sandbox.code_interpreter_sandbox: the
// abstract base of sandboxes that run code and commands, with package
// installation at start-up and attachment upload.
#include "runtime/kit.hpp"

namespace py = pybind11;
namespace kit = vt::kit;
using vt::aio::Task;

namespace {

using kit::raise_not_implemented;

using kit::truthy;

// Only the extra keywords reach the base initializer; language and packages are stored here. A
// falsy additional_packages (None or an empty list) becomes a fresh empty list, so later code can
// test and iterate it without a None check.
void cis_init(py::dict g, py::object self, py::object language, py::object additional_packages, py::dict kwargs) {
    kit::super_(self).attr("__init__")(**kwargs);
    self.attr("language") = language;
    self.attr("additional_packages") = truthy(additional_packages) ? additional_packages : py::object(py::list());
}

// Picks the most specific failure text of a result: the error field, then stderr, then a generic
// line from the status value and exit code. For example, a status valued "error" with exit code 1
// gives "error (exit code 1)". Only truthy fields win, so an empty error string falls through to
// stderr.
py::object detail(py::dict g, py::object self, py::object result) {
    py::object error = result.attr("error");
    if (truthy(error)) return error;
    py::object stderr_ = result.attr("stderr");
    if (truthy(stderr_)) return stderr_;
    return kit::format(py::str("{} (exit code {})"), result.attr("status").attr("value"), result.attr("exit_code"));
}

// Builds the warning logged when the language has no automatic installer. The dropped-packages
// sentence is filled in only when packages were requested; otherwise an empty string fills that
// slot. The language fills both the first and the last placeholder of NON_PYTHON_SKIPPED.
py::object non_python_skip_message(py::dict g, py::object self) {
    py::object messages = kit::global(g, "PackageInstallErrorMessage");
    py::object packages = self.attr("additional_packages");
    py::object dropped = truthy(packages) ? py::object(kit::format(messages.attr("PACKAGES_DROPPED"), packages))
                                          : py::object(py::str(""));
    py::object language = self.attr("language");
    return kit::format(messages.attr("NON_PYTHON_SKIPPED"), language, dropped, language);
}

// Start-up hook. For a language that supports_automatic_install rejects, it only logs a warning
// and returns, so the sandbox stays usable. Otherwise it delegates to
// _install_additional_packages. Both steps are reached through self, so a subclass can override
// either one.
Task setup_python_channels(py::dict g, py::object self) {
    if (!truthy(kit::global(g, "supports_automatic_install")(self.attr("language")))) {
        kit::global(g, "logger").attr("warning")(self.attr("_non_python_skip_message")());
        co_return py::none();
    }
    co_await self.attr("_install_additional_packages")();
    co_return py::none();
}

// With no packages nothing runs. Otherwise the code from get_install_code runs through the
// subclass's execute_code with DEFAULT_INSTALL_TIMEOUT in place of the normal timeout, and
// _raise_if_failed turns a failed result into an exception. On this base class execute_code
// raises, so a subclass must implement it before any install can work.
Task install_additional_packages(py::dict g, py::object self) {
    py::object packages = self.attr("additional_packages");
    if (!truthy(packages)) co_return py::none();
    py::object code = kit::global(g, "get_install_code")(self.attr("language"), packages);
    py::dict kw;
    kw["timeout"] = kit::global(g, "DEFAULT_INSTALL_TIMEOUT");
    py::object result = co_await self.attr("execute_code")(code, **kw);
    self.attr("_raise_if_failed")(result);
    co_return py::none();
}

// Any status other than ExecutionStatus.SUCCESS (error, timeout or any other) raises. The
// SandboxExecutionError is tagged with stage PACKAGE_INSTALL, and its message names the requested
// packages and the text chosen by _detail.
void raise_if_failed(py::dict g, py::object self, py::object result) {
    py::object success = kit::global(g, "ExecutionStatus").attr("SUCCESS");
    py::object status = result.attr("status");
    if (status.equal(success)) return;
    py::object message = kit::format(kit::global(g, "PackageInstallErrorMessage").attr("INSTALL_FAILED"),
                                     self.attr("additional_packages"), self.attr("_detail")(result));
    py::dict kw;
    kw["stage"] = kit::global(g, "Stage").attr("PACKAGE_INSTALL");
    py::object error = kit::global(g, "SandboxExecutionError")(message, **kw);
    vt::aio::rethrow(error);
}

// The text of a caught error; one whose text cannot be rendered is named by
// its type, so that the failure is still reported as an upload error.
py::object error_text(py::dict g, py::object error) {
    // str() of an exception can itself raise; such an ordinary Exception falls through to the
    // type-name fallback, while a non-Exception error (for example KeyboardInterrupt) is rethrown
    // unchanged.
    try {
        return py::str(error);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return kit::global(g, "qualified_type")(error);
}

// Label for spans and error messages: the class's _BACKEND when it is non-empty, else the runtime
// class name. The base sets _BACKEND to "", so a subclass that leaves it alone is labelled by its
// own type name.
py::object backend_label(py::object self) {
    py::object label = self.attr("_BACKEND");
    if (truthy(label)) return label;
    return py::type::handle_of(self).attr("__name__");
}

// Records span attributes, resolves every attachment's destination, hands all entries to
// _write_files in one call, then records the status. Success returns None. An ordinary failure is
// logged with its traceback and raised again as a SandboxExecutionError with stage EXECUTION,
// chained from the original.
Task upload_files(py::dict g, py::object self, py::object files, py::object upload_dir) {
    py::object set_attrs = kit::global(g, "set_current_span_attributes");
    py::object span_attr = kit::global(g, "SpanAttr");
    py::object label = backend_label(self);
    // Count and total bytes are taken before writing, so the span shows what was attempted even
    // when the write fails. For example, two files of 10 and 32 bytes give FILE_COUNT 2 and
    // TOTAL_BYTES 42.
    py::int_ count(py::len(files));
    py::object sandbox_id = self.attr("sandbox_id");
    py::int_ total(0);
    // files is walked here and again at 108, so it must be a re-iterable sequence, not a one-shot
    // iterator.
    for (py::handle f : files) total = py::int_(total + py::int_(py::len(f.attr("data"))));
    {
        py::dict attrs;
        attrs[span_attr.attr("BACKEND")] = label;
        attrs[span_attr.attr("FILE_COUNT")] = count;
        attrs[span_attr.attr("TOTAL_BYTES")] = total;
        attrs[span_attr.attr("SANDBOX_ID")] = sandbox_id;
        set_attrs(**attrs);
    }
    py::object build_path = kit::global(g, "build_upload_path");
    py::object default_dir = self.attr("_DEFAULT_UPLOAD_DIR");
    py::list entries;
    for (py::handle f : files) {
        // Each entry is a (path, data) pair. build_upload_path gets the caller's upload_dir, which
        // may be None, together with the class default, and decides between them.
        entries.append(py::make_tuple(build_path(f.attr("filename"), upload_dir, default_dir), f.attr("data")));
    }
    py::object failure;
    try {
        co_await self.attr("_write_files")(entries);
    } catch (py::error_already_set& e) {
        // Only Exception subclasses become upload errors. A BaseException such as cancellation
        // propagates without a span status or a log line.
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.value();
    }
    py::object status = kit::global(g, "ExecutionStatus");
    if (!failure) {
        py::dict attrs;
        // The span stores the enum member's value, not the member itself.
        attrs[span_attr.attr("STATUS")] = status.attr("SUCCESS").attr("value");
        set_attrs(**attrs);
        co_return py::none();
    }
    {
        py::dict attrs;
        attrs[span_attr.attr("STATUS")] = status.attr("ERROR").attr("value");
        set_attrs(**attrs);
    }
    // error_text guards the case where str() of the failure raises, so building this message
    // cannot fail in turn.
    py::object message = kit::format(kit::global(g, "UploadErrorMessage").attr("UPLOAD_FAILED"), count, label,
                                     error_text(g, failure));
    py::object stage = kit::global(g, "Stage").attr("EXECUTION");
    {
        py::dict extra;
        // The log's error_code is the same Stage member given to the raised error, so the log line
        // and the exception agree on the stage.
        extra["error_code"] = stage;
        extra["backend"] = label;
        extra["sandbox_id"] = sandbox_id;
        extra["file_count"] = count;
        py::dict kw;
        kw["exc_info"] = failure;
        kw["extra"] = extra;
        kit::global(g, "logger").attr("warning")(message, **kw);
    }
    py::dict kw;
    kw["stage"] = stage;
    vt::aio::raise_from(kit::global(g, "SandboxExecutionError")(message, **kw), failure);
}

// The default hook raises NotImplementedError naming the concrete class. Because that is an
// Exception, _upload_files turns it into an UPLOAD_FAILED SandboxExecutionError for any backend
// that does not override this hook.
Task write_files(py::dict g, py::object self, py::object entries) {
    py::object message = kit::format(kit::global(g, "UploadErrorMessage").attr("WRITE_FILES_NOT_IMPLEMENTED"),
                                     py::type::handle_of(self).attr("__name__"));
    vt::aio::rethrow(py::handle(PyExc_NotImplementedError)(message));
    co_return py::none();
}

Task execute_code(py::dict g, py::object self, py::object code, py::object timeout, py::object files,
                  py::object upload_dir, py::object on_stdout, py::object on_stderr, py::dict kwargs) {
    raise_not_implemented();
    co_return py::none();
}

Task execute_command(py::dict g, py::object self, py::object cmd, py::object env, py::object timeout) {
    raise_not_implemented();
    co_return py::none();
}

Task set_timeout(py::dict g, py::object self, py::object seconds) {
    raise_not_implemented();
    co_return py::none();
}

py::object sandbox_id(py::dict g, py::object self) { raise_not_implemented(); }

}  // namespace

// Module body: dependencies are bound into the module globals g, which the functions above read
// back through kit::global when they are called.
VT_MODULE("vorn_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", false) {
    g["__doc__"] = "Abstract base of sandboxes that run code and shell commands.";
    g["Callable"] = kit::import_attr("collections.abc", "Callable");
    g["Attachment"] = kit::import_attr("vorn_inference.schema", "Attachment");
    {
        py::module_ models = py::module_::import("vorn_tools.code_interpreter.code_sandbox.models");
        g["ExecutionResult"] = models.attr("ExecutionResult");
        g["ExecutionStatus"] = models.attr("ExecutionStatus");
        py::module_ utils = py::module_::import("vorn_tools.code_interpreter.code_sandbox.utils");
        g["build_upload_path"] = utils.attr("build_upload_path");
        g["get_install_code"] = utils.attr("get_install_code");
        g["supports_automatic_install"] = utils.attr("supports_automatic_install");
        py::module_ observability = py::module_::import("vorn_tools.code_interpreter.observability");
        g["SpanAttr"] = observability.attr("SpanAttr");
        g["SpanName"] = observability.attr("SpanName");
        g["set_current_span_attributes"] = observability.attr("set_current_span_attributes");
        g["traced"] = observability.attr("traced");
        py::module_ base = py::module_::import("vorn_tools.code_interpreter.code_sandbox.base_sandbox");
        g["BaseSandbox"] = base.attr("BaseSandbox");
        py::module_ constants = py::module_::import("vorn_tools.code_interpreter.code_sandbox.constants");
        for (const char* name : {"DEFAULT_INSTALL_TIMEOUT", "DEFAULT_UPLOAD_DIR", "Language",
                                 "PackageInstallErrorMessage", "UploadErrorMessage"}) {
            g[name] = constants.attr(name);
        }
        py::module_ errors = py::module_::import("vorn_tools.code_interpreter.errors");
        g["SandboxExecutionError"] = errors.attr("SandboxExecutionError");
        g["Stage"] = errors.attr("Stage");
        py::module_ redaction = py::module_::import("vorn_tools.code_interpreter.redaction");
        py::object get_logger = redaction.attr("get_redacting_logger");
        g["get_redacting_logger"] = get_logger;
        g["qualified_type"] = redaction.attr("qualified_type");
        // The logger is named after this module and comes from the redacting logger factory.
        g["logger"] = get_logger(g["__name__"]);
    }

    kit::ClassBuilder b(g, "CodeInterpreterSandbox", py::make_tuple(g["BaseSandbox"]),
                        "Abstract sandbox that runs code and shell commands, installs additional packages at "
                        "start-up and uploads attachments before a run.");
    // An empty label makes backend_label fall back to the class name.
    b.attr("_BACKEND", py::str(""));
    b.attr("_DEFAULT_UPLOAD_DIR", g["DEFAULT_UPLOAD_DIR"]);
    // Declared types of the members.
    py::module_ builtins = py::module_::import("builtins");
    // or_none builds the runtime union `T | None`; list_of builds `list[T]`. Both serve only as
    // annotations in the signatures below.
    auto or_none = [](py::object t) { return py::object(t | py::none()); };
    auto list_of = [&](py::object t) { return py::object(builtins.attr("list")[t]); };
    py::object str_t = builtins.attr("str");
    py::object result_t = g["ExecutionResult"];
    py::object files_t = list_of(g["Attachment"]);
    py::object optional_str_t = or_none(str_t);
    // A callable taking one line: Callable[[str], None] | None.
    py::object line_callback_t =
        or_none(g["Callable"][py::make_tuple(py::list(py::make_tuple(str_t)), py::none())]);
    // The language defaults to Language.PYTHON. additional_packages is annotated list[str] | None,
    // and None is normalized to [] in cis_init.
    b.def<&cis_init>("__init__", "(self, language: str = ?, additional_packages: ? = None, **kwargs)", nullptr,
                     kit::None, {g["Language"].attr("PYTHON"), or_none(list_of(str_t))});
    b.def<&detail>("_detail", "(self, result: ?) -> str", "Failure text of an execution result.", kit::None,
                   {result_t});
    b.def<&setup_python_channels>("_setup_python_channels", "(self) -> None",
                                  "Install the additional packages, or warn that the language has no installer.");
    b.def<&non_python_skip_message>("_non_python_skip_message", "(self) -> str");
    b.def<&install_additional_packages>("_install_additional_packages", "(self) -> None",
                                        "Install `additional_packages` through the sandbox's own code channel.");
    b.def<&raise_if_failed>("_raise_if_failed", "(self, result: ?) -> None", nullptr, kit::None, {result_t});
    {
        kit::FunctionInfo info{"_upload_files", b.qualname() + "._upload_files", g["__name__"],
                               "Write the attachments into the sandbox in one provider operation."};
        py::object fn = kit::function<&upload_files>(
            g, info,
            kit::Signature::parse("(self, files: ?, upload_dir: ? = None) -> None", {files_t, optional_str_t}));
        // Wrapping in traced with the UPLOAD span name means the set_current_span_attributes calls
        // inside upload_files write onto that span.
        py::object wrapped = g["traced"](g["SpanName"].attr("UPLOAD"))(fn);
        b.add("_upload_files", wrapped, kit::None);
    }
    b.def<&write_files>("_write_files", "(self, entries: ?) -> None", "Backend hook: write every (path, bytes) entry.",
                        kit::None,
                        {list_of(builtins.attr("tuple")[py::make_tuple(str_t, builtins.attr("bytes"))])});
    b.def<&execute_code>("execute_code",
                         "(self, code: str, timeout: ? = None, files: ? = None, upload_dir: ? = None, "
                         "on_stdout: ? = None, on_stderr: ? = None, **kwargs) -> ?",
                         "Run code in the sandbox and return an ExecutionResult.", kit::Abstract,
                         {or_none(builtins.attr("int")), or_none(files_t), optional_str_t, line_callback_t,
                          line_callback_t, result_t});
    b.def<&execute_command>("execute_command", "(self, cmd: str, *, env: ? = None, timeout: ? = None) -> ?",
                            "Run a shell command in the sandbox and return an ExecutionResult.", kit::Abstract,
                            {or_none(builtins.attr("dict")[py::make_tuple(str_t, str_t)]),
                             or_none(builtins.attr("float")), result_t});
    b.def<&set_timeout>("set_timeout", "(self, seconds: int) -> None", "Renew the sandbox's lifetime on the provider.",
                        kit::Abstract);
    b.def<&sandbox_id>("sandbox_id", "(self) -> ?", "Provider identifier of the sandbox, None before it starts.",
                       kit::Property | kit::Abstract, {optional_str_t});
    // The class is built with BaseSandbox's own type, so it gets the same metaclass as its base.
    b.build(py::type::handle_of(g["BaseSandbox"]));
}
