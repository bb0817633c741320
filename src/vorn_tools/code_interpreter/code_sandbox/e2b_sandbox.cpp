// vorn_tools.code_interpreter.code_sandbox.e2b_sandbox: the sandbox backend
// that runs code in sandboxes of the hosted E2B service.
//
// Sandboxes are created through the E2B code-interpreter SDK, with retries of
// the service's transient failures and, on request, from the shared default
// template (ensured on a worker thread). A sandbox whose setup fails after the
// service started it is killed before the failure leaves the attempt. Code
// runs stream their output into bounded local copies, so that a run whose
// stream breaks still reports how far it got; every outcome of a run is an
// ExecutionResult. Files go in as one batch and come out through the signed
// download URL, falling back to the filesystem API within one time budget.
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

py::object logger(py::handle g) { return G(g, "logger"); }

// asyncio.CancelledError derives from BaseException, not Exception, so it is tested on its own
// where cancellation must still trigger cleanup.
bool is_cancellation(py::handle g, py::handle exc) {
    return vt::aio::is_instance(exc, G(g, "asyncio").attr("CancelledError"));
}

// A wall-clock start time in seconds; calculate_duration_ms later measures from it.
py::object now(py::handle g) { return G(g, "time").attr("time")(); }

py::object duration_since(py::handle g, py::handle start_time) { return G(g, "calculate_duration_ms")(start_time); }

// Every field is passed by keyword. failure defaults to None, and only transport failures pass a
// FailureDetail.
py::object create_result(py::handle g, py::handle outcome, py::handle code, py::handle stdout_, py::handle stderr_,
                         py::handle error, py::handle duration_ms, py::handle failure = py::none()) {
    return G(g, "ExecutionResult").attr("create")("status"_a = outcome, "code"_a = code, "stdout"_a = stdout_,
                                                  "stderr"_a = stderr_, "error"_a = error,
                                                  "duration_ms"_a = duration_ms, "failure"_a = failure);
}

[[noreturn]] void raise_not_initialized(py::handle g) { vt::aio::rethrow(G(g, "SandboxNotInitializedError")()); }

// `value or ""`
py::object text_or_empty(py::handle value) {
    if (value.is_none() || !truthy(value)) return py::str("");
    return py::reinterpret_borrow<py::object>(value);
}

// getattr(obj, name, "") with false values read as "".
py::object attr_or_empty(py::handle obj, const char* name) { return text_or_empty(py::getattr(obj, name, py::none())); }

// The streamed chunks of one stream, concatenated as delivered: each chunk
// keeps its own line ends, so the text is exactly what the program printed.
py::object joined_chunks(py::handle logs, const char* stream) {
    // A missing log object, or an empty chunk list for that stream, gives "".
    if (logs.is_none() || !truthy(logs)) return py::str("");
    py::object chunks = logs.attr(stream);
    if (chunks.is_none() || !truthy(chunks)) return py::str("");
    return py::str("").attr("join")(chunks);
}

// ------------------------------------------------------------- lifecycle

void e2b_init(py::dict g, py::object self, py::object language, py::object additional_packages) {
    kit::super_(self).attr("__init__")("language"_a = language, "additional_packages"_a = additional_packages);
    self.attr("sandbox") = py::none();
    self.attr("files") = py::none();
    self.attr("commands") = py::none();
}

// Both the SDK's and httpx's TimeoutException are listed because a timed-out create can surface
// from either layer. As a classmethod it is passed both to create_with_retry and as the classifier
// of SandboxStartError.
bool is_transient_create_error(py::dict g, py::object cls, py::object exc) {
    py::object httpx = G(g, "httpx");
    py::tuple kinds = py::make_tuple(G(g, "TimeoutException"), G(g, "RateLimitException"),
                                     httpx.attr("TimeoutException"), httpx.attr("ConnectError"));
    return vt::aio::is_instance(exc, kinds);
}

// One attempt of `create`: state is (class, named keywords, further keywords).
py::object create_attempt(py::tuple state) {
    py::object cls = state[0];
    py::dict named = py::reinterpret_borrow<py::dict>(state[1]);
    py::object further = state[2];
    py::object create_once = cls.attr("_create_once");
    // A fresh mapping for every attempt: the named keywords stay as they were.
    py::dict kw = py::reinterpret_steal<py::dict>(PyDict_Copy(named.ptr()));
    if (!kw) throw py::error_already_set();
    // A key in the further keywords that repeats a named one raises a TypeError worded like
    // Python's own. For example, kwargs holding "template" collides with the named template.
    for (py::handle key : further.attr("keys")()) {
        if (kw.contains(key)) {
            vt::aio::rethrow(py::handle(PyExc_TypeError)(
                kit::format(py::str("{}() got multiple values for keyword argument '{}'"),
                            py::getattr(create_once, "__qualname__", py::str("_create_once")), key)));
        }
        kw[key] = further[key];
    }
    // Each call builds a new _create_once coroutine, so every retry awaits a fresh attempt.
    return create_once(**kw);
}

