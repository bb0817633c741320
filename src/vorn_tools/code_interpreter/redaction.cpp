// vorn_tools.code_interpreter.redaction: the process-wide secret registry,
// two-stage masking of texts, masked renderings of exceptions, and loggers
// whose records are masked before any handler sees them.
#include "runtime/kit.hpp"

namespace py = pybind11;
namespace kit = vt::kit;

namespace {

// Names starting with an underscore are read as module globals made by own_rule below; every other
// name is read as an attribute of BuiltInMaskingRule. This order is the order in which the rules
// are prepared and handed to mask_text.
const char* const kBuiltInRules[] = {
    "PRIVATE_KEY_BLOCK", "AUTHORIZATION_HEADER", "BEARER_TOKEN",   "BASIC_CREDENTIALS", "CONN_STRING_CREDS",
    "_URL_CREDENTIALS",  "AWS_SIGV4_QS",         "E2B_KEY",        "OPENAI_KEY",        "ANTHROPIC_KEY",
    "OPENROUTER_KEY",    "AWS_ACCESS_KEY_ID",    "AWS_SECRET_KEY", "GITHUB_PAT_CLASSIC", "GITHUB_PAT_FINE",
    "GOOGLE_API_KEY",    "HUGGINGFACE_TOKEN",    "SLACK_TOKEN",    "JWT",               "_SK_STYLE_KEY",
    "_SINGLE_QUOTED_CREDENTIAL_KV", "GENERIC_CREDENTIAL_KV", "EMAIL",
};

// ------------------------------------------------------------ registry

void registry_init(py::dict g, py::object self) {
    // The registry starts as an empty tuple, so redact skips literal replacement until a secret is
    // added.
    self.attr("values") = py::tuple();
    self.attr("_lock") = kit::global(g, "threading").attr("Lock")();
}

// The new value is merged through a set, so duplicates collapse. The values are then sorted by
// length, longest first, so a secret that contains a shorter one is replaced first. With
// "abcdefgh12" and "abcdefgh", replacing the shorter one first would leave "[SECRET]12" in the
// text.
void registry_add(py::dict g, py::object self, py::object value) {
    py::object lock = self.attr("_lock");
    // The lock is taken outside the try block. The catch path releases it and rethrows, so a
    // failed merge or sort never leaves the lock held.
    lock.attr("acquire")();
    try {
        py::set merged(self.attr("values"));
        merged.add(value);
        py::list ordered(merged);
        py::dict kw;
        kw["key"] = kit::global(g, "len");
        kw["reverse"] = py::bool_(true);
        ordered.attr("sort")(**kw);
        // One reference swap: readers see the old or the new tuple, never a mix.
        self.attr("values") = py::tuple(ordered);
    } catch (...) {
        vt::aio::pass_unwind();
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
}

// Falsy values such as None or "" return quietly before the type check. Text shorter than
// _MIN_REGISTERED_SECRET_LENGTH is also ignored: "abc123" (6 characters against 8) is never
// registered.
void register_secret(py::dict g, py::object value) {
    // PyObject_IsTrue returns -1 when __bool__ or __len__ raises; that error is passed on.
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    if (!truth) return;
    // Only text can be masked: one value of another kind in the registry
    // would make every later redaction fail, process-wide.
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "secret values must be str, not %.200s", Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    // The length counts code points, not bytes.
    Py_ssize_t n = PyObject_Length(value.ptr());
    if (n < 0) throw py::error_already_set();
    if (n < kit::global(g, "_MIN_REGISTERED_SECRET_LENGTH").cast<Py_ssize_t>()) return;
    kit::global(g, "_SECRETS").attr("add")(value);
}

// ------------------------------------------------------------ masking

// Every call reads its module-level names afresh (tests and hosts patch them);
// the names are interned once, so a call costs dictionary lookups only.
py::object redact(py::dict g, py::object text, py::object fallback) {
    // One read of the registry: the whole call works on this snapshot.
    py::tuple secrets = kit::global(g, "_SECRETS").attr(kit::interned("values"));
    if (secrets.size()) {
        py::object placeholder = kit::global(g, "SECRET_PLACEHOLDER");
        for (py::handle secret : secrets) {
            // Exact str text takes the direct C replace with count -1, which replaces every
            // occurrence. Anything else, such as a str subclass, goes through the object's own
            // replace method.
            if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_Check(secret.ptr())) {
                PyObject* r = PyUnicode_Replace(text.ptr(), secret.ptr(), placeholder.ptr(), -1);
                if (!r) throw py::error_already_set();
                text = py::reinterpret_steal<py::object>(r);
            } else {
                text = text.attr(kit::interned("replace"))(secret, placeholder);
            }
        }
    }
    // Stage two applies the pattern rules to the already replaced text. Both names are read at
    // call time, and _PROVIDER_ERROR_RULES is compiled on its first read.
    py::object mask_text = kit::global(g, "mask_text");
    py::object rules = kit::global(g, "_PROVIDER_ERROR_RULES");
    try {
        PyObject* args[] = {text.ptr(), rules.ptr()};
        PyObject* masked = PyObject_Vectorcall(mask_text.ptr(), args, 2, nullptr);
        if (!masked) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(masked);
    } catch (py::error_already_set& e) {
        // Only MaskingRuleError is turned into the fallback, and the partly masked text is
        // discarded. Any other error propagates to the caller.
        if (e.matches(kit::global(g, "MaskingRuleError"))) return fallback;
        throw;
    }
}

// The masking rules applied to every text, prepared from (prepare, rules).
py::object prepare_rules(py::tuple inputs) {
    // inputs holds (CompiledMaskingRule.from_masking_rule, rule tuple). Each rule is converted in
    // order, so the prepared tuple keeps the order of kBuiltInRules.
    py::object prepare = inputs[0];
    py::list prepared;
    for (py::handle rule : py::reinterpret_borrow<py::tuple>(inputs[1])) prepared.append(prepare(rule));
    return py::tuple(prepared);
}

// Gives module plus qualname; ValueError gives "builtins.ValueError". The redacted_* helpers use
// it as the fallback, so a failed masking still names the type without exposing the text.
py::str qualified_type(py::dict g, py::object error) {
    py::handle tp = py::type::handle_of(error);
    return py::str(py::str(tp.attr("__module__")) + py::str(".") + py::str(tp.attr("__qualname__")));
}

// An explicit __cause__ is followed first; otherwise __context__ is followed unless
// __suppress_context__ is set. Each part is "Qualname: message", stripped, so an empty message
// gives "KeyError:". RuntimeError("b") raised from ValueError("a") renders as "RuntimeError:
// b\ncaused by ValueError: a".
py::str format_error_chain(py::dict g, py::object error) {
    py::list parts;
    py::set seen;
    py::object current = error;
    py::str sep(": ");
    while (!current.is_none()) {
        // Visited exceptions are keyed by address to stop on cycles. Every one stays reachable
        // from `error`, so no address is reused during the walk.
        py::int_ ident(reinterpret_cast<uintptr_t>(current.ptr()));
        if (seen.contains(ident)) break;
        seen.add(ident);
        py::str part = py::str(py::str(py::type::handle_of(current).attr("__qualname__")) + sep + py::str(current));
        parts.append(part.attr("strip")());
        py::object cause = current.attr("__cause__");
        if (!cause.is_none()) {
            current = cause;
            continue;
        }
        // `raise ... from None` sets this flag with no cause, which ends the chain here.
        int suppressed = PyObject_IsTrue(current.attr("__suppress_context__").ptr());
        if (suppressed < 0) throw py::error_already_set();
        if (suppressed) {
            current = py::none();
        } else {
            current = current.attr("__context__");
        }
    }
    return py::str("\ncaused by ").attr("join")(parts);
}

py::object redacted_message(py::dict g, py::object error) {
    // qualified_type and redact are looked up as globals, so patched module attributes take effect
    // here.
    py::object fallback = kit::global(g, "qualified_type")(error);
    return kit::global(g, "redact")(py::str(error), fallback);
}

py::object redacted_chain(py::dict g, py::object error) {
    py::object fallback = kit::global(g, "qualified_type")(error);
    return kit::global(g, "redact")(kit::global(g, "format_error_chain")(error), fallback);
}

py::object redacted_traceback(py::dict g, py::object error) {
    py::object fallback = kit::global(g, "qualified_type")(error);
    py::object lines = kit::global(g, "traceback").attr("format_exception")(
        py::type::handle_of(error), error, error.attr("__traceback__"));
    // format_exception returns lines that each end in a newline; they are joined and the final
    // newline is dropped.
    py::str text = py::str("").attr("join")(lines).attr("rstrip")(py::str("\n"));
    return kit::global(g, "redact")(text, fallback);
}

// ------------------------------------------------------------ logging

bool filter_record(py::dict g, py::object self, py::object record) {
    // getMessage merges args into msg first. Clearing args afterwards stops handlers from
    // %-formatting the masked text again with the raw arguments.
    py::object message = record.attr("getMessage")();
    record.attr("msg") = kit::global(g, "redact")(message);
    record.attr("args") = py::none();
    py::object exc_info = record.attr("exc_info");
    int truth = PyObject_IsTrue(exc_info.ptr());
    if (truth < 0) throw py::error_already_set();
    // A (None, None, None) exc_info tuple is truthy, so the exception object itself is checked as
    // well. The masked text goes into exc_text and exc_info is cleared. The standard Formatter
    // then prints the cached exc_text and does not render the raw traceback again.
    if (truth) {
        py::object exc = exc_info[py::int_(1)];
        if (!exc.is_none()) {
            record.attr("exc_text") = kit::global(g, "redacted_traceback")(exc);
            record.attr("exc_info") = py::none();
        }
    }
    // Records are only rewritten, never dropped.
    return true;
}

py::object get_redacting_logger(py::dict g, py::object name) {
    py::object manager = kit::global(g, "LoggerManager")();
    py::object logger = manager.attr("get_logger")(name);
    // Every logger gets the one shared _REDACTING_FILTER. A standard Filterer skips a filter it
    // already holds, so repeated calls do not stack it. Logger filters see only records logged on
    // that logger itself, not records propagated from child loggers.
    logger.attr("addFilter")(kit::global(g, "_REDACTING_FILTER"));
    return logger;
}

}  // namespace

