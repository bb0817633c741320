// vorn_tools.code_interpreter.code_template.models: what to build (the
// template specification and its registry credentials), how a build ended,
// and the provider-tagged reference a build or an ensure yields.
#include "runtime/kit.hpp"

namespace py = pybind11;
namespace kit = vt::kit;

namespace {

using kit::truthy;

// Borrows the static type object, so the returned object takes a new reference and never owns or
// frees the type.
py::object builtin_type(PyTypeObject* t) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t)); }

// ------------------------------------------------------------ credentials

py::object reveal_password(py::dict g, py::object self) {
    // get_secret_value is pydantic's SecretStr accessor; everywhere else the value prints masked.
    return self.attr("password").attr("get_secret_value")();
}

py::object reveal_secret_key(py::dict g, py::object self) {
    return self.attr("secret_access_key").attr("get_secret_value")();
}

// The service-account JSON, whether the field holds the content itself or the
// path of a file holding it. Operating-system errors while testing or reading
// the path leave the text as it is; a file that is not UTF-8 is an error.
py::object resolved_service_account_json(py::dict g, py::object self) {
    // The plain field text is tested as a path first. JSON content is not an existing file, so it
    // comes back unchanged.
    py::object text = self.attr("service_account_json").attr("get_secret_value")();
    py::object content;
    try {
        py::object is_file = kit::global(g, "os").attr("path").attr("isfile")(text);
        if (!truthy(is_file)) return text;
        content = kit::global(g, "Path")(text).attr("read_bytes")();
    } catch (py::error_already_set& e) {
        // A key file that exists but cannot be read falls back to the path text itself. That text
        // then fails JSON parsing in the E2B builder.
        if (!e.matches(PyExc_OSError)) throw;
        return text;
    }
    // Decoding sits outside the try, so a UnicodeDecodeError is not caught the way an OSError
    // would be.
    return content.attr("decode")("utf-8");
}

// ------------------------------------------------------------ template specification

// Runs once every field was accepted: credentials only make sense for an image pull.
py::object registry_auth_requires_image(py::dict g, py::object self) {
    // Both halves must hold for the error. A spec with registry_auth and only a dockerfile or
    // base_template, but no image, is rejected. Inside a pydantic validator, this ValueError
    // reaches the caller as a ValidationError.
    if (!self.attr("registry_auth").is_none() && self.attr("image").is_none()) {
        PyErr_SetObject(PyExc_ValueError, kit::global(g, "_REGISTRY_AUTH_REQUIRES_IMAGE").ptr());
        throw py::error_already_set();
    }
    // An after-mode model validator must return the instance.
    return self;
}

// A deprecated source was given: one DeprecationWarning, attributed to the
// code that constructed the TemplateSpec.
void warn_deprecated(py::dict g, const char* message_name) {
    py::dict kw;
    kw["stacklevel"] = py::int_(2);
    kit::global(g, "warnings").attr("warn")(kit::global(g, message_name), py::handle(PyExc_DeprecationWarning), **kw);
}

// Field validators of the two deprecated sources; None (left out) passes silently.
py::object base_template_given(py::dict g, py::object cls, py::object value) {
    // The check is on None, not truthiness, so an empty string still warns, while an explicit None
    // is as silent as an omitted field.
    if (!value.is_none()) warn_deprecated(g, "_BASE_TEMPLATE_DEPRECATION");
    return value;
}

py::object dockerfile_given(py::dict g, py::object cls, py::object value) {
    if (!value.is_none()) warn_deprecated(g, "_DOCKERFILE_DEPRECATION");
    return value;
}

// ------------------------------------------------------------ build result

py::object mask_detail(py::dict g, py::object cls, py::object detail) { return kit::global(g, "redact")(detail); }

}  // namespace