Task create(py::dict g, py::object cls, py::object api_key, py::object domain, py::object template_,
            py::object language, py::object additional_packages, py::object sandbox_timeout,
            py::object create_retries, py::object create_backoff, py::object ensure_default_template,
            py::dict kwargs) {
    // First of all, so that nothing said later can show the key.
    G(g, "register_secret")(api_key);
    // The keywords go to resolve_sandbox_timeout as one dict argument named kwargs, not unpacked.
    py::object session_timeout = G(g, "resolve_sandbox_timeout")(sandbox_timeout, "kwargs"_a = kwargs);

    // An explicit template always wins; the default template is built only when that option is on
    // and no template was given.
    if (truthy(ensure_default_template) && template_.is_none()) {
        // The builder is loaded only on this opt-in path.
        py::object builder_type =
            G(g, "importlib")
                .attr("import_module")(py::str("vorn_tools.code_interpreter.code_template.e2b_template_builder"))
                .attr("E2BTemplateBuilder");
        py::object builder = builder_type("api_key"_a = api_key, "domain"_a = domain);
        // A worker thread that carries the caller's context, so the build span
        // nests under the creation span.
        template_ = co_await G(g, "asyncio").attr("to_thread")(builder.attr("ensure_default"));
    }
    // The template attribute is recorded even when it is None.
    set_span_attribute(g, "TEMPLATE_ID", template_);

    py::dict named;
    named["api_key"] = api_key;
    named["domain"] = domain;
    named["template"] = template_;
    named["language"] = language;
    named["additional_packages"] = additional_packages;
    named["session_timeout"] = session_timeout;
    kit::FunctionInfo info{"_attempt", "E2BSandbox.create.<locals>._attempt", g["__name__"], nullptr};
    // attempt takes no arguments: everything it needs is bound in (cls, named, kwargs).
    py::object attempt =
        kit::function<&create_attempt>(py::make_tuple(cls, named, kwargs), info, kit::Signature::parse("()"));

    // create_with_retry calls attempt, and _is_transient_create_error decides which failures get
    // another try. create_retries and create_backoff are passed through unchanged.
    py::object instance = co_await G(g, "create_with_retry")(
        attempt, "is_transient"_a = cls.attr("_is_transient_create_error"), "attempts"_a = create_retries,
        "backoff"_a = create_backoff);
    set_span_attribute(g, "SANDBOX_ID", instance.attr("sandbox_id"));
    co_return instance;
}

Task create_once(py::dict g, py::object cls, py::object api_key, py::object domain, py::object template_,
                 py::object language, py::object additional_packages, py::object session_timeout,
                 py::dict kwargs) {
    py::dict sdk_kwargs;
    sdk_kwargs["api_key"] = api_key;
    sdk_kwargs["domain"] = domain;
    sdk_kwargs["template"] = template_;
    sdk_kwargs["timeout"] = session_timeout;
    // The same duplicate check, against the keywords sent to the SDK: api_key, domain, template or
    // timeout inside kwargs raises a TypeError.
    for (auto item : kwargs) {
        if (sdk_kwargs.contains(item.first)) {
            vt::aio::rethrow(py::handle(PyExc_TypeError)(
                kit::format(py::str("create() got multiple values for keyword argument '{}'"), item.first)));
        }
        sdk_kwargs[item.first] = item.second;
    }

    py::object sandbox;
    py::object create_error;
    try {
        sandbox = co_await G(g, "AsyncSandbox").attr("create")(**sdk_kwargs);
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        create_error = exc;
    }
    if (create_error) {
        vt::aio::Handling handling(create_error);
        // No sandbox exists yet, so there is nothing to kill. The SDK error is wrapped as a
        // SandboxStartError with stage CREATE and chained from the original. It carries the
        // transient classifier, so create_with_retry can judge it.
        py::object error = G(g, "SandboxStartError")(
            py::str("Failed to start E2B sandbox: ") + py::str(create_error), "stage"_a = member(g, "Stage", "CREATE"),
            "classifier"_a = cls.attr("_is_transient_create_error"));
        vt::aio::raise_from(error, create_error);
    }

    // The service holds a live sandbox from here on: any failure kills it.
    std::exception_ptr failure;
    try {
        // The handles are attached before _setup_python_channels because package installs go
        // through execute_code, which refuses to run without them.
        py::object instance = cls("language"_a = language, "additional_packages"_a = additional_packages);
        instance.attr("sandbox") = sandbox;
        instance.attr("files") = sandbox.attr("files");
        instance.attr("commands") = sandbox.attr("commands");
        co_await instance.attr("_setup_python_channels")();
        co_return instance;
    } catch (...) {
        vt::aio::pass_unwind();
        failure = std::current_exception();
    }
    py::object exc = vt::aio::exception_object(failure);
    // The rollback runs for ordinary errors and for cancellation; any other BaseException skips
    // it. The original failure is rethrown afterwards in every case.
    if (is_ordinary(exc) || is_cancellation(g, exc)) {
        // The kill coroutine from _rollback is awaited through cls._shielded_rollback rather than
        // directly.
        co_await cls.attr("_shielded_rollback")(cls.attr("_rollback")(sandbox));
    }
    std::rethrow_exception(failure);
}

