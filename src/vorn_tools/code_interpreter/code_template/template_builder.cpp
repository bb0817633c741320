// vorn_tools.code_interpreter.code_template.template_builder: the contract
// every provider's template builder fills, and the ensure-or-build flow that
// reports every outcome as a result instead of raising.
#include "runtime/aio.hpp"
#include "runtime/kit.hpp"

namespace py = pybind11;
namespace kit = vt::kit;

namespace {

using kit::truthy;

// Each of the four abstract members only raises through the kit helper. ensure reaches provider,
// is_usable and build through `self`, so a subclass must override them before ensure can produce a
// result.
py::object abstract_provider(py::dict g, py::object self) { kit::raise_not_implemented(); }
py::object abstract_supports_build(py::dict g, py::object self) { kit::raise_not_implemented(); }
py::object abstract_is_usable(py::dict g, py::object self, py::object template_id) { kit::raise_not_implemented(); }
py::object abstract_build(py::dict g, py::object self, py::object spec) { kit::raise_not_implemented(); }

// The handle itself serves as the provider-native reference. Any truthy return from is_usable
// counts as usable, not just True, and anything falsy gives None.
py::object resolve_ref(py::dict g, py::object self, py::object template_id) {
    if (truthy(self.attr("is_usable")(template_id))) return template_id;
    return py::none();
}

// TemplateRef is looked up in the module globals on each call and built from keywords. `provider`
// comes from the subclass's provider property.
py::object make_ref(py::dict g, py::object self, py::object value) {
    py::dict kw;
    kw["provider"] = self.attr("provider");
    kw["value"] = value;
    return kit::global(g, "TemplateRef")(**kw);
}

// The reference goes through self._make_ref rather than make_ref directly, so a subclass that
// overrides _make_ref also shapes the SKIPPED result.
py::object skipped(py::dict g, py::object self, py::object value, py::object detail) {
    py::dict kw;
    kw["status"] = kit::global(g, "TemplateBuildStatus").attr("SKIPPED");
    kw["template_ref"] = self.attr("_make_ref")(value);
    kw["detail"] = detail;
    return kit::global(g, "TemplateBuildResult")(**kw);
}

// Steps 1 to 4 of ensure: skip when usable, else build, and after a failed
// build look once more, since a concurrent builder may have won the race.
py::object ensure_steps(py::dict g, py::object self, py::object spec) {
    // A truthy force_rebuild skips this check and always calls build.
    if (!truthy(spec.attr("force_rebuild"))) {
        py::object ref = self.attr("_resolve_ref")(spec.attr("template_id"));
        if (!ref.is_none()) return self.attr("_skipped")(ref, py::str("already usable"));
    }
    // Whatever build returns is passed through as is, unless the FAILED recheck below swaps it for
    // a SKIPPED result.
    py::object result = self.attr("build")(spec);
    py::object failed = kit::global(g, "TemplateBuildStatus").attr("FAILED");
    // The status is matched by identity with the FAILED member. The recheck is also skipped under
    // force_rebuild, so a forced rebuild that fails stays FAILED even when an older template is
    // still usable.
    if (py::object(result.attr("status")).is(failed) && !truthy(spec.attr("force_rebuild"))) {
        py::object ref = self.attr("_resolve_ref")(spec.attr("template_id"));
        if (!ref.is_none()) return self.attr("_skipped")(ref, py::str("usable after failed build (concurrent build?)"));
    }
    return result;
}

// Only errors of the Exception family are turned into a result. Other BaseException kinds, such as
// KeyboardInterrupt or SystemExit, leave ensure unchanged.
py::object ensure(py::dict g, py::object self, py::object spec) {
    py::object error;
    try {
        return ensure_steps(g, self, spec);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The error is kept and handled after the catch block ends, so the logging and result
        // building below run outside the C++ handler.
        error = e.value();
    }
    // An error of the ordinary family: one warning, then a FAILED result with
    // the failing stage. Anything raised from here on reaches the caller, with
    // the caught error as its context.
    vt::aio::Handling handling(error);
    py::object stage;
    // PyObject_IsInstance returns -1 on failure, and that failure is raised instead of being
    // treated as "not a stage error".
    int is_stage_error = PyObject_IsInstance(error.ptr(), kit::global(g, "CodeInterpreterError").ptr());
    if (is_stage_error < 0) throw py::error_already_set();
    // A CodeInterpreterError keeps its own stage: a SandboxStartError raised with stage CREATE
    // reports CREATE. Any other error, such as a ValueError, is reported as TEMPLATE_BUILD.
    stage = is_stage_error ? error.attr("stage") : kit::global(g, "Stage").attr("TEMPLATE_BUILD");

    // str(error) is computed once and used both in the log line and as the result's detail.
    py::str text(error);
    // The handle is shown through repr, so a template_id of py311 appears quoted as 'py311' in the
    // message.
    py::str message = py::str(py::str("ensure failed for template ") + py::repr(spec.attr("template_id")) +
                              py::str(": ") + text);
    py::dict extra;
    extra["error_code"] = stage;
    py::dict kw;
    kw["exc_info"] = py::bool_(true);  // the error being handled, with its traceback
    kw["extra"] = extra;
    kit::global(g, "logger").attr("warning")(message, **kw);

    py::dict fields;
    fields["status"] = kit::global(g, "TemplateBuildStatus").attr("FAILED");
    // A FAILED result carries no reference and an empty logs string; the detail holds the error
    // text.
    fields["template_ref"] = py::none();
    fields["detail"] = text;
    fields["stage"] = stage;
    fields["logs"] = py::str("");
    return kit::global(g, "TemplateBuildResult")(**fields);
}

}  // namespace

