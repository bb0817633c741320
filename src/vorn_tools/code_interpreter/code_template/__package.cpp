// The package body of vorn_tools.code_interpreter.code_template: publishes the
// template records and the builder contract. The provider builders are
// reached through their own modules, so importing the package loads no
// provider SDK.
#include "runtime/kit.hpp"

namespace py = pybind11;

VT_MODULE("vorn_tools.code_interpreter.code_template", true) {
    g["__doc__"] = "Sandbox template building: template records and the template builder contract.";
    auto bind = [&](const char* module, std::initializer_list<const char*> names) {
        py::module_ mod = py::module_::import(module);
        for (const char* n : names) g[n] = mod.attr(n);
    };
    bind("vorn_tools.code_interpreter.code_template.models",
         {"AwsAuth", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider", "TemplateBuildResult",
          "TemplateBuildStatus", "TemplateRef", "TemplateSpec"});
    bind("vorn_tools.code_interpreter.code_template.template_builder", {"BaseTemplateBuilder"});
    py::list all;
    for (const char* n : {"AwsAuth", "BaseTemplateBuilder", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider",
                          "TemplateBuildResult", "TemplateBuildStatus", "TemplateRef", "TemplateSpec"}) {
        all.append(py::str(n));
    }
    g["__all__"] = all;
}