// A failed kill is only logged, so the setup failure that started the rollback stays the one that
// is raised.
Task rollback(py::dict g, py::object sandbox) {
    py::object error;
    try {
        co_await sandbox.attr("kill")();
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        error = exc;
    }
    if (error) {
        vt::aio::Handling handling(error);
        logger(g).attr("warning")(py::str("Failed to kill E2B sandbox after a failed create: ") + py::str(error));
    }
    co_return py::none();
}

// This is a silent no-op when there is no sandbox or the SDK object has no set_timeout. The call's
// result is awaited only when it is awaitable, so both a sync and an async set_timeout work. A
// failure is logged, not raised.
Task set_timeout(py::dict g, py::object self, py::object seconds_) {
    py::object sandbox = self.attr("sandbox");
    if (sandbox.is_none()) co_return py::none();
    py::object refresh = py::getattr(sandbox, "set_timeout", py::none());
    if (refresh.is_none()) co_return py::none();
    py::object error;
    try {
        py::object outcome = refresh(seconds_);
        if (py::hasattr(outcome, "__await__")) co_await outcome;
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        error = exc;
    }
    if (error) {
        vt::aio::Handling handling(error);
        logger(g).attr("warning")(py::str("Failed to set sandbox timeout to ") + py::str(seconds_) + py::str("s: ") +
                                  py::str(error));
    }
    co_return py::none();
}

py::object sandbox_id(py::dict g, py::object self) {
    py::object sandbox = self.attr("sandbox");
    if (sandbox.is_none()) return py::none();
    return py::getattr(sandbox, "sandbox_id", py::none());
}

// stacklevel 1 points at the Python line that called the native function, because there is no
// Python frame of this module in between.
void warn_reset_transport(py::handle g) {
    // Called from native code, level 1 is the caller's own line.
    G(g, "warnings").attr("warn")(G(g, "_RESET_TRANSPORT_DEPRECATION"), py::handle(PyExc_DeprecationWarning),
                                  "stacklevel"_a = 1);
}

// Both reset methods only emit the deprecation warning and change nothing.
void reset_transport_singleton(py::dict g) { warn_reset_transport(g); }

void reset_transport(py::dict g, py::object self) { warn_reset_transport(g); }

Task terminate(py::dict g, py::object self, py::object timeout) {
    py::object sandbox = self.attr("sandbox");
    // With no live sandbox there is nothing to kill.
    if (sandbox.is_none() || !truthy(sandbox)) co_return py::none();
    set_span_attribute(g, "SANDBOX_ID", self.attr("sandbox_id"));
    co_await G(g, "terminate_with_retry")(sandbox.attr("kill"), "timeout"_a = timeout,
                                          "error_message"_a = G(g, "_TERMINATE_FAILED"));
    // The handles are cleared only after terminate_with_retry returns. If it raises, they stay set
    // and the instance remains usable.
    self.attr("sandbox") = py::none();
    self.attr("files") = py::none();
    self.attr("commands") = py::none();
    co_return py::none();
}

// ------------------------------------------------------------- execution

void output_handler(py::tuple state, py::object message) {
    // state is (sink, forward). Trailing line ends are removed before the line is stored and
    // forwarded, so "hi\n" becomes "hi", and a None line becomes "". forward is the caller's
    // on_stdout or on_stderr callback, or None.
    py::object sink = state[0], forward = state[1];
    py::object line = text_or_empty(message.attr("line")).attr("rstrip")(py::str("\n"));
    sink.attr("append")(line);
    if (!forward.is_none()) forward(line);
}

// The handlers made per run share one signature and code: each is only an
// object holding its run's state.
py::object make_output_handler(py::dict g, py::object sink, py::object forward) {
    return kit::closure<&output_handler>(
        py::make_tuple(sink, forward),
        [&] {
            return kit::FunctionInfo{"handle", "E2BSandbox._make_output_handler.<locals>.handle", g["__name__"],
                                     nullptr};
        },
        "(message)");
}

// A falsy error gives "". head is "name: value" with any colons and spaces trimmed from both ends.
// For example, name "ValueError" with an empty value gives "ValueError". With a traceback, the
// result is the traceback, a line end only if it lacks one, then head. Without a traceback or
// head, str(error) is used.
py::object format_execution_error(py::dict g, py::object error) {
    if (!truthy(error)) return py::str("");
    py::object joined = py::str(attr_or_empty(error, "name")) + py::str(": ") + py::str(attr_or_empty(error, "value"));
    py::str head = py::str(py::str(joined).attr("strip")(py::str(": ")).attr("strip")());
    py::object traceback = attr_or_empty(error, "traceback");
    if (truthy(traceback)) {
        py::str text = py::str(traceback);
        if (!truthy(head)) return text.attr("strip")();
        // A traceback that already ends its last line is followed directly by
        // the summary; otherwise a line end separates them.
        py::object ends_line = text.attr("endswith")(py::str("\n"));
        py::str separator = truthy(ends_line) ? py::str("") : py::str("\n");
        return py::str(text + separator + head).attr("strip")();
    }
    if (truthy(head)) return head;
    return py::str(error);
}