// Models, errors and the logger are placed in the globals before the class is built, because the
// signatures below take their annotation types from those entries.
VT_MODULE("vorn_tools.code_interpreter.code_template.template_builder", false) {
    g["__doc__"] = "Contract of sandbox template builders and the ensure-or-build flow.";
    g["ABC"] = kit::import_attr("abc", "ABC");
    {
        py::module_ models = py::module_::import("vorn_tools.code_interpreter.code_template.models");
        for (const char* n : {"SandboxProvider", "TemplateBuildResult", "TemplateBuildStatus", "TemplateRef",
                              "TemplateSpec"}) {
            g[n] = models.attr(n);
        }
    }
    {
        py::module_ errors = py::module_::import("vorn_tools.code_interpreter.errors");
        g["CodeInterpreterError"] = errors.attr("CodeInterpreterError");
        g["Stage"] = errors.attr("Stage");
    }
    py::object get_logger = kit::import_attr("vorn_tools.code_interpreter.redaction", "get_redacting_logger");
    g["get_redacting_logger"] = get_logger;
    g["logger"] = get_logger(g["__name__"]);

    // The type objects fill the `?` placeholders of the signatures below, in order. `str_t | none`
    // yields the annotation str | None.
    py::object bool_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
    py::object none = py::none();
    py::object provider_t = g["SandboxProvider"];
    py::object spec_t = g["TemplateSpec"];
    py::object result_t = g["TemplateBuildResult"];
    py::object ref_t = g["TemplateRef"];
    py::object str_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));

    kit::ClassBuilder b(g, "BaseTemplateBuilder", py::make_tuple(g["ABC"]),
                        "Build-time companion of a sandbox backend: prepares a reusable provider-side template "
                        "(an E2B alias, an OpenSandbox snapshot name) from a TemplateSpec.");
    b.def<&abstract_provider>("provider", "(self) -> ?", "The sandbox backend this builder targets.",
                              kit::Abstract | kit::Property, {provider_t});
    b.def<&abstract_supports_build>("supports_build", "(self) -> bool",
                                    "Whether `build` produces a reusable reference for this provider.",
                                    kit::Abstract | kit::Property);
    b.def<&abstract_is_usable>("is_usable", "(self, template_id: str) -> bool",
                               "Whether a usable template resolves for the handle.", kit::Abstract);
    b.def<&abstract_build>("build", "(self, spec: ?) -> ?",
                           "Produce or refresh the template that `spec` describes.", kit::Abstract,
                           {spec_t, result_t});
    b.def<&ensure>("ensure", "(self, spec: ?) -> ?",
                   "Make the template exist, idempotently; every outcome is a result, no ordinary error is raised.",
                   kit::None, {spec_t, result_t});
    b.def<&resolve_ref>("_resolve_ref", "(self, template_id: str) -> ?",
                        "The provider-native reference for the handle when it is usable, else None.", kit::None,
                        {str_t | none});
    b.def<&make_ref>("_make_ref", "(self, value: str) -> ?",
                     "Wrap a provider-native reference into a self-describing reference.", kit::None, {ref_t});
    b.def<&skipped>("_skipped", "(self, value: str, detail: str) -> ?",
                    "The SKIPPED result for an already usable template.", kit::None, {result_t});
    // The class is built with the type of ABC, which is ABCMeta, as its metaclass.
    b.build(py::type::handle_of(g["ABC"]));
}
