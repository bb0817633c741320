// vorn_tools.code_interpreter.code_template.e2b_template_builder: builds E2B
// template aliases from a TemplateSpec through the E2B SDK's synchronous
// template API, and ensures the shared default alias on first use.
//
// Every SDK name (Template, default_build_logger, wait_for_port) is a module
// attribute read at call time, so hosts and tests can replace it.
#include "runtime/aio.hpp"
#include "runtime/kit.hpp"

namespace py = pybind11;
namespace kit = vt::kit;

namespace {

using kit::truthy;

py::object provider(py::dict g, py::object self) { return kit::global(g, "SandboxProvider").attr("E2B"); }

bool supports_build(py::dict g, py::object self) { return true; }

// Both helpers log through the redacting logger that is created when the module is imported.
// Values given to register_secret, such as the API key and revealed registry credentials, are
// meant to be masked in these messages.
void warn(py::dict g, py::object message) { kit::global(g, "logger").attr("warning")(message); }
void info(py::dict g, py::object message) { kit::global(g, "logger").attr("info")(message); }

// "<prefix>'<alias>': <error text>"
py::object failure_text(const char* prefix, py::handle alias, py::handle error) {
    // For the prefix "E2B template build failed for ", the alias "ci" and an error whose text is
    // "boom", the result is "E2B template build failed for 'ci': boom". The repr call supplies the
    // quotes around the alias.
    return py::str(prefix) + py::repr(alias) + py::str(": ") + py::str(error);
}

// The arguments are keyword-only, per the registered signature. The key is registered as a secret
// before it is stored. Nothing is contacted here, so a wrong key shows up only on the first SDK
// call.
void init(py::dict g, py::object self, py::object api_key, py::object domain) {
    kit::global(g, "register_secret")(api_key);
    self.attr("_api_key") = api_key;
    self.attr("_domain") = domain;
}

// Only options that were set are included, so an unset key or domain is left out of the SDK call
// rather than passed as None. For example, api_key "k" with no domain gives {"api_key": "k"}.
py::dict api_opts(py::dict g, py::object self) {
    py::dict opts;
    py::object key = self.attr("_api_key");
    if (!key.is_none()) opts["api_key"] = key;
    py::object domain = self.attr("_domain");
    if (!domain.is_none()) opts["domain"] = domain;
    return opts;
}

bool alias_exists(py::dict g, py::object self, py::object template_id) {
    py::object error;
    try {
        // The options come through self._api_opts rather than the C++ helper, so a subclass
        // override is honoured here too.
        py::dict opts = self.attr("_api_opts")();
        return truthy(kit::global(g, "Template").attr("exists")(template_id, **opts));
    } catch (py::error_already_set& e) {
        // Only Exception subclasses turn into False. KeyboardInterrupt, SystemExit and other
        // BaseException errors propagate.
        if (!e.matches(PyExc_Exception)) throw;
        error = e.value();
    }
    // The error value is kept, and the warning is issued after the catch block has ended, inside a
    // vt::aio::Handling scope for that error.
    vt::aio::Handling handling(error);
    warn(g, failure_text("E2B template exists check failed for ", template_id, error));
    return false;
}

bool is_usable(py::dict g, py::object self, py::object template_id) {
    // Two provider calls are made in order. An alias that does not exist is rejected without
    // asking for tags. An alias that exists but has an empty get_tags result is also unusable.
    if (!truthy(self.attr("_alias_exists")(template_id))) return false;
    py::object error;
    try {
        py::dict opts = self.attr("_api_opts")();
        return truthy(kit::global(g, "Template").attr("get_tags")(template_id, **opts));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        error = e.value();
    }
    vt::aio::Handling handling(error);
    warn(g, failure_text("E2B template tag check failed for ", template_id, error));
    return false;
}

// Sets a ValueError with the given message and throws it as a pybind error, so Python callers see
// a plain ValueError.
[[noreturn]] void raise_value_error(py::object message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

// Registers a revealed credential, so that a provider error quoting it is
// masked in every warning and result detail.
void mask_secret(py::dict g, py::handle value) { kit::global(g, "register_secret")(value); }

// The service-account key as the mapping the SDK serialises itself. The SDK
// reads a string as the path of a key file, and the error it raises for a
// path that does not exist would carry the key's content; so the content is
// parsed here, and a failure to parse names neither the content nor the
// parser's error (whose document is the key).
//
// The document is masked as given and as the SDK serialises it; its private
// key is masked on its own as well, raw and JSON-escaped, since an error may
// quote it either way.
py::object gcp_service_account(py::dict g, py::object auth) {
    // The content is registered as a secret before parsing, so it is covered even in the text of
    // errors raised later.
    py::object content = auth.attr("resolved_service_account_json")();
    mask_secret(g, content);
    py::object parsed;
    bool invalid = false;
    try {
        parsed = kit::global(g, "json").attr("loads")(content);
    } catch (py::error_already_set& e) {
        // json.JSONDecodeError is a ValueError subclass, so malformed JSON lands here. Any other
        // error propagates unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        invalid = true;
    }
    // Well-formed JSON that is not an object, such as "[1]" or "42", is rejected with the same
    // fixed message as malformed text.
    if (invalid || !PyDict_Check(parsed.ptr())) {
        py::object exc = py::handle(PyExc_ValueError)(kit::global(g, "_GCP_KEY_NOT_OBJECT"));
        // The new ValueError carries only the fixed message, with None given as its cause.
        vt::aio::raise_from(exc, py::none());
    }
    py::object dumps = kit::global(g, "json").attr("dumps");
    // The parsed document is serialised again with json.dumps. This masks the form the SDK would
    // send, whose spacing and escaping can differ from the input text.
    mask_secret(g, dumps(parsed));
    // dict.get yields None for a missing key. A private_key that is not a string gets no separate
    // masking.
    py::object key = parsed.attr("get")("private_key");
    if (PyUnicode_Check(key.ptr())) {
        mask_secret(g, key);
        py::object escaped = dumps(key);
        // dumps adds surrounding quotes and escapes, and the [1:-1] slice keeps only the escaped
        // body. For a key made of "a", a newline and "b", dumps returns six characters including
        // the quotes. The slice keeps four: a, backslash, n, b.
        mask_secret(g, escaped[py::slice(1, -1, 1)]);
    }
    return parsed;
}

// Dispatches on the auth type in a fixed order. Each branch starts from a fresh Template(). Every
// revealed secret is registered for masking before the SDK call that might echo it.
py::object from_registry(py::dict g, py::object self, py::object image, py::object auth) {
    py::object template_t = kit::global(g, "Template");
    auto is = [&](const char* name) {
        // PyObject_IsInstance returns -1 when the check itself raises. That error is rethrown
        // rather than read as a mismatch.
        int r = PyObject_IsInstance(auth.ptr(), kit::global(g, name).ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    if (auth.is_none()) return template_t().attr("from_image")(image);
    if (is("BasicAuth")) {
        py::dict kw;
        kw["username"] = auth.attr("username");
        kw["password"] = auth.attr("reveal_password")();
        mask_secret(g, kw["password"]);
        return template_t().attr("from_image")(image, **kw);
    }
    if (is("AwsAuth")) {
        py::dict kw;
        kw["access_key_id"] = auth.attr("access_key_id");
        kw["secret_access_key"] = auth.attr("reveal_secret_key")();
        mask_secret(g, kw["secret_access_key"]);
        // The region is passed as stored; unlike the secret key, it is not revealed.
        kw["region"] = auth.attr("region");
        return template_t().attr("from_aws_registry")(image, **kw);
    }
    if (is("GcpAuth")) {
        py::dict kw;
        kw["service_account_json"] = gcp_service_account(g, auth);
        // The parsed dict is handed over rather than text, so the SDK never treats it as a file
        // path.
        return template_t().attr("from_gcp_registry")(image, **kw);
    }
    // Anything else, such as a plain dict that was never validated into an auth model, gives
    // "Unsupported registry auth: dict".
    raise_value_error(py::str("Unsupported registry auth: ") +
                      py::str(py::type::handle_of(auth).attr("__name__")));
}

// Exactly one source is picked, in the order image, then dockerfile, then base_template. The test
// is truthiness, so an empty string counts as absent and falls through to the next source.
py::object create_template(py::dict g, py::object self, py::object spec) {
    py::object definition;
    bool image_source = false;
    py::object image = spec.attr("image");
    if (truthy(image)) {
        info(g, py::str("Creating E2B template from image registry: ") + image);
        definition = self.attr("_from_registry")(image, spec.attr("registry_auth"));
        // Marks the image path, which alone gets a default start command below.
        image_source = true;
    } else if (py::object dockerfile = spec.attr("dockerfile"); truthy(dockerfile)) {
        info(g, py::str("Creating E2B template from Dockerfile: ") + dockerfile);
        definition = kit::global(g, "Template")().attr("from_dockerfile")(dockerfile);
    } else if (py::object base = spec.attr("base_template"); truthy(base)) {
        info(g, py::str("Creating E2B template from base: ") + base);
        definition = kit::global(g, "Template")().attr("from_template")(base);
    } else {
        // Reached when none of the three sources is set or all are empty. The ValueError raised
        // here is turned into a FAILED result by build.
        raise_value_error(py::str("E2B build requires 'image' (or deprecated 'dockerfile'/'base_template')"));
    }

    py::object packages = spec.attr("packages");
    if (truthy(packages)) {
        py::object quote = kit::global(g, "shlex").attr("quote");
        py::list quoted;
        // Each package is shell-quoted. ["numpy", "pandas>=2"] becomes numpy 'pandas>=2', so the
        // command is pip install -q numpy 'pandas>=2' and the ">" is not read as a redirection.
        for (py::handle entry : packages) quoted.append(quote(entry));
        py::object joined = py::str(" ").attr("join")(quoted);
        info(g, py::str("Baking packages into template: ") + joined);
        // The value returned by run_cmd becomes the definition, so the later steps chain onto it.
        definition = definition.attr("run_cmd")(py::str("pip install -q ") + joined);
    }

    py::object start_cmd = spec.attr("start_cmd");
    // A start command is set when the spec names one or when the source is an image. Dockerfile
    // and base_template sources without start_cmd get no set_start_cmd call, so a ready_cmd given
    // alone is not used.
    if (truthy(start_cmd) || image_source) {
        py::object start = truthy(start_cmd) ? start_cmd : kit::global(g, "_DEFAULT_CI_START_CMD");
        py::object ready_cmd = spec.attr("ready_cmd");
        py::object ready = truthy(ready_cmd) ? ready_cmd
                                             : kit::global(g, "wait_for_port")(kit::global(g, "_DEFAULT_CI_PORT"));
        info(g, py::str("Setting E2B start command: ") + start);
        definition = definition.attr("set_start_cmd")(start, ready);
    }
    return definition;
}

// template_ref is passed as None explicitly. The detail is masked by TemplateBuildResult's
// validator when the result is made.
py::object failed(py::dict g, py::object self, py::object detail) {
    py::dict kw;
    kw["status"] = kit::global(g, "TemplateBuildStatus").attr("FAILED");
    kw["template_ref"] = py::none();
    kw["detail"] = detail;
    return kit::global(g, "TemplateBuildResult")(**kw);
}

py::object build(py::dict g, py::object self, py::object spec) {
    py::object template_id = spec.attr("template_id");
    {
        py::dict attrs;
        // The attribute is set before any SDK work, so the template id is recorded even when
        // creation fails.
        attrs[kit::global(g, "SpanAttr").attr("TEMPLATE_ID")] = template_id;
        kit::global(g, "set_current_span_attributes")(**attrs);
    }

    py::object definition;
    py::object error;
    // Errors from assembling the definition, including the missing-source ValueError, become a
    // FAILED result with a "template creation failed: " detail instead of being raised.
    try {
        definition = self.attr("_create_template")(spec);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        error = e.value();
    }
    if (error) {
        vt::aio::Handling handling(error);
        warn(g, failure_text("E2B template creation failed for ", template_id, error));
        return self.attr("_failed")(py::str("template creation failed: ") + py::str(error));
    }

    try {
        py::object build_fn = kit::global(g, "Template").attr("build");
        py::dict kw;
        kw["alias"] = spec.attr("template_id");
        py::object cpu = spec.attr("cpu_count");
        // None falls back to the sandbox defaults. TemplateSpec validation already rejects values
        // below 1 CPU or 128 MB.
        kw["cpu_count"] = cpu.is_none() ? kit::global(g, "DEFAULT_SANDBOX_CPU_COUNT") : cpu;
        py::object memory = spec.attr("memory_mb");
        kw["memory_mb"] = memory.is_none() ? kit::global(g, "DEFAULT_SANDBOX_MEMORY_MB") : memory;
        // A fresh build-log callback is created for each build.
        kw["on_build_logs"] = kit::global(g, "default_build_logger")();
        py::dict opts = self.attr("_api_opts")();
        // The API key and domain, when set, are merged into the same keyword arguments.
        for (auto item : opts) kw[item.first] = item.second;
        // The returned value is not used. Success means only that build returned without raising.
        build_fn(definition, **kw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        error = e.value();
    }
    if (error) {
        vt::aio::Handling handling(error);
        warn(g, failure_text("E2B template build failed for ", template_id, error));
        // The error appears twice, in the logged warning and in the result detail, and both go
        // through the masking paths.
        return self.attr("_failed")(py::str("build failed: ") + py::str(error));
    }

    info(g, py::str("E2B template built: ") + py::str(template_id));
    py::dict kw;
    kw["status"] = kit::global(g, "TemplateBuildStatus").attr("SUCCESS");
    // The reference comes from the inherited _make_ref, given the alias exactly as the spec holds
    // it.
    kw["template_ref"] = self.attr("_make_ref")(template_id);
    return kit::global(g, "TemplateBuildResult")(**kw);
}

py::object ensure_default(py::dict g, py::object self) {
    // The alias and image come from shared constants, so every E2BTemplateBuilder ensures the same
    // alias.
    py::object alias = kit::global(g, "E2BConfig").attr("DEFAULT_TEMPLATE_ALIAS");
    py::dict fields;
    fields["template_id"] = alias;
    fields["image"] = kit::global(g, "DEFAULT_SANDBOX_IMAGE");
    py::object spec = kit::global(g, "TemplateSpec")(**fields);
    // Delegates to the inherited ensure. This method only turns that result into an alias or None.
    py::object result = self.attr("ensure")(spec);

    py::object status_t = kit::global(g, "TemplateBuildStatus");
    py::object status = result.attr("status");
    bool usable = kit::compare(status, status_t.attr("SUCCESS"), Py_EQ) ||
                  kit::compare(status, status_t.attr("SKIPPED"), Py_EQ);
    py::object ref = result.attr("template_ref");
    if (usable && !ref.is_none()) return ref.attr("value");

    // For a FAILED result with detail "build failed: boom", the warning ends "(failed: build
    // failed: boom); falling back to E2B's default template". It uses the enum's string value.
    warn(g, py::str("Could not ensure default E2B template ") + py::repr(alias) + py::str(" (") +
                py::str(status.attr("value")) + py::str(": ") + py::str(result.attr("detail")) +
                py::str("); falling back to E2B's default template"));
    return py::none();
}

}  // namespace

VT_MODULE("vorn_tools.code_interpreter.code_template.e2b_template_builder", false) {
    g["__doc__"] = "Template builder for E2B: builds reusable template aliases through the E2B SDK.";

    // The E2B SDK is optional for the package as a whole, required here.
    try {
        // Any Python error raised while importing the SDK or reading these names goes to
        // raise_missing_dependency, along with the install hint.
        py::module_ e2b = py::module_::import("e2b");
        g["Template"] = e2b.attr("Template");
        g["default_build_logger"] = e2b.attr("default_build_logger");
        g["wait_for_port"] = e2b.attr("wait_for_port");
        g["TemplateBuilder"] = kit::import_attr("e2b.template.main", "TemplateBuilder");
    } catch (py::error_already_set& e) {
        kit::raise_missing_dependency(
            e,
            "The 'e2b' package is required for E2BTemplateBuilder. Install it with: "
            "pip install 'vorn-tools[e2b]'");
    }

    // These are bound as module globals so the functions above find them by name at call time.
    g["json"] = py::module_::import("json");
    g["shlex"] = py::module_::import("shlex");
    {
        py::module_ models = py::module_::import("vorn_tools.code_interpreter.code_template.models");
        for (const char* n : {"AwsAuth", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider",
                              "TemplateBuildResult", "TemplateBuildStatus", "TemplateSpec"}) {
            g[n] = models.attr(n);
        }
        g["BaseTemplateBuilder"] =
            kit::import_attr("vorn_tools.code_interpreter.code_template.template_builder", "BaseTemplateBuilder");
        py::module_ constants = py::module_::import("vorn_tools.code_interpreter.code_sandbox.constants");
        for (const char* n : {"DEFAULT_SANDBOX_CPU_COUNT", "DEFAULT_SANDBOX_IMAGE", "DEFAULT_SANDBOX_MEMORY_MB",
                              "E2BConfig"}) {
            g[n] = constants.attr(n);
        }
        py::module_ observability = py::module_::import("vorn_tools.code_interpreter.observability");
        for (const char* n : {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"}) {
            g[n] = observability.attr(n);
        }
        py::module_ redaction = py::module_::import("vorn_tools.code_interpreter.redaction");
        g["get_redacting_logger"] = redaction.attr("get_redacting_logger");
        g["register_secret"] = redaction.attr("register_secret");
    }
    // The logger is created after the redaction import and named after this module. Every warn and
    // info call above goes through it.
    g["logger"] = g["get_redacting_logger"](g["__name__"]);

    // These defaults apply only to image-sourced templates that give no start_cmd. The port is
    // used only when there is also no ready_cmd.
    g["_DEFAULT_CI_START_CMD"] = py::str("sudo /root/.jupyter/start-up.sh");
    g["_DEFAULT_CI_PORT"] = py::int_(49999);
    g["_GCP_KEY_NOT_OBJECT"] = py::str(
        "GCP service account JSON must be a JSON object (the key file's content, or the path of a readable "
        "key file)");

    py::object base = g["BaseTemplateBuilder"];
    py::object spec_t = g["TemplateSpec"];
    py::object result_t = g["TemplateBuildResult"];
    py::object none = py::none();
    py::object str_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object dict_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
    // Built with the | operator, this gives the str | None type used for the key, the domain and
    // ensure_default's return.
    py::object opt_str = str_t | none;

    kit::ClassBuilder b(g, "E2BTemplateBuilder", py::make_tuple(base),
                        "Template builder for E2B: a template is a server-side alias, usable once it has a tagged "
                        "build. Every operation blocks the calling thread; a build can take minutes.");
    b.def<&init>("__init__", "(self, *, api_key: ? = None, domain: ? = None)",
                 "Keep the API key (registered as a secret, so logs and details mask it) and the domain override; "
                 "no connection is opened.",
                 kit::None, {opt_str, opt_str});
    b.def<&provider>("provider", "(self) -> ?", "Always SandboxProvider.E2B.", kit::Property, {g["SandboxProvider"]});
    b.def<&supports_build>("supports_build", "(self) -> bool", "Always True: E2B builds reusable aliases.",
                           kit::Property);
    b.def<&is_usable>("is_usable", "(self, template_id: str) -> bool",
                      "Whether the alias exists and has at least one tagged build; False on any provider error.");
    b.def<&alias_exists>("_alias_exists", "(self, template_id: str) -> bool",
                         "Whether the alias exists on E2B; False on any error.");

    py::dict backend_attr;
    backend_attr[g["SpanAttr"].attr("BACKEND")] = py::str("e2b");
    // traced is called with the span name and a backend attribute of "e2b", and the decorator it
    // returns wraps build. Inside, build adds the template id through set_current_span_attributes.
    py::object traced_build = g["traced"](g["SpanName"].attr("TEMPLATE_BUILD"), **backend_attr);
    kit::FunctionInfo build_info{"build", b.qualname() + ".build", g["__name__"],
                                 "Build the alias `spec.template_id` on E2B and wait for the build to finish; "
                                 "SUCCESS with the reference, or FAILED with a detail (never raised)."};
    // Added through b.add rather than b.def because the native function must be wrapped by traced
    // before it becomes the method.
    b.add("build",
          traced_build(kit::function<&build>(g, build_info, kit::Signature::parse("(self, spec: ?) -> ?",
                                                                                 {spec_t, result_t}))),
          kit::None);
    b.def<&ensure_default>("ensure_default", "(self) -> ?",
                           "Ensure the shared default alias, built from the default image on first use; the alias, "
                           "or None to fall back to E2B's own default template.",
                           kit::None, {opt_str});
    b.def<&create_template>("_create_template", "(self, spec: ?)",
                            "The template definition for `spec`: source, baked packages, start command.", kit::None,
                            {spec_t});
    b.def<&from_registry>("_from_registry", "(self, image: str, auth: ?)",
                          "A definition seeded from a registry image, with the credentials revealed only as "
                          "arguments of the SDK call.",
                          kit::None, {py::object(g["RegistryAuth"]) | none});
    b.def<&api_opts>("_api_opts", "(self) -> ?", "Keyword options for the SDK's class-level calls.", kit::None,
                     {dict_t});
    b.def<&failed>("_failed", "(self, detail: str) -> ?", "A FAILED result with the (masked) detail.", kit::None,
                   {result_t});
    // Built with BaseTemplateBuilder's own type as metaclass.
    b.build(py::type::handle_of(base));
}