py::object transport_failure_result(py::dict g, py::object self, py::object error, py::object code,
                                    py::object start_time, py::object stdout_, py::object stderr_) {
    // Only an httpx.ConnectError, a connection that never opened, counts as retry_safe with status
    // ERROR. Every other failure under the SDK gets UNKNOWN, because how far the code ran is not
    // known.
    bool retry_safe = vt::aio::is_instance(error, G(g, "httpx").attr("ConnectError"));
    py::object outcome = retry_safe ? status(g, "ERROR") : status(g, "UNKNOWN");
    set_span_status(g, outcome);
    py::object detail = G(g, "FailureDetail")("exception_type"_a = G(g, "qualified_type")(error),
                                              "retry_safe"_a = py::bool_(retry_safe));
    // The error text is the redacted exception chain, so secrets registered earlier do not reach
    // the result.
    return create_result(g, outcome, code, stdout_, stderr_, G(g, "redacted_chain")(error),
                         duration_since(g, start_time), detail);
}

Task execute_code(py::dict g, py::object self, py::object code, py::object timeout, py::object files,
                  py::object upload_dir, py::object env, py::object on_stdout, py::object on_stderr, py::dict kwargs) {
    // A missing handle raises SandboxNotInitializedError instead of returning a result.
    for (const char* handle : {"sandbox", "files", "commands"}) {
        py::object value = self.attr(handle);
        if (value.is_none() || !truthy(value)) raise_not_initialized(g);
    }
    py::object start_time = now(g);
    set_span_attribute(g, "SANDBOX_ID", self.attr("sandbox_id"));
    py::object sink_type = G(g, "BoundedOutputSink");
    // The sinks collect streamed lines during the run, so output printed before a broken stream
    // can still be returned.
    py::object streamed_stdout = sink_type(), streamed_stderr = sink_type();

    py::object effective_timeout;
    py::object setup_error;
    // A failure resolving the timeout or uploading files is returned as an ERROR result with empty
    // output; the code itself never ran.
    try {
        effective_timeout = G(g, "resolve_timeout")(timeout);
        if (truthy(files)) co_await self.attr("_upload_files")(files, upload_dir);
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        setup_error = exc;
    }
    if (setup_error) {
        set_span_attribute(g, "STATUS", py::str("error"));
        py::str empty("");
        co_return create_result(g, status(g, "ERROR"), code, empty, empty, setup_error, duration_since(g, start_time));
    }

    py::dict run_kwargs;
    run_kwargs["language"] = self.attr("language");
    // When resolve_timeout gives None, the SDK is sent 0 instead of None.
    run_kwargs["timeout"] = effective_timeout.is_none() ? py::object(py::int_(0)) : effective_timeout;
    if (!env.is_none()) run_kwargs["envs"] = env;
    // Each run gets new handlers that bind its own sinks and the caller's callbacks.
    py::object make_handler = self.attr("_make_output_handler");
    run_kwargs["on_stdout"] = make_handler(streamed_stdout, on_stdout);
    run_kwargs["on_stderr"] = make_handler(streamed_stderr, on_stderr);

    py::object failure;
    try {
        py::object result = co_await self.attr("sandbox").attr("run_code")(code, **run_kwargs);
        py::object duration_ms = duration_since(g, start_time);
        // An exception raised by the user's code comes back in result.error, so the run completes
        // with status ERROR rather than raising.
        py::object outcome = truthy(result.attr("error")) ? status(g, "ERROR") : status(g, "SUCCESS");
        set_span_status(g, outcome);
        py::object logs = result.attr("logs");
        // On success the output comes from the result's own logs; the sinks are used only after a
        // failure.
        py::object stdout_ = joined_chunks(logs, "stdout");
        py::object stderr_ = joined_chunks(logs, "stderr");
        py::object error_text = self.attr("_format_execution_error")(result.attr("error"));
        co_return create_result(g, outcome, code, stdout_, stderr_, error_text, duration_ms);
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        failure = exc;
    }

    vt::aio::Handling handling(failure);
    py::object recovered_stdout = streamed_stdout.attr("render")();
    py::object recovered_stderr = streamed_stderr.attr("render")();
    // The SDK's timeout is one of its SandboxExceptions: it is matched first.
    if (vt::aio::is_instance(failure, G(g, "TimeoutException"))) {
        set_span_attribute(g, "STATUS", py::str("timeout"));
        co_return create_result(g, status(g, "TIMEOUT"), code, recovered_stdout, recovered_stderr, failure,
                                duration_since(g, start_time));
    }
    // An SDK or authentication failure with no output recovered becomes an ERROR result. With some
    // output recovered it falls through to _transport_failure_result and keeps that output. For
    // example, a stream that broke after printing "step 1" gives UNKNOWN with stdout "step 1".
    if (vt::aio::is_instance(failure, py::make_tuple(G(g, "SandboxException"), G(g, "AuthenticationException")))) {
        if (!truthy(recovered_stdout) && !truthy(recovered_stderr)) {
            set_span_attribute(g, "STATUS", py::str("error"));
            py::str empty("");
            co_return create_result(g, status(g, "ERROR"), code, empty, empty, failure, duration_since(g, start_time));
        }
    }
    co_return self.attr("_transport_failure_result")(failure, code, start_time, "stdout"_a = recovered_stdout,
                                                     "stderr"_a = recovered_stderr);
}

