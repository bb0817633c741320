// vorn_tools.code_interpreter.code_interpreter.tools.tools: the
// "execute_code_tool" offered to the language model.
#include "runtime/kit.hpp"

namespace py = pybind11;
namespace kit = vt::kit;
using vt::aio::Task;

namespace {

constexpr const char* kToolDoc =
    "Execute code in the sandbox.\n"
    "\n"
    "Each code execution starts completely fresh with no memory of previous executions.\n"
    "Only printed output is visible in the returned results.\n"
    "\n"
    "Args:\n"
    "    code: The code to execute in the sandbox.\n"
    "    timeout: Maximum execution time in seconds. Defaults to 30.\n"
    "\n"
    "Returns:\n"
    "    The execution output or an error message.\n";

using kit::truthy;

// One run of the tool; `bound` is (sandbox, execution_outputs, files).
Task run_tool(py::tuple bound, py::object code, py::object timeout) {
    py::object sandbox = bound[0];
    py::object outputs = bound[1];
    py::dict kw;
    kw["files"] = bound[2];
    kw["timeout"] = timeout;
    py::object result = co_await sandbox.attr(kit::interned("execute_code"))(code, **kw);
    py::object text = result.attr(kit::interned("text"));
    outputs.attr(kit::interned("append"))(text);
    py::object status_value = result.attr(kit::interned("status")).attr(kit::interned("value"));
    if (status_value.equal(kit::interned("success"))) {
        if (truthy(text)) co_return text.attr(kit::interned("strip"))();
        co_return py::str("Code executed successfully (no output)");
    }
    py::object error = result.attr(kit::interned("error"));
    py::object detail = truthy(error) ? error : py::object(result.attr(kit::interned("stderr")));
    co_return kit::format(py::str("Error: {}"), detail);
}

// The tool's coroutine bound to `bound` = (sandbox, execution_outputs, files).
py::object make_run(py::dict g, py::tuple bound) {
    kit::FunctionInfo info{"execute_code_tool", "create_execute_code_tool.<locals>.execute_code_tool", g["__name__"],
                           kToolDoc};
    py::object run =
        kit::function<&run_tool>(bound, info, kit::Signature::parse("(code: str, timeout: int = 30) -> str"));
    run.attr("__annotations__") = [] {
        py::dict a;
        a["code"] = py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type));
        a["timeout"] = py::handle(reinterpret_cast<PyObject*>(&PyLong_Type));
        a["return"] = py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type));
        return a;
    }();
    return run;
}

// The arguments model that LangChain derives for the tool. It follows from the
// coroutine's name, signature and docstring alone, the same for every tool
// made here, so it is derived once, by making a tool the ordinary way, and
// handed ready-made to every tool made later: LangChain then skips deriving
// it, by far the largest part of making a tool.
py::object derive_args_schema(py::tuple inputs) {
    py::dict g = inputs[0];
    py::object probe = make_run(g, py::make_tuple(py::none(), py::list(), py::none()));
    py::dict kw;
    kw["description"] = py::str("");
    return kit::global(g, "tool")(**kw)(probe).attr("args_schema");
}

py::object create_execute_code_tool(py::dict g, py::object sandbox, py::object execution_outputs, py::object files) {
    py::object language = sandbox.attr("language");
    py::str description = kit::format(
        py::str("Execute {} code in a secure sandbox environment. Each code execution starts completely fresh with "
                "no memory of previous executions. Use print() statements to display results, as only printed "
                "output is visible."),
        language);
    py::dict kw;
    kw["description"] = description;
    kw["args_schema"] = kit::global(g, "_ARGS_SCHEMA");
    py::object decorator = kit::global(g, "tool")(**kw);
    return decorator(make_run(g, py::make_tuple(sandbox, execution_outputs, files)));
}

}  // namespace

VT_MODULE("vorn_tools.code_interpreter.code_interpreter.tools.tools", false) {
    g["__doc__"] = "The tool through which the language model runs code in a sandbox.";
    g["Callable"] = kit::import_attr("collections.abc", "Callable");
    kit::lazy_import(g, "tool", "langchain_core.tools", "tool");  // LangChain loads when the first tool is made
    g["Attachment"] = kit::import_attr("vorn_inference.schema", "Attachment");
    g["CodeInterpreterSandbox"] =
        kit::import_attr("vorn_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", "CodeInterpreterSandbox");
    kit::lazy(g, "_ARGS_SCHEMA", &derive_args_schema, py::make_tuple(g));
    py::module_ builtins = py::module_::import("builtins");
    py::object list_t = builtins.attr("list");
    kit::def<&create_execute_code_tool>(
        g, "create_execute_code_tool", "(sandbox: ?, execution_outputs: ?, files: ? = None) -> ?",
        "Build the \"execute_code_tool\" bound to a sandbox, the output list and the attachments.",
        {g["CodeInterpreterSandbox"], list_t[builtins.attr("str")], list_t[g["Attachment"]], g["Callable"]});
}