// Order matters in this body. own_rule must run before the built-in list reads those globals,
// _SecretRegistry must exist before _SECRETS is created, and RedactingFilter must exist before its
// shared instance.
VT_MODULE("vorn_tools.code_interpreter.redaction", false) {
    g["__doc__"] = "Masking of secrets in messages, exception renderings and log records.";
    g["logging"] = py::module_::import("logging");
    g["threading"] = py::module_::import("threading");
    g["traceback"] = py::module_::import("traceback");
    {
        py::module_ rules = py::module_::import("vorn_core.masking.rules");
        g["BuiltInMaskingRule"] = rules.attr("BuiltInMaskingRule");
        g["CompiledMaskingRule"] = rules.attr("CompiledMaskingRule");
        g["MaskingRule"] = rules.attr("MaskingRule");
        py::module_ text = py::module_::import("vorn_core.masking.text");
        g["MaskingRuleError"] = text.attr("MaskingRuleError");
        g["mask_text"] = text.attr("mask_text");
        g["LoggerManager"] = py::module_::import("vorn_core.logging").attr("LoggerManager");
    }

    // The placeholder stands in for registered values; REDACTION_FAILED is redact's default
    // fallback.
    g["SECRET_PLACEHOLDER"] = py::str("[SECRET]");
    g["REDACTION_FAILED"] = py::str("[REDACTION FAILED]");
    g["_MIN_REGISTERED_SECRET_LENGTH"] = py::int_(8);

    py::object MaskingRule = g["MaskingRule"];
    // The global keeps the underscored name while the rule gets the plain one: g["_SK_STYLE_KEY"]
    // holds a rule named "API_KEY".
    auto own_rule = [&](const char* var, const char* name, const char* pattern) {
        py::dict kw;
        kw["name"] = py::str(name);
        kw["pattern"] = py::str(pattern);
        g[var] = MaskingRule(**kw);
    };
    own_rule("_URL_CREDENTIALS", "URL_CREDENTIALS", R"((?<=://)[^/\s:@]+:[^@\s/]+@)");
    own_rule("_SK_STYLE_KEY", "API_KEY", R"(\bsk-[A-Za-z0-9_-]{6,})");
    // Case-insensitive; matches a single-quoted key containing one of the listed words, then a
    // quoted value, as in 'password': 'x'.
    own_rule("_SINGLE_QUOTED_CREDENTIAL_KV", "QUOTED_CREDENTIAL_KV",
             R"((?i)'[\w-]*(?:api[_-]?key|client_secret|secret|password|passwd|token|credential)'\s*:\s*'[^']+')");

    {
        // Compiling the rules is most of what importing this module would
        // cost: they are prepared on first use.
        py::object builtin = g["BuiltInMaskingRule"];
        py::list rules;
        for (const char* name : kBuiltInRules) rules.append(name[0] == '_' ? py::object(g[name]) : builtin.attr(name));
        // The rule objects are captured in this tuple now. Rebinding a global such as
        // _URL_CREDENTIALS after import does not change the rules that get prepared.
        kit::lazy(g, "_PROVIDER_ERROR_RULES", &prepare_rules,
                  py::make_tuple(g["CompiledMaskingRule"].attr("from_masking_rule"), py::tuple(rules)));
    }

    {
        kit::ClassBuilder b(g, "_SecretRegistry", py::tuple(),
                            "Registered secret values, longest first; replaced whole on every addition.");
        b.def<&registry_init>("__init__", "(self)");
        b.def<&registry_add>("add", "(self, value: str) -> None",
                             "Add one value, keeping the longest values first.");
        b.build();
    }
    // There is one registry per process; register_secret and redact both reach it through this
    // global name.
    g["_SECRETS"] = g["_SecretRegistry"]();

    kit::def<&register_secret>(g, "register_secret", "(value: ?) -> None",
                               "Register a configured credential so that every later redaction masks it.",
                               {py::object(py::module_::import("builtins").attr("str")) | py::none()});
    kit::def<&redact>(g, "redact", "(text: str, fallback: str = ?) -> str",
                      "Mask registered secrets and credential-shaped text; `fallback` when masking fails.",
                      {g["REDACTION_FAILED"]});
    kit::def<&qualified_type>(g, "qualified_type", "(error: BaseException) -> str",
                              "Fully qualified name of the exception's type.");
    kit::def<&format_error_chain>(g, "format_error_chain", "(error: BaseException) -> str",
                                  "Render the exception and its causes, outermost first (raw text).");
    kit::def<&redacted_message>(g, "redacted_message", "(error: BaseException) -> str",
                                "The exception's text, masked.");
    kit::def<&redacted_chain>(g, "redacted_chain", "(error: BaseException) -> str",
                              "The exception's cause chain, masked.");
    kit::def<&redacted_traceback>(g, "redacted_traceback", "(error: BaseException) -> str",
                                  "The exception's full traceback, masked.");

    {
        kit::ClassBuilder b(g, "RedactingFilter", py::make_tuple(g["logging"].attr("Filter")),
                            "Masks the message and traceback of every record before handlers see it.");
        b.def<&filter_record>("filter", "(self, record: ?) -> bool", "Mask the record in place; always keep it.",
                              kit::None, {g["logging"].attr("LogRecord")});
        b.build();
    }
    // One filter instance is shared by every logger that get_redacting_logger returns.
    g["_REDACTING_FILTER"] = g["RedactingFilter"]();
    kit::def<&get_redacting_logger>(g, "get_redacting_logger", "(name: str) -> ?",
                                    "The host logger for `name`, masking every record logged on it.",
                                    {g["logging"].attr("Logger")});
}