Task execute_command(py::dict g, py::object self, py::object cmd, py::object env, py::object timeout) {
    for (const char* handle : {"sandbox", "commands"}) {
        py::object value = self.attr(handle);
        if (value.is_none() || !truthy(value)) raise_not_initialized(g);
    }
    py::object start_time = now(g);
    set_span_attribute(g, "SANDBOX_ID", self.attr("sandbox_id"));
    py::object effective_timeout = G(g, "resolve_timeout")(timeout);
    py::dict run_kwargs;
    run_kwargs["timeout"] = effective_timeout.is_none() ? py::object(py::int_(0)) : effective_timeout;
    if (!env.is_none()) run_kwargs["envs"] = env;

    py::object failure;
    try {
        py::object result = co_await self.attr("commands").attr("run")(cmd, **run_kwargs);
        py::object duration_ms = duration_since(g, start_time);
        set_span_attribute(g, "STATUS", py::str("success"));
        // Success carries an empty error string.
        co_return create_result(g, status(g, "SUCCESS"), cmd, text_or_empty(result.attr("stdout")),
                                text_or_empty(result.attr("stderr")), py::str(""), duration_ms);
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        failure = exc;
    }

    vt::aio::Handling handling(failure);
    py::str empty("");
    // Both the exit and the timeout exceptions are SandboxExceptions of the
    // SDK: the narrower kinds are matched first.
    if (vt::aio::is_instance(failure, G(g, "CommandExitException"))) {
        set_span_attribute(g, "STATUS", py::str("error"));
        py::object reported = failure.attr("error");
        // The command ran and exited non-zero, so its own stdout and stderr are kept. The error
        // text is the exception's error field when truthy, else str() of the exception.
        py::object error_text = truthy(reported) ? py::str(reported) : py::str(failure);
        co_return create_result(g, status(g, "ERROR"), cmd, text_or_empty(failure.attr("stdout")),
                                text_or_empty(failure.attr("stderr")), error_text, duration_since(g, start_time));
    }
    if (vt::aio::is_instance(failure, G(g, "TimeoutException"))) {
        set_span_attribute(g, "STATUS", py::str("timeout"));
        co_return create_result(g, status(g, "TIMEOUT"), cmd, empty, empty, failure, duration_since(g, start_time));
    }
    if (vt::aio::is_instance(failure, py::make_tuple(G(g, "SandboxException"), G(g, "AuthenticationException")))) {
        set_span_attribute(g, "STATUS", py::str("error"));
        co_return create_result(g, status(g, "ERROR"), cmd, empty, empty, failure, duration_since(g, start_time));
    }
    // Anything else becomes a transport failure result with empty output.
    co_return self.attr("_transport_failure_result")(failure, cmd, start_time);
}

// ------------------------------------------------------------- file transfer

bool is_download_timeout(py::handle g, py::handle exc) {
    // Three kinds count as a timeout: the built-in TimeoutError that asyncio.wait_for raises,
    // httpx's timeout from the URL fetch, and the SDK's timeout from the filesystem read.
    return vt::aio::is_instance(exc, py::make_tuple(py::handle(PyExc_TimeoutError),
                                                    G(g, "httpx").attr("TimeoutException"),
                                                    G(g, "TimeoutException")));
}