VT_MODULE("vorn_tools.code_interpreter.code_template.models", false) {
    g["__doc__"] = "Data models for sandbox template building.";
    // These are bound as module globals so the native validators and methods find them by name at
    // call time.
    g["os"] = py::module_::import("os");
    g["warnings"] = py::module_::import("warnings");
    g["Path"] = kit::import_attr("pathlib", "Path");
    g["Enum"] = kit::import_attr("enum", "Enum");
    py::module_ typing = py::module_::import("typing");
    g["Annotated"] = typing.attr("Annotated");
    g["Literal"] = typing.attr("Literal");
    g["Union"] = typing.attr("Union");
    py::module_ pydantic = py::module_::import("pydantic");
    for (const char* n : {"BaseModel", "Field", "SecretStr", "field_validator", "model_validator"}) g[n] = pydantic.attr(n);
    g["Stage"] = kit::import_attr("vorn_tools.code_interpreter.errors", "Stage");
    g["redact"] = kit::import_attr("vorn_tools.code_interpreter.redaction", "redact");

    g["_REGISTRY_AUTH_REQUIRES_IMAGE"] = py::str("registry_auth requires 'image' (the registry reference it authenticates)");
    g["_BASE_TEMPLATE_DEPRECATION"] = py::str("base_template is deprecated; use 'image' (an image registry reference) instead.");
    g["_DOCKERFILE_DEPRECATION"] = py::str("dockerfile is deprecated; use 'image' (an image registry reference) instead.");

    py::object str_t = builtin_type(&PyUnicode_Type);
    py::object int_t = builtin_type(&PyLong_Type);
    py::object bool_t = builtin_type(&PyBool_Type);
    py::object list_t = builtin_type(&PyList_Type);
    py::object none = py::none();
    py::object base_model = g["BaseModel"];
    py::object model_meta = py::type::handle_of(base_model).cast<py::object>();
    py::object secret_t = g["SecretStr"];
    py::object Field = g["Field"];
    py::object Annotated = g["Annotated"];
    py::object Literal = g["Literal"];
    std::string module = py::str(g["__name__"]);

    // A templated lambda: each call names the native function as its template argument. It returns
    // a Python function with that name, qualified name and parsed signature, ready for the
    // pydantic decorators below.
    auto native = [&]<auto F>(const char* name, const char* qualname, std::string_view sig) {
        kit::FunctionInfo info{name, qualname, g["__name__"]};
        return kit::function<F>(g, info, kit::Signature::parse(sig));
    };

    // Members carry lowercase string values. The E2B builder prints status.value, for example
    // "failed", in its fallback warning.
    py::object status_t = kit::make_enum(g, "TemplateBuildStatus", "Enum",
                                         {
                                             {"SUCCESS", py::str("success")},
                                             {"SKIPPED", py::str("skipped")},
                                             {"UNSUPPORTED", py::str("unsupported")},
                                             {"FAILED", py::str("failed")},
                                         },
                                         "Outcome of a template build or ensure.");

    py::object provider_t;
    {
        // Members are strings themselves (bases str and Enum), so a reference's
        // provider crosses service boundaries as its plain value.
        py::list items;
        items.append(py::make_tuple("E2B", "e2b"));
        items.append(py::make_tuple("OPENSANDBOX", "opensandbox"));
        items.append(py::make_tuple("BEDROCK", "bedrock"));
        py::dict kw;
        kw["module"] = g["__name__"];
        kw["qualname"] = py::str("SandboxProvider");
        kw["type"] = str_t;
        // Uses the functional Enum API with type=str, plus module and qualname so members pickle
        // by name. As a result, SandboxProvider.E2B == "e2b" holds.
        provider_t = g["Enum"]("SandboxProvider", items, **kw);
        provider_t.attr("__doc__") = py::str("Sandbox backend that produced (or would produce) a template reference.");
        g["SandboxProvider"] = provider_t;
    }

    // Records that can hold secrets keep their input out of the text of a
    // validation error: pydantic prints the rejected input, mappings included,
    // which would show a password given as plain text.
    auto hide_input = [&](kit::ClassBuilder& b) {
        // Sets pydantic's hide_input_in_errors option in the class namespace before build, so the
        // model metaclass reads it.
        py::dict config;
        config["hide_input_in_errors"] = py::bool_(true);
        b.ns()["model_config"] = config;
    };

    // Returns an annotation dict whose "type" field is a single-value Literal, used as the
    // discriminator of the RegistryAuth union.
    auto tag = [&](const char* value) {
        py::dict ann;
        ann["type"] = Literal[py::str(value)];
        return ann;
    };

    py::object basic_t;
    {
        kit::ClassBuilder b(g, "BasicAuth", py::make_tuple(base_model),
                            "User name and password for a registry with basic authentication (Docker Hub, GHCR, "
                            "Harbor and the like).");
        hide_input(b);
        py::dict ann = tag("basic");
        ann["username"] = str_t;
        // As a SecretStr, the password stays out of repr and str; only reveal_password returns it.
        ann["password"] = secret_t;
        b.ns()["__annotations__"] = ann;
        // The default equals the Literal value, so BasicAuth(username=..., password=...) validates
        // without a type argument.
        b.ns()["type"] = py::str("basic");
        b.def<&reveal_password>("reveal_password", "(self) -> str",
                                "The password in plain text; only for handing it to a provider's SDK.",
                                kit::AfterCreation);
        // Built with pydantic's model metaclass, so the annotations become validated fields.
        basic_t = b.build(model_meta);
    }
    py::object aws_t;
    {
        kit::ClassBuilder b(g, "AwsAuth", py::make_tuple(base_model),
                            "IAM credentials for pulling from an AWS ECR registry.");
        hide_input(b);
        py::dict ann = tag("aws");
        ann["access_key_id"] = str_t;
        ann["secret_access_key"] = secret_t;
        ann["region"] = str_t;
        b.ns()["__annotations__"] = ann;
        b.ns()["type"] = py::str("aws");
        b.def<&reveal_secret_key>("reveal_secret_key", "(self) -> str",
                                  "The secret access key in plain text; only for handing it to a provider's SDK.",
                                  kit::AfterCreation);
        aws_t = b.build(model_meta);
    }
    py::object gcp_t;
    {
        kit::ClassBuilder b(g, "GcpAuth", py::make_tuple(base_model),
                            "A service account for pulling from a GCP Artifact or Container Registry, given as the "
                            "JSON content or as the path of the JSON file.");
        hide_input(b);
        py::dict ann = tag("gcp");
        // Also a SecretStr, since the field may hold the full key content rather than a path.
        ann["service_account_json"] = secret_t;
        b.ns()["__annotations__"] = ann;
        b.ns()["type"] = py::str("gcp");
        b.def<&resolved_service_account_json>(
            "resolved_service_account_json", "(self) -> str",
            "The service-account JSON content: the named file's content when the field holds the path of a "
            "file, else the field's text.",
            kit::AfterCreation);
        gcp_t = b.build(model_meta);
    }

    py::object registry_auth_t;
    {
        py::dict kw;
        kw["discriminator"] = py::str("type");
        // The union is annotated with Field(discriminator="type"). Input with type "aws" is
        // validated only as AwsAuth, and a missing or unknown type fails without trying the other
        // classes.
        py::object union_t = g["Union"][py::make_tuple(basic_t, aws_t, gcp_t)];
        registry_auth_t = Annotated[py::make_tuple(union_t, Field(**kw))];
        g["RegistryAuth"] = registry_auth_t;
    }

    {
        kit::ClassBuilder b(g, "TemplateSpec", py::make_tuple(base_model),
                            "Provider-neutral inputs for building a sandbox template.");
        hide_input(b);
        auto deprecated_field = [&](const char* message_name) {
            py::dict extra;
            extra["deprecated"] = py::bool_(true);
            py::dict kw;
            kw["default"] = none;
            kw["description"] = g[message_name];
            kw["json_schema_extra"] = extra;
            return Field(**kw);
        };
        auto at_least = [&](int minimum) {
            py::dict kw;
            kw["default"] = none;
            kw["ge"] = py::int_(minimum);
            return Field(**kw);
        };
        py::dict ann;
        ann["template_id"] = str_t;
        ann["image"] = str_t | none;
        ann["registry_auth"] = registry_auth_t | none;
        // list[str] as a generic alias, wrapped in py::object so that | can make it optional.
        ann["packages"] = py::object(list_t[str_t]) | none;
        ann["start_cmd"] = str_t | none;
        ann["ready_cmd"] = str_t | none;
        ann["cpu_count"] = int_t | none;
        ann["memory_mb"] = int_t | none;
        ann["base_template"] = str_t | none;
        ann["dockerfile"] = str_t | none;
        ann["force_rebuild"] = bool_t;
        py::dict& ns = b.ns();
        ns["__annotations__"] = ann;
        // Only template_id has no default and is therefore required. The optional fields default
        // to None and force_rebuild defaults to False.
        for (const char* n : {"image", "registry_auth", "packages", "start_cmd", "ready_cmd"}) ns[n] = none;
        // These fields are optional, but when given they must be at least 1 CPU and 128 MB. A
        // cpu_count of 0 or a memory_mb of 64 is rejected.
        ns["cpu_count"] = at_least(1);
        ns["memory_mb"] = at_least(128);
        // The deprecation message doubles as the field description, and the JSON schema marks the
        // field deprecated. The default is None.
        ns["base_template"] = deprecated_field("_BASE_TEMPLATE_DEPRECATION");
        ns["dockerfile"] = deprecated_field("_DOCKERFILE_DEPRECATION");
        ns["force_rebuild"] = py::bool_(false);
        py::dict mode;
        // After mode runs once every field has been validated, on the built instance, hence the
        // self signature.
        mode["mode"] = py::str("after");
        py::object check = native.template operator()<&registry_auth_requires_image>(
            "_registry_auth_requires_image", "TemplateSpec._registry_auth_requires_image", "(self)");
        ns["_registry_auth_requires_image"] = g["model_validator"](**mode)(check);
        // Field validators run only on values actually given, so an omitted deprecated field never
        // warns.
        ns["_base_template_given"] = g["field_validator"]("base_template")(native.template operator()<&base_template_given>(
            "_base_template_given", "TemplateSpec._base_template_given", "(cls, value)"));
        ns["_dockerfile_given"] = g["field_validator"]("dockerfile")(native.template operator()<&dockerfile_given>(
            "_dockerfile_given", "TemplateSpec._dockerfile_given", "(cls, value)"));
        b.build(model_meta);
    }

    py::object ref_t;
    {
        kit::ClassBuilder b(g, "TemplateRef", py::make_tuple(base_model),
                            "Self-describing reference to a built template: the provider that made it and the "
                            "provider-native reference (an E2B alias or an OpenSandbox snapshot name).");
        py::dict ann;
        // Neither field has a default, so both are required. A provider given as "e2b" is coerced
        // to SandboxProvider.E2B.
        ann["provider"] = provider_t;
        ann["value"] = str_t;
        b.ns()["__annotations__"] = ann;
        ref_t = b.build(model_meta);
    }

    {
        kit::ClassBuilder b(g, "TemplateBuildResult", py::make_tuple(base_model),
                            "Provider-neutral result of a template build or ensure; secrets in `detail` are masked "
                            "when the result is made.");
        hide_input(b);
        py::dict ann;
        // Only status is required. A result made from a status alone has no reference, an empty
        // detail and logs, and no stage.
        ann["status"] = status_t;
        ann["template_ref"] = ref_t | none;
        ann["detail"] = str_t;
        ann["stage"] = py::object(g["Stage"]) | none;
        ann["logs"] = str_t;
        py::dict& ns = b.ns();
        ns["__annotations__"] = ann;
        ns["template_ref"] = none;
        // Defaults are not validated, so an omitted detail skips _mask_detail and stays the empty
        // string.
        ns["detail"] = py::str("");
        ns["stage"] = none;
        ns["logs"] = py::str("");
        // A class-level field validator: runs at construction once `detail` was accepted as text.
        ns["_mask_detail"] = g["field_validator"]("detail")(native.template operator()<&mask_detail>(
            "_mask_detail", "TemplateBuildResult._mask_detail", "(cls, detail: str) -> str"));
        b.build(model_meta);
    }
}
