// vorn_tools.code_interpreter.code_template.bedrock_template_builder: Bedrock
// AgentCore runs a fixed, AWS-managed interpreter, so its builder only reports
// that there is nothing to build; packages are installed per session instead.
#include "runtime/kit.hpp"

namespace py = pybind11;
namespace kit = vt::kit;

namespace {

// The member is looked up in the module globals on each call. It is the BEDROCK member of the
// SandboxProvider that was bound from models during module setup.
py::object provider(py::dict g, py::object self) { return kit::global(g, "SandboxProvider").attr("BEDROCK"); }

bool supports_build(py::dict g, py::object self) { return false; }

bool is_usable(py::dict g, py::object self, py::object template_id) { return false; }

// The spec is never read, so every call yields an equal UNSUPPORTED result.
py::object build(py::dict g, py::object self, py::object spec) {
    py::dict kw;
    kw["status"] = kit::global(g, "TemplateBuildStatus").attr("UNSUPPORTED");
    // No template_ref is passed, so the result keeps the model's None default. The detail still
    // goes through TemplateBuildResult's masking validator.
    kw["detail"] = kit::global(g, "_UNSUPPORTED_DETAIL");
    return kit::global(g, "TemplateBuildResult")(**kw);
}

}  // namespace

VT_MODULE("vorn_tools.code_interpreter.code_template.bedrock_template_builder", false) {
    g["__doc__"] = "Template builder for Bedrock AgentCore, which has no template mechanism.";
    {
        py::module_ models = py::module_::import("vorn_tools.code_interpreter.code_template.models");
        for (const char* n : {"SandboxProvider", "TemplateBuildResult", "TemplateBuildStatus", "TemplateSpec"}) {
            g[n] = models.attr(n);
        }
    }
    g["BaseTemplateBuilder"] =
        kit::import_attr("vorn_tools.code_interpreter.code_template.template_builder", "BaseTemplateBuilder");
    // This is the only detail this builder ever returns. It points callers at installing packages
    // inside a running session.
    g["_UNSUPPORTED_DETAIL"] = py::str(
        "Bedrock AgentCore has no template mechanism; install packages per session via "
        "BedrockAgentCoreSandbox.execute_command('pip install ...').");

    py::object base = g["BaseTemplateBuilder"];
    py::object spec_t = g["TemplateSpec"];
    py::object result_t = g["TemplateBuildResult"];
    kit::ClassBuilder b(g, "BedrockTemplateBuilder", py::make_tuple(base),
                        "Template builder for Bedrock AgentCore: reports UNSUPPORTED for every spec and never "
                        "raises. Install packages per session through the sandbox instead.");
    b.def<&provider>("provider", "(self) -> ?", "Always SandboxProvider.BEDROCK.", kit::Property,
                     {g["SandboxProvider"]});
    b.def<&supports_build>("supports_build", "(self) -> bool", "Always False: Bedrock has no templates.",
                           kit::Property);
    // The template_id argument is accepted for the base contract and then ignored.
    b.def<&is_usable>("is_usable", "(self, template_id: str) -> bool", "Always False; no provider is contacted.");
    b.def<&build>("build", "(self, spec: ?) -> ?", "The UNSUPPORTED result, whatever the spec.", kit::None,
                  {spec_t, result_t});
    // The class is built with BaseTemplateBuilder's own type as its metaclass, so it is created
    // the same way as its base.
    b.build(py::type::handle_of(base));
}
