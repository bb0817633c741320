// vorn_tools.code_interpreter.code_interpreter.code_interpreter: the
// deprecated abstract base of code interpreters.
#include "runtime/kit.hpp"

namespace py = pybind11;
namespace kit = vt::kit;
using vt::aio::Task;

namespace {

using kit::truthy;

// Runs the parent hook first and forwards the keyword arguments to it. It then warns with the
// subclass's name filled into the message, so `class Foo(BaseCodeInterpreter)` yields "Foo
// subclasses BaseCodeInterpreter, ...".
void init_subclass(py::dict g, py::object cls, py::dict kwargs) {
    kit::super_(cls).attr("__init_subclass__")(**kwargs);
    py::dict fmt;
    fmt["name"] = cls.attr("__name__");
    py::object message = kit::global(g, "_DEPRECATION_MESSAGE").attr("format")(**fmt);
    // The warning belongs to the class statement that defines the subclass.
    // This hook has no frame of its own; the innermost frame is the abstract
    // metaclass creating the class, which is passed over like the hook.
    py::object meta_code = kit::global(g, "ABCMeta").attr("__new__").attr("__code__");
    // stacklevel 2 is counted only over frames whose file does not start with the metaclass's file
    // name, which is the one prefix in the tuple.
    py::dict kw;
    kw["stacklevel"] = py::int_(2);
    kw["skip_file_prefixes"] = py::make_tuple(meta_code.attr("co_filename"));
    kit::global(g, "warnings").attr("warn")(message, py::handle(PyExc_DeprecationWarning), **kw);
}

// Registered below with kit::Abstract; the body only calls kit::raise_not_implemented.
Task execute(py::dict g, py::object self, py::object message, py::object files, py::dict kwargs) {
    kit::raise_not_implemented();
    co_return py::none();
}

// None or an empty list gives the plain default message. Otherwise each item goes through the
// overridable `_format_single_file` and `_format_files_section` hooks on `self`, so a subclass can
// change either piece. For example, [{"filename": "a.csv"}] appends "\n\nAvailable files:\n-
// a.csv\n\nThese files are ...".
py::object build_system_message(py::dict g, py::object self, py::object uploaded_files) {
    py::object base = kit::global(g, "_DEFAULT_SYSTEM_MESSAGE");
    if (!truthy(uploaded_files)) return base;
    py::list lines;
    for (py::handle item : uploaded_files) lines.append(self.attr("_format_single_file")(item));
    return base + self.attr("_format_files_section")(lines);
}

// `file_item` must offer dict-style get and items. A missing "filename" shows as "unknown", and
// every other key becomes "key: value". For example, {"filename": "x.py", "file_path":
// "/files/x.py"} gives "- x.py [file_path: /files/x.py]", while {"filename": "x.py"} alone gives
// "- x.py".
py::object format_single_file(py::dict g, py::object self, py::object file_item) {
    py::object name = file_item.attr("get")(py::str("filename"), py::str("unknown"));
    py::list entries;
    py::str entry_template("{}: {}");
    for (py::handle pair : file_item.attr("items")()) {
        py::object key = pair[py::int_(0)];
        // The filename is already the line's head, so it is left out of the bracketed list.
        if (key.equal(py::str("filename"))) continue;
        entries.append(kit::format(entry_template, key, pair[py::int_(1)]));
    }
    if (entries.size()) {
        return kit::format(py::str("- {} [{}]"), name, py::str(", ").attr("join")(entries));
    }
    return kit::format(py::str("- {}"), name);
}

py::object format_files_section(py::dict g, py::object self, py::object file_info) {
    // An empty list gives "" so that no header is appended for zero files.
    if (!truthy(file_info)) return py::str("");
    py::dict kw;
    kw["file_list"] = py::str("\n").attr("join")(file_info);
    return kit::global(g, "_FILES_SECTION_TEMPLATE").attr("format")(**kw);
}

}  // namespace

VT_MODULE("vorn_tools.code_interpreter.code_interpreter.code_interpreter", false) {
    g["__doc__"] = "Deprecated abstract base of code interpreters.";
    g["warnings"] = py::module_::import("warnings");
    py::module_ abc = py::module_::import("abc");
    g["ABC"] = abc.attr("ABC");
    g["ABCMeta"] = abc.attr("ABCMeta");
    g["abstractmethod"] = abc.attr("abstractmethod");
    g["Attachment"] = kit::import_attr("vorn_inference.schema", "Attachment");
    g["ExecutionResult"] = kit::import_attr("vorn_tools.code_interpreter.code_sandbox.models", "ExecutionResult");

    // `{name}` is filled with the subclass's __name__ by init_subclass.
    g["_DEPRECATION_MESSAGE"] = py::str(
        "{name} subclasses BaseCodeInterpreter, which is deprecated and will be merged into "
        "SandboxCodeInterpreter. Subclass or use SandboxCodeInterpreter instead.");
    g["_DEFAULT_SYSTEM_MESSAGE"] = py::str("You are a helpful assistant with code execution capabilities.");
    g["_FILES_SECTION_TEMPLATE"] = py::str(
        "\n\nAvailable files:\n{file_list}\n\nThese files are accessible in the code execution environment.");

    kit::ClassBuilder b(
        g, "BaseCodeInterpreter", py::make_tuple(g["ABC"]),
        "Abstract base of code interpreters.\n\n"
        "Deprecated: it will be merged into SandboxCodeInterpreter, its only implementation. The result that it "
        "declares for `execute` (a pair of the response text and a list of ExecutionResult) differs from what "
        "SandboxCodeInterpreter.execute returns (an LMOutput). Use SandboxCodeInterpreter directly.");
    b.def<&init_subclass>("__init_subclass__", "(cls, **kwargs)",
                          "Warn that subclassing this deprecated base is deprecated.", kit::ClassMethod);
    {
        py::module_ builtins = py::module_::import("builtins");
        py::object list_t = builtins.attr("list");
        // Evaluates to list[Attachment] | None and tuple[str, list[ExecutionResult]]. They are
        // passed in the order of the two ? marks in the signature text.
        py::object files_t = py::object(list_t[g["Attachment"]]) | py::none();
        py::object result_t =
            builtins.attr("tuple")[py::make_tuple(builtins.attr("str"), list_t[g["ExecutionResult"]])];
        b.def<&execute>("execute", "(self, message: str, files: ? = None, **kwargs) -> ?",
                        "Answer `message`, running code in a sandbox as needed.", kit::Abstract, {files_t, result_t});
    }
    b.def<&build_system_message>("_build_system_message", "(self, uploaded_files=None)",
                                 "System message, with the section of available files when there are any.");
    b.def<&format_single_file>("_format_single_file", "(self, file_item)", "Line describing one uploaded file.");
    b.def<&format_files_section>("_format_files_section", "(self, file_info)",
                                 "Section listing the available files.");
    // ABCMeta is also the metaclass of the ABC base; its __new__ is the frame the deprecation
    // warning passes over.
    b.build(abc.attr("ABCMeta"));
}
