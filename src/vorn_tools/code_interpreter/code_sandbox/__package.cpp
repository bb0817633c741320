// The package body of vorn_tools.code_interpreter.code_sandbox: publishes the
// sandbox contract, the code-executing base, the result records and the
// error vocabulary.
#include "runtime/kit.hpp"

namespace py = pybind11;

VT_MODULE("vorn_tools.code_interpreter.code_sandbox", true) {
    g["__doc__"] = "VORN Tools Code Interpreter Sandbox module.";
    // Copies each named attribute of an imported module into this package's globals; a name the
    // module lacks raises AttributeError while the package is being imported.
    auto bind = [&](const char* module, std::initializer_list<const char*> names) {
        py::module_ mod = py::module_::import(module);
        for (const char* n : names) g[n] = mod.attr(n);
    };
    // All four modules are imported eagerly, so if any one of them fails to import, importing the
    // package fails too.
    bind("vorn_tools.code_interpreter.code_sandbox.base_sandbox", {"BaseSandbox"});
    bind("vorn_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", {"CodeInterpreterSandbox"});
    bind("vorn_tools.code_interpreter.code_sandbox.models", {"ExecutionResult", "ExecutionStatus", "FailureDetail"});
    bind("vorn_tools.code_interpreter.errors",
         {"CodeInterpreterError", "SandboxExecutionError", "SandboxNotInitializedError", "SandboxStartError",
          "SandboxTerminateError", "Stage", "TemplateBuildError"});
    // `__all__` lists the same twelve names that the bindings above copy in (one, one, three and
    // seven), so a star import exports exactly those names.
    py::list all;
    for (const char* n : {"BaseSandbox", "CodeInterpreterSandbox", "ExecutionResult", "ExecutionStatus",
                          "FailureDetail", "CodeInterpreterError", "SandboxExecutionError",
                          "SandboxNotInitializedError", "SandboxStartError", "SandboxTerminateError", "Stage",
                          "TemplateBuildError"}) {
        all.append(py::str(n));
    }
    g["__all__"] = all;
}