Task download_file(py::dict g, py::object self, py::object file_path, py::object timeout) {
    if (self.attr("files").is_none()) raise_not_initialized(g);
    py::object effective_timeout = G(g, "resolve_timeout")(timeout, G(g, "DEFAULT_DOWNLOAD_TIMEOUT"));
    {
        py::dict attrs;
        attrs[member(g, "SpanAttr", "SANDBOX_ID")] = self.attr("sandbox_id");
        attrs[member(g, "SpanAttr", "FILE_PATH")] = file_path;
        G(g, "set_current_span_attributes")(**attrs);
    }
    // The same budget as the one `_read_file` splits, taken just before it:
    // when that read gives nothing once this deadline has passed, the URL
    // attempt used up the whole budget and the download timed out.
    py::object clock = G(g, "time").attr("monotonic");
    // With no timeout there is no deadline, and wait_for below waits without limit.
    py::object deadline = effective_timeout.is_none() ? py::none() : py::object(clock() + effective_timeout);
    py::object failure;
    bool spent = false;
    try {
        py::object read = self.attr("_read_file")(file_path, effective_timeout);
        py::object data = co_await G(g, "asyncio").attr("wait_for")(read, "timeout"_a = effective_timeout);
        // _read_file returns None only when no time was left for the filesystem. That happens
        // after its own deadline, which is taken just after this one, so the clock is then past
        // this deadline and the case is treated as a timeout.
        spent = data.is_none() && !deadline.is_none() && kit::compare(clock(), deadline, Py_GE);
        if (!spent) {
            set_span_attribute(g, "STATUS", py::str("success"));
            co_return data;
        }
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        failure = exc;
    }
    vt::aio::Handling handling(failure);
    // Every failure ends in None. A timeout is logged with stage DOWNLOAD; any other failure is
    // logged as a plain warning.
    if (spent || is_download_timeout(g, failure)) {
        set_span_attribute(g, "STATUS", py::str("timeout"));
        py::dict extra;
        extra["error_code"] = member(g, "Stage", "DOWNLOAD");
        logger(g).attr("warning")(kit::format(G(g, "DOWNLOAD_TIMEOUT_MESSAGE"), file_path, effective_timeout),
                                  "extra"_a = extra);
        co_return py::none();
    }
    set_span_attribute(g, "STATUS", py::str("error"));
    logger(g).attr("warning")(kit::format(py::str("Failed to download file {}: {}"), file_path, failure));
    co_return py::none();
}

Task read_file(py::dict g, py::object self, py::object file_path, py::object effective_timeout) {
    // With no budget, the URL fetch runs without a client timeout and the filesystem read gets
    // request_timeout 0.
    if (effective_timeout.is_none()) {
        py::object data = co_await self.attr("_download_via_url")(file_path, py::none());
        if (!data.is_none()) co_return data;
        py::object content = co_await self.attr("_read_via_filesystem")(file_path, py::int_(0));
        co_return content;
    }
    py::object clock = G(g, "time").attr("monotonic");
    py::object deadline = clock() + effective_timeout;
    py::object data =
        co_await self.attr("_download_via_url")(file_path, effective_timeout * G(g, "_URL_ATTEMPT_SHARE"));
    if (!data.is_none()) co_return data;
    py::object remaining = deadline - clock();
    // The URL attempt spent the whole budget: nothing is left for the
    // filesystem (a request timeout of 0 would mean no limit to E2B).
    if (!kit::compare(remaining, py::int_(0), Py_GT)) co_return py::none();
    py::object content = co_await self.attr("_read_via_filesystem")(file_path, remaining);
    co_return content;
}

Task download_via_url(py::dict g, py::object self, py::object file_path, py::object effective_timeout) {
    py::object sandbox = self.attr("sandbox");
    // With no sandbox, or an SDK object without download_url, this returns None so the caller
    // falls back to the filesystem.
    if (sandbox.is_none() || !py::hasattr(sandbox, "download_url")) co_return py::none();
    py::object response;
    py::object error;
    try {
        py::object url = sandbox.attr("download_url")(file_path);
        // download_url may return the URL string directly or something to await for it.
        if (!PyUnicode_Check(url.ptr())) url = co_await url;
        auto client = vt::aio::async_context(G(g, "httpx").attr("AsyncClient")("timeout"_a = effective_timeout));
        py::object http = co_await client.enter;
        std::exception_ptr ep;
        try {
            response = co_await http.attr("get")(url);
        } catch (...) {
            vt::aio::pass_unwind();
            ep = std::current_exception();
        }
        // The client context is always exited, and any exception from get is handed to its exit.
        co_await vt::aio::aexit(client.exit, ep);
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        error = exc;
    }
    if (error) {
        vt::aio::Handling handling(error);
        logger(g).attr("warning")(kit::format(py::str("URL download failed for {}: {}"), file_path, error));
        co_return py::none();
    }
    py::object code = response.attr("status_code");
    // Only status 200 returns content. Any other status, for example 404, is logged and gives
    // None, so the caller falls back to the filesystem.
    if (kit::compare(code, G(g, "httpx").attr("codes").attr("OK"), Py_EQ)) {
        co_return py::object(response.attr("content"));
    }
    logger(g).attr("warning")(kit::format(py::str("URL download for {} returned status {}"), file_path, code));
    co_return py::none();
}

Task read_via_filesystem(py::dict g, py::object self, py::object file_path, py::object request_timeout) {
    py::object content = co_await self.attr("files").attr("read")(file_path, "format"_a = py::str("bytes"),
                                                                  "request_timeout"_a = request_timeout);
    // PyObject_Bytes turns any bytes-like result into bytes, so callers always get bytes.
    PyObject* data = PyObject_Bytes(content.ptr());
    if (!data) throw py::error_already_set();
    co_return py::reinterpret_steal<py::object>(data);
}

