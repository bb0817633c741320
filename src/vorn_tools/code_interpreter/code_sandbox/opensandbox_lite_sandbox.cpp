// vorn_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox: the
// OpenSandbox backend variant that needs no Jupyter server in the container.
//
// At creation the backend writes a small relay program and a long-lived
// IPython interpreter daemon into the container; every operation on the
// interpreter is then one relay command run through the container's execd.
// The relay forwards the cell's output JSON-encoded, one line per message, and
// ends with a report line on stderr carrying the call's nonce.
#include <exception>

#include "runtime/kit.hpp"
#include "vorn_tools/code_interpreter/code_sandbox/backend_support.hpp"

namespace py = pybind11;
namespace kit = vt::kit;
using vt::aio::Task;
using namespace pybind11::literals;

namespace {

using namespace vt::backend;

using kit::truthy;



// Builds a `timedelta` of `value` seconds. The command options used by `_run_cell` and `_settle`
// take their timeout in this form rather than as a bare number.
py::object seconds(py::handle g, py::handle value) { return G(g, "timedelta")("seconds"_a = value); }

// Always returns something with string methods: a missing, `None` or falsy `text` attribute
// becomes `""`. Callers can therefore call `startswith` or `rstrip` on the result without checking
// it first.
py::object message_text(py::handle message) {
    py::object text = py::getattr(message, "text", py::none());
    if (text.is_none() || !truthy(text)) return py::str("");
    return text;
}

// Every result goes through here. The status is looked up by name on `ExecutionStatus`, such as
// "ERROR" or "TIMEOUT". The duration is measured from `start_time` to the moment this runs, so it
// includes any settling that happened before the call.
py::object create_result(py::handle g, const char* outcome, py::handle code, py::handle stdout_,
                         py::handle stderr_, py::handle error, py::handle start_time) {
    return G(g, "ExecutionResult")
        .attr("create")("status"_a = member(g, "ExecutionStatus", outcome), "code"_a = code, "stdout"_a = stdout_,
                        "stderr"_a = stderr_, "error"_a = error,
                        "duration_ms"_a = G(g, "calculate_duration_ms")(start_time));
}

// Checks against the `Mapping` abstract base class. A dict or any other mapping passes; a list,
// string, number or `None` decoded from a report does not, and is treated as malformed.
bool is_mapping(py::handle value) {
    return py::isinstance(value, py::module_::import("collections.abc").attr("Mapping"));
}

// Tests membership through `__contains__` with a `str` key, so it works on any mapping and never
// reads the value.
bool has_key(py::handle mapping, const char* key) { return truthy(mapping.attr("__contains__")(py::str(key))); }

// A report that cannot be read, as it came (a payload that was not JSON is
// kept as its text), masked and cut to a readable length.
constexpr Py_ssize_t REPORT_EXCERPT_CHARS = 500;

// Text reports are used as they stand. Anything else is JSON-dumped, with `repr` standing in for
// values JSON cannot encode, and non-ASCII characters are kept.
py::object report_excerpt(py::handle g, py::handle report) {
    py::object text;
    if (py::isinstance<py::str>(report)) {
        text = py::reinterpret_borrow<py::object>(report);
    } else {
        try {
            text = G(g, "json").attr("dumps")(report, "ensure_ascii"_a = false,
                                              "default"_a = py::module_::import("builtins").attr("repr"));
        } catch (py::error_already_set& e) {
            // Only ordinary `Exception`s fall back to `repr`; anything outside that hierarchy is
            // re-raised.
            if (!e.matches(PyExc_Exception)) throw;
            text = py::repr(report);
        }
    }
    // A 800-character text keeps its first 500 characters plus "...", giving 503 characters. Text
    // of 500 characters or fewer is left whole.
    if (py::len(text) > static_cast<size_t>(REPORT_EXCERPT_CHARS)) {
        py::object head = text[py::slice(py::int_(0), py::int_(REPORT_EXCERPT_CHARS), py::none())];
        text = head + py::str("...");
    }
    // Redaction runs after the cut, so the returned excerpt can differ in length from 503
    // characters.
    return G(g, "redact")(text);
}

// ------------------------------------------------------- module functions

py::object decode_line(py::dict g, py::object text) {
    // Only trailing newlines are stripped. A line that starts with a double quote is tried as
    // JSON: a JSON document that starts with a quote can only be a string, so `"a\nb"` written by
    // the relay comes back as the two-line text. A line that fails to parse is returned as
    // stripped text.
    py::object stripped = text.attr("rstrip")(py::str("\n"));
    if (truthy(stripped.attr("startswith")(py::str("\"")))) {
        try {
            return G(g, "json").attr("loads")(stripped);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    return stripped;
}

// `None` or an empty list gives `""`. Each message's text loses its trailing newlines before the
// join, so texts "a\n" and "b" give "a\nb" rather than a blank line between them.
py::object joined(py::dict g, py::object messages) {
    py::list pieces;
    if (!messages.is_none() && truthy(messages)) {
        for (py::handle message : messages) pieces.append(message_text(message).attr("rstrip")(py::str("\n")));
    }
    return py::str("\n").attr("join")(pieces);
}

// ------------------------------------------------------------ start-up

Task lite_create(py::dict g, py::object cls, py::object parent_create, py::tuple args, py::dict kwargs) {
    // Bind as an ordinary call would, defaults left out; a misfit raises TypeError.
    py::object signature = G(g, "inspect").attr("signature")(G(g, "OpenSandbox").attr("create"));
    // Binding against `OpenSandbox.create` rejects arguments the parent would not accept before
    // anything is created. Because defaults are not applied, `language` appears only when the
    // caller passed it.
    py::object bound = signature.attr("bind")(*args, **kwargs);
    // An omitted language gives `None` and is accepted. An explicit value is lowercased before the
    // comparison, so "Python" matches the `PYTHON` constant.
    py::object language = bound.attr("arguments").attr("get")(py::str("language"));
    if (!language.is_none() &&
        !kit::compare(language.attr("lower")(), member(g, "Language", "PYTHON"), Py_EQ)) {
        // Any other language is refused with `ValueError` before a container is requested.
        vt::aio::rethrow(py::handle(PyExc_ValueError)(
            kit::format(member(g, "LiteErrorMessage", "UNSUPPORTED_LANGUAGE"), language)));
    }
    // The parent's creation receives the caller's arguments unchanged; this class only adds the
    // language check in front of it.
    py::object instance = co_await parent_create(*args, **kwargs);
    co_return instance;
}

// The class method itself: resolves the parent's creation while the method
// runs (so `super()` is the one of this class), then returns the coroutine.
py::object create(py::dict g, py::object cls, py::tuple args, py::dict kwargs) {
    py::object parent_create = kit::super_(cls).attr("create");
    // Wraps `lite_create` as an async function with its own qualified name. Calling the wrapper
    // returns the coroutine without awaiting it, so the caller's `await` drives the check and the
    // creation.
    kit::FunctionInfo info{"create", "OpenSandboxLite.create", g["__name__"], nullptr};
    info.is_async = true;
    return kit::function<&lite_create>(g, info, kit::Signature::parse("(cls, parent_create, args, kwargs)"))(
        cls, parent_create, args, kwargs);
}

// A missing or empty entrypoint is replaced by a list built from `NOOP_ENTRYPOINT`, so the
// container's start command does not run the interpreter. The daemon is launched separately by
// `_start_interpreter`. Environment handling is left to the parent's `_startup_kwargs`.
py::object startup_kwargs(py::dict g, py::object entrypoint, py::object kwargs) {
    py::object start = (!entrypoint.is_none() && truthy(entrypoint))
                           ? entrypoint
                           : py::object(py::list(member(g, "LiteConfig", "NOOP_ENTRYPOINT")));
    return G(g, "OpenSandbox").attr("_startup_kwargs")(start, kwargs);
}

// Produces a single shell line: `python3 -u`, the relay script path, the runtime prefix, then the
// words. `-u` makes Python unbuffered, so each relayed line reaches execd as it is written. Every
// path and word goes through `shlex.quote`, so a cell path or grace value cannot split into extra
// arguments.
py::object relay(py::dict g, py::tuple words) {
    py::list line;
    py::object quote = G(g, "shlex").attr("quote");
    line.append(py::str("python3"));
    line.append(py::str("-u"));
    line.append(quote(G(g, "_CLIENT_PATH")));
    line.append(quote(G(g, "_PREFIX")));
    for (py::handle word : words) line.append(quote(word));
    return py::str(" ").attr("join")(line);
}

// Both scripts are written in one `write_files` call before `launch` runs. The relay command
// executes the client file, so reversing the order would run a script that is not there yet.
Task start_interpreter(py::dict g, py::object cls, py::object sandbox) {
    py::object execution;
    py::object failure;
    try {
        py::object entry = G(g, "WriteEntry");
        py::list entries;
        entries.append(entry("path"_a = G(g, "_DAEMON_PATH"), "data"_a = G(g, "DAEMON_SOURCE")));
        entries.append(entry("path"_a = G(g, "_CLIENT_PATH"), "data"_a = G(g, "CLIENT_SOURCE")));
        co_await sandbox.attr("files").attr("write_files")(entries);
        execution = co_await sandbox.attr("commands").attr("run")(cls.attr("_relay")(py::str("launch")));
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        failure = exc;
    }
    if (failure) {
        vt::aio::Handling handling(failure);
        // Wrapped errors carry the `INTERPRETER_INIT` stage and the class's transient-error
        // classifier, and are chained to the original exception through `raise_from`.
        py::object error = G(g, "SandboxStartError")(
            kit::format(member(g, "ErrorMessage", "SANDBOX_START_FAILED"), py::str(failure)),
            "stage"_a = member(g, "Stage", "INTERPRETER_INIT"), "classifier"_a = cls.attr("_is_transient_create_error"));
        vt::aio::raise_from(error, failure);
    }
    py::object exit_code = py::getattr(execution, "exit_code", py::none());
    // A launch that reports no exit code counts as failed, just like a non-zero one.
    if (exit_code.is_none() || !kit::compare(exit_code, py::int_(0), Py_EQ)) {
        py::object detail = G(g, "_joined")(execution.attr("logs").attr("stderr"));
        // The error text is the launch's joined stderr. When stderr is empty it falls back to the
        // exit code, so for example "None" or "1" still appears in the message. This error has no
        // classifier attached.
        if (!truthy(detail)) detail = exit_code;
        vt::aio::rethrow(G(g, "SandboxStartError")(kit::format(member(g, "ErrorMessage", "SANDBOX_START_FAILED"), detail),
                                                   "stage"_a = member(g, "Stage", "INTERPRETER_INIT")));
    }
    co_return py::none();
}

// ------------------------------------------------------------ execution

Task capture_init(py::list cell, py::object message) {
    // `cell` is the one-slot list owned by `execute_code`. Storing the init message's id there
    // lets the timeout path interrupt the right command. It stays `None` if no init message
    // arrives.
    cell[0] = py::getattr(message, "id", py::none());
    co_return py::none();
}

// state: (globals, sink, forward)
Task relayed_line(py::tuple state, py::object message) {
    py::object g = state[0], sink = state[1], forward = state[2];
    // Each streamed message is decoded as the cell wrote it, so JSON-encoded lines become their
    // original text.
    py::object line = G(g, "_decode_line")(message_text(message));
    sink.attr("append")(line);
    // `forward` is the user's callback and is optional; when given, it receives the decoded line
    // after the sink has recorded it.
    if (!forward.is_none()) forward(line);
    co_return py::none();
}

py::object relayed_line_handler(py::dict g, py::object sink, py::object forward) {
    kit::FunctionInfo info{"_handler", "OpenSandboxLite._relayed_line_handler.<locals>._handler", g["__name__"],
                           nullptr};
    info.is_async = true;
    // The state tuple is bound into the callback, so each stream gets its own handler with its own
    // sink and forward target.
    return kit::function<&relayed_line>(py::make_tuple(g, sink, forward), info, kit::Signature::parse("(message)"));
}

// state: (globals, marker, reports, forward_stderr)
Task on_stderr_handler(py::tuple state, py::object message) {
    py::object g = state[0], marker = state[1], reports = state[2], forward = state[3];
    py::object text = message_text(message);
    // The marker contains this call's nonce. A line that carries the report mark with another
    // nonce, or none, is ordinary stderr and is forwarded.
    if (truthy(text.attr("startswith")(marker))) {
        // The payload is everything after the marker. Report lines are collected and never
        // forwarded, so they never reach the stderr sink or the user's callback.
        py::object rest = text[py::slice(py::int_(py::len(marker)), py::none(), py::none())];
        // A payload that is not JSON, or nested too deeply for the decoder,
        // is kept as its text; the result builder turns it into a
        // malformed-report error instead of the call failing.
        py::object report;
        try {
            report = G(g, "json").attr("loads")(rest);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
            report = rest;
        }
        reports.attr("append")(report);
        co_return py::none();
    }
    co_await forward(message);
    co_return py::none();
}

Task run_cell(py::dict g, py::object self, py::object code, py::object nonce, py::object effective_timeout,
              py::object handlers) {
    // The nonce makes the cell file unique to this call, such as `<prefix>_cell_<32 hex
    // chars>.py`. The same nonce is passed to the relay, which uses it in its report marker.
    py::object cell_path = G(g, "_PREFIX") + py::str("_cell_") + nonce + py::str(".py");
    py::object sandbox = self.attr("_sandbox");
    py::list entries;
    entries.append(G(g, "WriteEntry")("path"_a = cell_path, "data"_a = code));
    co_await sandbox.attr("files").attr("write_files")(entries);
    py::object opts = py::none();
    // Without a resolved timeout no options are sent, and the command runs without a time limit of
    // its own.
    if (!effective_timeout.is_none()) opts = G(g, "RunCommandOpts")("timeout"_a = seconds(g, effective_timeout));
    // The handlers receive the relay's output while it streams. The returned execution also
    // carries the full logs that `_report_result` reads.
    py::object execution = co_await sandbox.attr("commands").attr("run")(
        self.attr("_relay")(py::str("run"), cell_path, nonce), "opts"_a = opts, "handlers"_a = handlers);
    co_return execution;
}

Task execute_code(py::dict g, py::object self, py::object code, py::object timeout, py::object files,
                  py::object upload_dir, py::object on_stdout, py::object on_stderr, py::dict kwargs) {
    // The backend name goes on the current span before anything else, so even a call on an
    // uninitialised instance is attributed to this backend.
    set_span_attribute(g, "BACKEND", self.attr("_BACKEND"));
    if (self.attr("_sandbox").is_none()) {
        vt::aio::rethrow(G(g, "SandboxNotInitializedError")(member(g, "ErrorMessage", "SANDBOX_NOT_INITIALIZED")));
    }
    set_span_attribute(g, "SANDBOX_ID", self.attr("sandbox_id"));
    py::object effective_timeout = G(g, "resolve_timeout")(timeout);
    // Wall-clock time feeds the result duration. The monotonic `started` value below is used only
    // to tell whether the time limit was reached.
    py::object start_time = G(g, "time").attr("time")();
    // `uuid4().hex` is 32 hex characters. It appears in both the cell file name and the report
    // marker, tying reports to this call.
    py::object nonce = G(g, "uuid").attr("uuid4")().attr("hex");
    py::object marker = G(g, "_REPORT_MARK") + nonce + py::str(":");
    py::list reports;
    // A one-slot list that `_capture_init` can write into from its callback. It starts as `None`
    // until the relay's init message arrives.
    py::list execution_id;
    execution_id.append(py::none());

    kit::FunctionInfo init_info{"_capture_init", "OpenSandboxLite.execute_code.<locals>._capture_init",
                                g["__name__"], nullptr};
    init_info.is_async = true;
    py::object capture = kit::function<&capture_init>(execution_id, init_info, kit::Signature::parse("(message)"));
    py::object sink_type = G(g, "BoundedOutputSink");
    py::object streamed_stdout = sink_type(), streamed_stderr = sink_type();
    // Stderr goes through two layers: `stderr_handler` removes this call's report lines, then
    // `forward_stderr` decodes, records and forwards the rest.
    py::object forward_stderr = self.attr("_relayed_line_handler")(streamed_stderr, on_stderr);
    kit::FunctionInfo err_info{"_on_stderr", "OpenSandboxLite.execute_code.<locals>._on_stderr", g["__name__"],
                               nullptr};
    err_info.is_async = true;
    py::object stderr_handler = kit::function<&on_stderr_handler>(py::make_tuple(g, marker, reports, forward_stderr),
                                                                  err_info, kit::Signature::parse("(message)"));
    py::object handlers = G(g, "ExecutionHandlers")(
        "on_init"_a = capture, "on_stdout"_a = self.attr("_relayed_line_handler")(streamed_stdout, on_stdout),
        "on_stderr"_a = stderr_handler);

    py::object execution, started, failure;
    try {
        // File upload happens before `started` is taken, so upload time does not count against the
        // cell's timeout. An upload error is caught below like any other failure.
        if (!files.is_none() && truthy(files)) co_await self.attr("_upload_files")(files, upload_dir);
        started = G(g, "time").attr("monotonic")();
        py::object limit = py::none();
        // The outer limit is the timeout plus `STREAM_GRACE_SECONDS`. This lets the command's own
        // timeout fire first and its output drain; the outer limit catches only a relay that
        // outlives both. With no timeout, `wait_for` waits indefinitely.
        if (!effective_timeout.is_none()) limit = effective_timeout + member(g, "LiteConfig", "STREAM_GRACE_SECONDS");
        py::object run = self.attr("_run_cell")(code, nonce, effective_timeout, handlers);
        execution = co_await G(g, "asyncio").attr("wait_for")(run, "timeout"_a = limit);
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        failure = exc;
    }

    if (!failure) {
        // If several reports arrived, only the last one decides the result.
        if (py::len(reports) > 0) {
            co_return self.attr("_report_result")(code, start_time, execution, reports[py::len(reports) - 1], marker);
        }
        // With no report and an elapsed time at or beyond the timeout, the command's own limit is
        // taken to have ended the run. For example, a 10-second timeout with the command returning
        // after 10.2 seconds yields TIMEOUT, not a relay error.
        if (!effective_timeout.is_none() &&
            kit::compare(G(g, "time").attr("monotonic")() - started, effective_timeout, Py_GE)) {
            py::object result = co_await self.attr("_timeout_result")(
                code, start_time, effective_timeout, "streamed_stdout"_a = streamed_stdout,
                "streamed_stderr"_a = streamed_stderr);
            co_return result;
        }
        // No report and time still left means the relay ended on its own without reporting. The
        // exit code and the streamed stderr go into the message, and the streamed stdout is kept.
        py::object text = kit::format(member(g, "LiteErrorMessage", "RELAY_FAILED"),
                                      py::getattr(execution, "exit_code", py::none()),
                                      streamed_stderr.attr("render")());
        co_return self.attr("_error_result")(code, start_time, text, "stdout"_a = streamed_stdout.attr("render")());
    }
    // Reached when the outer `wait_for` expired. The relay command is interrupted by the id
    // captured from its init message before the timeout result settles the interpreter.
    if (vt::aio::is_instance(failure, PyExc_TimeoutError)) {
        co_await self.attr("_interrupt_kernel")(execution_id[0]);
        py::object result = co_await self.attr("_timeout_result")(
            code, start_time, effective_timeout, "streamed_stdout"_a = streamed_stdout,
            "streamed_stderr"_a = streamed_stderr);
        co_return result;
    }
    vt::aio::Handling handling(failure);
    // Connection and transport-timeout errors from the sandbox client get their own result
    // builder. Every other ordinary failure becomes an ERROR result carrying the exception. Both
    // keep whatever output streamed before the failure.
    if (vt::aio::is_instance(failure, G(g, "SandboxConnectionException")) ||
        vt::aio::is_instance(failure, G(g, "SandboxTimeoutException"))) {
        co_return self.attr("_transport_failure_result")(failure, code, start_time,
                                                         "stdout"_a = streamed_stdout.attr("render")(),
                                                         "stderr"_a = streamed_stderr.attr("render")());
    }
    co_return self.attr("_error_result")(code, start_time, failure, "stdout"_a = streamed_stdout.attr("render")(),
                                         "stderr"_a = streamed_stderr.attr("render")());
}

// ------------------------------------------------------------- results

py::object error_result(py::dict g, py::object self, py::object code, py::object start_time, py::object error,
                        py::object stdout_, py::object stderr_) {
    // Error results always set the span status to the literal "error". The stdout and stderr
    // default to empty when not given.
    set_span_attribute(g, "STATUS", py::str("error"));
    return create_result(g, "ERROR", code, stdout_, stderr_, error, start_time);
}

// Output is rebuilt from the execution's complete logs rather than the bounded streaming sinks,
// decoding each line as the cell wrote it.
py::object report_result(py::dict g, py::object self, py::object code, py::object start_time, py::object execution,
                         py::object report, py::object marker) {
    py::object logs = execution.attr("logs");
    py::object decode = G(g, "_decode_line");
    py::list stdout_lines;
    py::object out_messages = logs.attr("stdout");
    if (!out_messages.is_none()) {
        for (py::handle message : out_messages) stdout_lines.append(decode(message_text(message)));
    }
    py::list stderr_lines;
    py::object err_messages = logs.attr("stderr");
    if (!err_messages.is_none()) {
        for (py::handle message : err_messages) {
            py::object text = message_text(message);
            // This call's report lines are left out of stderr, matching what the streaming handler
            // did.
            if (truthy(text.attr("startswith")(marker))) continue;
            stderr_lines.append(decode(text));
        }
    }
    py::str newline("\n");
    py::object stderr_ = newline.attr("join")(stderr_lines);
    // A report of a shape the relay never writes cannot say what happened.
    auto malformed = [&]() {
        py::object text = kit::format(G(g, "_MALFORMED_REPORT"), report_excerpt(g, report));
        return self.attr("_error_result")(code, start_time, text, "stdout"_a = newline.attr("join")(stdout_lines),
                                          "stderr"_a = stderr_);
    };
    // The checks run in a fixed order: shape, busy, daemon state, then the fields of a done
    // report. The first match decides the result.
    if (!is_mapping(report)) return malformed();
    py::object get = report.attr("get");
    py::str empty("");
    // A truthy `busy` flag gives a SESSION_BUSY error with no stdout or stderr attached.
    if (truthy(get(py::str("busy")))) {
        return self.attr("_error_result")(code, start_time, member(g, "LiteErrorMessage", "SESSION_BUSY"));
    }
    py::object daemon = get(py::str("daemon"));
    // A daemon that died keeps the output gathered so far, so the user sees what ran before it
    // died.
    if (kit::compare(daemon, py::str("died"), Py_EQ)) {
        return self.attr("_error_result")(code, start_time, member(g, "LiteErrorMessage", "INTERPRETER_DIED"),
                                          "stdout"_a = newline.attr("join")(stdout_lines), "stderr"_a = stderr_);
    }
    // A report without a log (not one the relay writes) counts as an empty log.
    for (auto [word, text] : {std::pair{"failed", "INTERPRETER_START_FAILED"}, std::pair{"error", "INTERPRETER_FAILED"}}) {
        // A failed start maps to INTERPRETER_START_FAILED and a daemon error maps to
        // INTERPRETER_FAILED. The log must be text and is redacted before it goes into the
        // message; these results carry no stdout or stderr.
        if (kit::compare(daemon, py::str(word), Py_EQ)) {
            py::object log = get(py::str("log"), empty);
            if (!py::isinstance<py::str>(log)) return malformed();
            return self.attr("_error_result")(
                code, start_time, kit::format(member(g, "LiteErrorMessage", text), G(g, "redact")(log)));
        }
    }
    // The relay writes no other "daemon" entry, and a done report has none.
    if (has_key(report, "daemon")) return malformed();
    // A done report: an optional text "result" and an optional "error" with
    // a text "name" and "value".
    if (has_key(report, "result") && !py::isinstance<py::str>(report[py::str("result")])) return malformed();
    if (has_key(report, "error")) {
        py::object entry = report[py::str("error")];
        if (!is_mapping(entry) || !has_key(entry, "name") || !has_key(entry, "value") ||
            !py::isinstance<py::str>(entry[py::str("name")]) || !py::isinstance<py::str>(entry[py::str("value")])) {
            return malformed();
        }
    }
    // A restart is only logged as a warning. The call still reports its own outcome, but variables
    // from earlier cells no longer exist.
    if (truthy(get(py::str("restarted")))) {
        G(g, "logger").attr("warning")(py::str("The OpenSandboxLite interpreter in sandbox ") +
                                       py::str(self.attr("sandbox_id")) +
                                       py::str(" had exited and was restarted before this call; state from earlier "
                                               "calls is gone."));
    }
    py::object result_line = get(py::str("result"));
    // An empty or missing `result` adds nothing. Otherwise it becomes the last stdout line, after
    // everything the cell printed.
    if (truthy(result_line)) stdout_lines.append(result_line);
    py::object error = get(py::str("error"));
    bool failed = truthy(error);
    const char* outcome = failed ? "ERROR" : "SUCCESS";
    // The span records the enum's value, whereas `_error_result` writes the literal "error".
    set_span_attribute(g, "STATUS", member(g, "ExecutionStatus", outcome).attr("value"));
    py::object error_text = empty;
    // The error text is "name: value". For example, name "ZeroDivisionError" with value "division
    // by zero" gives "ZeroDivisionError: division by zero".
    if (failed) error_text = py::str(error[py::str("name")]) + py::str(": ") + py::str(error[py::str("value")]);
    return create_result(g, outcome, code, newline.attr("join")(stdout_lines), stderr_, error_text, start_time);
}

Task timeout_result(py::dict g, py::object self, py::object code, py::object start_time,
                    py::object effective_timeout, py::object streamed_stdout, py::object streamed_stderr) {
    // The timeout status goes on the span before settling, so it is set even if settling takes its
    // full grace period.
    set_span_attribute(g, "STATUS", py::str("timeout"));
    py::object error = kit::format(member(g, "ErrorMessage", "EXECUTION_TIMEOUT"), effective_timeout);
    // The interpreter is settled before the result is built, so the next call finds it usable. A
    // restart adds the state-lost notice to the timeout message.
    py::object restarted = co_await self.attr("_settle")();
    if (truthy(restarted)) error = error + member(g, "LiteErrorMessage", "STATE_LOST_AFTER_TIMEOUT");
    // A timeout result carries the output streamed before the limit, rendered from the bounded
    // sinks.
    co_return create_result(g, "TIMEOUT", code, streamed_stdout.attr("render")(), streamed_stderr.attr("render")(),
                            error, start_time);
}

Task settle(py::dict g, py::object self) {
    py::object failure;
    bool restarted = false;
    try {
        // The grace period is passed to the relay as a word, and the command itself may run for
        // that grace plus `STREAM_GRACE_SECONDS` before the client gives up.
        py::object grace = member(g, "LiteConfig", "INTERRUPT_GRACE_SECONDS");
        py::object opts =
            G(g, "RunCommandOpts")("timeout"_a = seconds(g, grace + member(g, "LiteConfig", "STREAM_GRACE_SECONDS")));
        py::object sandbox = self.attr("_sandbox");
        py::object execution =
            co_await sandbox.attr("commands").attr("run")(self.attr("_relay")(py::str("settle"), py::str(grace)),
                                                          "opts"_a = opts);
        // The settle answer is the relay's stdout joined into one text and parsed as JSON. A
        // missing `restarted` key counts as not restarted.
        py::object answer = G(g, "json").attr("loads")(G(g, "_joined")(execution.attr("logs").attr("stdout")));
        restarted = truthy(answer.attr("get")(py::str("restarted"), false));
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        failure = exc;
    }
    // Any ordinary failure, including an unparseable answer or one that is not a mapping, is
    // logged and reported as "not restarted". Settling therefore never turns a timeout into a
    // different error.
    if (failure) {
        vt::aio::Handling handling(failure);
        G(g, "logger").attr("warning")(py::str("Failed to settle the OpenSandboxLite interpreter after a timeout: ") +
                                       py::str(failure));
        co_return py::bool_(false);
    }
    co_return py::bool_(restarted);
}

Task interrupt_kernel(py::dict g, py::object self, py::object execution_id) {
    py::object sandbox = self.attr("_sandbox");
    // Nothing can be interrupted without the id from an init message or with no sandbox, so the
    // call returns quietly.
    if (execution_id.is_none() || !truthy(execution_id) || sandbox.is_none()) co_return py::none();
    py::object failure;
    try {
        co_await sandbox.attr("commands").attr("interrupt")(execution_id);
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        failure = exc;
    }
    // A failed interrupt is only logged. The caller goes on to settle and still returns a TIMEOUT
    // result.
    if (failure) {
        vt::aio::Handling handling(failure);
        G(g, "logger").attr("warning")(py::str("Failed to stop the relay of timed-out execution ") +
                                       py::str(execution_id) + py::str(": ") + py::str(failure));
    }
    co_return py::none();
}

}  // namespace

VT_MODULE("vorn_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox", false) {
    g["__doc__"] = "OpenSandbox backend that runs code in an IPython daemon of its own inside the container.";
    g["asyncio"] = py::module_::import("asyncio");
    g["inspect"] = py::module_::import("inspect");
    g["json"] = py::module_::import("json");
    g["shlex"] = py::module_::import("shlex");
    g["time"] = py::module_::import("time");
    g["uuid"] = py::module_::import("uuid");
    g["timedelta"] = kit::import_attr("datetime", "timedelta");

    // Only the opensandbox imports are guarded. A missing package is reported with the install
    // hint, while any failure in the project's own modules propagates as is.
    try {
        g["Sandbox"] = kit::import_attr("opensandbox", "Sandbox");
        py::module_ exceptions = py::module_::import("opensandbox.exceptions");
        g["SandboxConnectionException"] = exceptions.attr("SandboxConnectionException");
        g["SandboxTimeoutException"] = exceptions.attr("SandboxTimeoutException");
        py::module_ execd = py::module_::import("opensandbox.models.execd");
        g["Execution"] = execd.attr("Execution");
        g["ExecutionHandlers"] = execd.attr("ExecutionHandlers");
        g["RunCommandOpts"] = execd.attr("RunCommandOpts");
        g["WriteEntry"] = kit::import_attr("opensandbox.models.filesystem", "WriteEntry");
    } catch (py::error_already_set& e) {
        kit::raise_missing_dependency(
            e,
            "opensandbox and opensandbox-code-interpreter packages are required. Install them "
            "with: pip install 'vorn-tools[opensandbox]'");
    }
    g["Attachment"] = kit::import_attr("vorn_inference.schema", "Attachment");
    {
        py::module_ constants = py::module_::import("vorn_tools.code_interpreter.code_sandbox.constants");
        g["Language"] = constants.attr("Language");
        g["ErrorMessage"] = constants.attr("OpenSandboxErrorMessage");
        g["LiteConfig"] = constants.attr("OpenSandboxLiteConfig");
        g["LiteErrorMessage"] = constants.attr("OpenSandboxLiteErrorMessage");
        py::module_ models = py::module_::import("vorn_tools.code_interpreter.code_sandbox.models");
        g["ExecutionResult"] = models.attr("ExecutionResult");
        g["ExecutionStatus"] = models.attr("ExecutionStatus");
        py::module_ scripts = py::module_::import("vorn_tools.code_interpreter.code_sandbox.opensandbox_lite_scripts");
        g["CLIENT_SOURCE"] = scripts.attr("CLIENT_SOURCE");
        g["DAEMON_SOURCE"] = scripts.attr("DAEMON_SOURCE");
        g["OpenSandbox"] = kit::import_attr("vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox", "OpenSandbox");
        py::module_ utils = py::module_::import("vorn_tools.code_interpreter.code_sandbox.utils");
        for (const char* name : {"BoundedOutputSink", "calculate_duration_ms", "resolve_timeout"}) {
            g[name] = utils.attr(name);
        }
        py::module_ errors = py::module_::import("vorn_tools.code_interpreter.errors");
        for (const char* name : {"SandboxNotInitializedError", "SandboxStartError", "Stage"}) g[name] = errors.attr(name);
        py::module_ observability = py::module_::import("vorn_tools.code_interpreter.observability");
        for (const char* name : {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"}) {
            g[name] = observability.attr(name);
        }
        py::module_ redaction = py::module_::import("vorn_tools.code_interpreter.redaction");
        g["get_redacting_logger"] = redaction.attr("get_redacting_logger");
        g["redact"] = redaction.attr("redact");
    }
    // The module logger redacts its messages. The warnings in `_settle` and `_interrupt_kernel`
    // include exception text, which passes through it.
    g["logger"] = g["get_redacting_logger"](g["__name__"]);

    // All runtime files share `RUNTIME_PREFIX`: `<prefix>_daemon.py`, `<prefix>_client.py`, and
    // one `<prefix>_cell_<nonce>.py` per call.
    g["_PREFIX"] = g["LiteConfig"].attr("RUNTIME_PREFIX");
    py::object prefix = g["_PREFIX"];
    g["_DAEMON_PATH"] = prefix + py::str("_daemon.py");
    g["_CLIENT_PATH"] = prefix + py::str("_client.py");
    // Report lines start with this mark followed by the call's nonce and a colon. This must match
    // the mark the relay script writes.
    g["_REPORT_MARK"] = py::str("QX_LITE_REPORT:");
    g["_MALFORMED_REPORT"] =
        py::str("OpenSandboxLite received a malformed report from its relay, so the outcome of this code is unknown: {}");

    // The class subclasses `OpenSandbox`, so anything not defined here, such as `_upload_files`,
    // resolves on the parent.
    kit::ClassBuilder b(g, "OpenSandboxLite", py::make_tuple(g["OpenSandbox"]),
                        "OpenSandbox backend without Jupyter: code runs in an IPython daemon that the backend "
                        "ships into the container and drives through relay commands.");
    // This value is written to the `BACKEND` span attribute at the start of every `execute_code`
    // call.
    b.attr("_BACKEND", py::str("opensandbox-lite"));
    b.def<&create>("create", "(cls, *args, **kwargs)",
                   "Check the language, then create the sandbox as OpenSandbox.create does.",
                   kit::ClassMethod | kit::Async);
    b.def<&startup_kwargs>("_startup_kwargs", "(entrypoint, kwargs)",
                           "Start command (a no-op unless given) and environment; removes `env` from `kwargs`.",
                           kit::StaticMethod);
    b.def<&start_interpreter>("_start_interpreter", "(cls, sandbox)",
                              "Write the relay and the daemon into the container and launch the daemon.",
                              kit::ClassMethod | kit::Async);
    b.def<&relay>("_relay", "(*args)", "Shell command line running the relay with the given words.",
                  kit::StaticMethod);
    kit::FunctionInfo exec_info{"execute_code", b.qualname() + ".execute_code", g["__name__"],
                                "Run a cell in the sandbox's interpreter daemon and return an ExecutionResult."};
    exec_info.is_async = true;
    // `execute_code` is wrapped in the EXECUTE_CODE tracing span, which is the span that the
    // `set_span_attribute` calls inside it annotate.
    b.add("execute_code",
          g["traced"](g["SpanName"].attr("EXECUTE_CODE"))(kit::function<&execute_code>(
              g, exec_info,
              kit::Signature::parse("(self, code, timeout=None, files=None, upload_dir=None, on_stdout=None, "
                                    "on_stderr=None, **kwargs)"))),
          kit::None);
    b.def<&relayed_line_handler>("_relayed_line_handler", "(sink, forward)",
                                 "Callback decoding each relayed line, recording it in `sink` and forwarding it.",
                                 kit::StaticMethod);
    b.def<&run_cell>("_run_cell", "(self, code, nonce, effective_timeout, handlers)",
                     "Write the cell file and run the relay on it.", kit::Async);
    b.def<&report_result>("_report_result", "(self, code, start_time, execution, report, marker)",
                          "Result of a call from the relay's last report.");
    b.def<&error_result>("_error_result", "(self, code, start_time, error, *, stdout='', stderr='')",
                         "ERROR result with the given error.");
    b.def<&timeout_result>("_timeout_result",
                           "(self, code, start_time, effective_timeout, *, streamed_stdout, streamed_stderr)",
                           "TIMEOUT result, once the interpreter has been settled.", kit::Async);
    b.def<&settle>("_settle", "(self)",
                   "Bring the interpreter back after a timeout; true when it was restarted and lost its state.",
                   kit::Async);
    b.def<&interrupt_kernel>("_interrupt_kernel", "(self, execution_id)",
                             "Stop the relay command of a timed-out call, best effort.", kit::Async);
    // The class is built on the parent's type, which is also the class `super()` inside `create`
    // starts from.
    b.build(py::type::handle_of(g["OpenSandbox"]));

    // Both helpers are module globals rather than methods. `relayed_line`, `start_interpreter`,
    // `report_result` and `settle` look them up by name at call time.
    kit::def<&decode_line>(g, "_decode_line", "(text)", "An output line as the cell wrote it.");
    kit::def<&joined>(g, "_joined", "(messages)", "Texts of output messages, one line each.");
}
