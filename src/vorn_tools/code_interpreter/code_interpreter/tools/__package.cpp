// The package body of vorn_tools.code_interpreter.code_interpreter.tools.
#include "runtime/kit.hpp"

namespace py = pybind11;
namespace kit = vt::kit;

VT_MODULE("vorn_tools.code_interpreter.code_interpreter.tools", true) {
    g["__doc__"] = "Tools offered to the language model by the code interpreter.";
    // The tools submodule is imported when this package body runs, and its factory is re-exported
    // here; `__all__` below names only this one function.
    g["create_execute_code_tool"] =
        kit::import_attr("vorn_tools.code_interpreter.code_interpreter.tools.tools", "create_execute_code_tool");
    py::list all;
    all.append(py::str("create_execute_code_tool"));
    g["__all__"] = all;
}