Task write_files(py::dict g, py::object self, py::object entries) {
    py::list batch;
    py::object entry_type = G(g, "WriteEntry");
    for (py::handle entry : entries) {
        // Each entry must unpack to exactly a path and its data.
        std::vector<py::object> pair = kit::unpack(entry, 2);
        batch.append(entry_type("path"_a = pair[0], "data"_a = pair[1]));
    }
    py::object written = co_await self.attr("files").attr("write_files")(batch);
    py::int_ confirmed(py::len(written));
    py::int_ sent(py::len(batch));
    // A confirmed count that differs from the sent count raises. For example, 3 sent and 2
    // confirmed gives "Provider confirmed only 2 of 3 file(s) were written", which _upload_files
    // then reports as an upload failure.
    if (!confirmed.equal(sent)) {
        py::object message = kit::format(member(g, "UploadErrorMessage", "PARTIAL_WRITE"), confirmed, sent);
        vt::aio::rethrow(G(g, "SandboxExecutionError")(message, "stage"_a = member(g, "Stage", "EXECUTION")));
    }
    co_return py::none();
}

}  // namespace

VT_MODULE("vorn_tools.code_interpreter.code_sandbox.e2b_sandbox", false) {
    g["__doc__"] = "Sandbox backend running code in sandboxes of the hosted E2B service.";
    g["asyncio"] = py::module_::import("asyncio");
    g["importlib"] = py::module_::import("importlib");
    g["time"] = py::module_::import("time");
    g["warnings"] = py::module_::import("warnings");

    // The E2B SDKs are optional for the package as a whole and required here:
    // without them this module fails to load with the host's own import error.
    g["AsyncSandbox"] = kit::import_attr("e2b_code_interpreter", "AsyncSandbox");
    {
        py::module_ e2b = py::module_::import("e2b");
        for (const char* name : {"AuthenticationException", "CommandExitException", "RateLimitException",
                                 "SandboxException", "TimeoutException"}) {
            g[name] = e2b.attr(name);
        }
    }
    g["WriteEntry"] = kit::import_attr("e2b.sandbox.filesystem.filesystem", "WriteEntry");
    g["httpx"] = py::module_::import("httpx");

    {
        g["CodeInterpreterSandbox"] = kit::import_attr(
            "vorn_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", "CodeInterpreterSandbox");
        py::module_ constants = py::module_::import("vorn_tools.code_interpreter.code_sandbox.constants");
        for (const char* name : {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS",
                                 "DEFAULT_UPLOAD_DIR", "DOWNLOAD_TIMEOUT_MESSAGE", "Language",
                                 "UploadErrorMessage"}) {
            g[name] = constants.attr(name);
        }
        py::module_ models = py::module_::import("vorn_tools.code_interpreter.code_sandbox.models");
        for (const char* name : {"ExecutionResult", "ExecutionStatus", "FailureDetail"}) g[name] = models.attr(name);
        py::module_ utils = py::module_::import("vorn_tools.code_interpreter.code_sandbox.utils");
        for (const char* name : {"BoundedOutputSink", "calculate_duration_ms", "create_with_retry",
                                 "resolve_sandbox_timeout", "resolve_timeout", "terminate_with_retry"}) {
            g[name] = utils.attr(name);
        }
        py::module_ errors = py::module_::import("vorn_tools.code_interpreter.errors");
        for (const char* name : {"SandboxExecutionError", "SandboxNotInitializedError", "SandboxStartError", "Stage"}) {
            g[name] = errors.attr(name);
        }
        py::module_ observability = py::module_::import("vorn_tools.code_interpreter.observability");
        for (const char* name : {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"}) {
            g[name] = observability.attr(name);
        }
        py::module_ redaction = py::module_::import("vorn_tools.code_interpreter.redaction");
        for (const char* name : {"get_redacting_logger", "qualified_type", "redacted_chain", "register_secret"}) {
            g[name] = redaction.attr(name);
        }
    }
    g["logger"] = g["get_redacting_logger"](g["__name__"]);

    g["_TERMINATE_FAILED"] = py::str("Failed to terminate E2B sandbox: {}");
    // The fraction of a download budget given to the signed-URL attempt in _read_file.
    g["_URL_ATTEMPT_SHARE"] = py::float_(0.5);
    g["_RESET_TRANSPORT_DEPRECATION"] = py::str(
        "E2BSandbox.reset_transport() is a no-op and is scheduled for removal in the next minor release. E2B's "
        "pyqwest transports are not bound to an event loop, so there is no transport state to reset; stop calling "
        "it.");

    kit::ClassBuilder b(g, "E2BSandbox", py::make_tuple(g["CodeInterpreterSandbox"]),
                        "Implementation of Sandbox interface for E2B");
    // The label used by backend_label in spans and in upload error messages.
    b.attr("_BACKEND", py::str("e2b"));
    b.attr("_DEFAULT_UPLOAD_DIR", g["DEFAULT_UPLOAD_DIR"]);

    py::dict backend_attr;
    // This backend attribute is added to every span opened by the traced methods of this class.
    backend_attr[g["SpanAttr"].attr("BACKEND")] = py::str("e2b");
    auto traced = [&](const char* span) { return g["traced"](g["SpanName"].attr(span), **backend_attr); };
    // Functions built through info are marked async, because their bodies are coroutines.
    auto info = [&](const char* name, const char* doc) {
        kit::FunctionInfo fi{name, b.qualname() + "." + name, g["__name__"], doc};
        fi.is_async = true;
        return fi;
    };

    b.def<&e2b_init>("__init__", "(self, language=?, additional_packages=None)",
                     "Don't use this method directly. Use `E2BSandbox.create()` instead.", kit::None,
                     {g["Language"].attr("PYTHON")});
    b.def<&is_transient_create_error>("_is_transient_create_error", "(cls, exc)",
                                      "Whether a creation failure is worth another attempt: a timeout, a rate "
                                      "limit or a connection that could not be made.",
                                      kit::ClassMethod);
    // create is a traced classmethod; the default language is Language.PYTHON, bound at import
    // time.
    b.add("create",
          traced("CREATE")(kit::function<&create>(
              g, info("create", "Create an E2B sandbox and return a ready instance of the class."),
              kit::Signature::parse("(cls, api_key, domain=None, template=None, language=?, "
                                    "additional_packages=None, sandbox_timeout=None, create_retries=3, "
                                    "create_backoff=2.0, ensure_default_template=False, **kwargs)",
                                    {g["Language"].attr("PYTHON")}))),
          kit::ClassMethod);
    b.def<&create_once>("_create_once",
                        "(cls, *, api_key, domain, template, language, additional_packages, session_timeout, "
                        "**kwargs)",
                        "One creation attempt; a sandbox whose setup fails is killed before the failure leaves.",
                        kit::ClassMethod | kit::Async);
    b.def<&rollback>("_rollback", "(sandbox)", "Kill a sandbox whose setup failed; a failed kill is only logged.",
                     kit::StaticMethod | kit::Async);
    b.add("execute_code",
          traced("EXECUTE_CODE")(kit::function<&execute_code>(
              g, info("execute_code", "Run code in the sandbox and return an ExecutionResult."),
              kit::Signature::parse("(self, code, timeout=None, files=None, upload_dir=None, env=None, "
                                    "on_stdout=None, on_stderr=None, **kwargs)"))),
          kit::None);
    b.def<&format_execution_error>("_format_execution_error", "(error)",
                                   "Readable text of the SDK's execution error: the traceback, then the summary.",
                                   kit::StaticMethod);
    b.def<&make_output_handler>("_make_output_handler", "(sink, forward)",
                                "Handler recording each streamed line in `sink`, then forwarding it.",
                                kit::StaticMethod);
    b.def<&transport_failure_result>("_transport_failure_result",
                                     "(self, error, code, start_time, *, stdout='', stderr='')",
                                     "Result of a failure beneath the SDK's own exception types.");
    b.add("execute_command",
          traced("EXECUTE_COMMAND")(kit::function<&execute_command>(
              g, info("execute_command", "Run a shell command in the sandbox and return an ExecutionResult."),
              kit::Signature::parse("(self, cmd, *, env=None, timeout=None)"))),
          kit::None);
    b.def<&set_timeout>("set_timeout", "(self, seconds)",
                        "Renew the sandbox's lifetime on the service; a failure is only logged.", kit::Async);
    b.property<&sandbox_id>("sandbox_id", "Identifier of the live sandbox, None while there is none.");
    b.def<&reset_transport_singleton>("reset_transport_singleton", "()",
                                      "Deprecated no-op, scheduled for removal in the next minor release.",
                                      kit::StaticMethod);
    b.def<&reset_transport>("reset_transport", "(self)",
                            "Deprecated no-op, scheduled for removal in the next minor release.");
    // The kill timeout defaults to DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS.
    b.add("terminate",
          traced("TERMINATE")(kit::function<&terminate>(
              g, info("terminate", "Kill the sandbox; a failure leaves the instance live."),
              kit::Signature::parse("(self, *, timeout=?)", {g["DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"]}))),
          kit::None);
    b.add("download_file",
          traced("DOWNLOAD")(kit::function<&download_file>(
              g, info("download_file", "Content of a file in the sandbox, or None when the download fails."),
              kit::Signature::parse("(self, file_path, *, timeout=?)", {g["DEFAULT_DOWNLOAD_TIMEOUT"]}))),
          kit::None);
    b.def<&read_file>("_read_file", "(self, file_path, effective_timeout)",
                      "The signed URL first, then the filesystem, within one time budget.", kit::Async);
    b.def<&read_via_filesystem>("_read_via_filesystem", "(self, file_path, request_timeout)",
                                "Read the file through the filesystem API.", kit::Async);
    b.def<&download_via_url>("_download_via_url", "(self, file_path, effective_timeout=None)",
                             "Fetch the file from its signed download URL; None when that fails.", kit::Async);
    b.def<&write_files>("_write_files", "(self, entries)",
                        "Write every (path, bytes) entry in one batch and check that all were confirmed.",
                        kit::Async);
    // The class is built with CodeInterpreterSandbox's own type, so it keeps the same metaclass as
    // its base.
    b.build(py::type::handle_of(g["CodeInterpreterSandbox"]));
}
