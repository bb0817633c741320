// vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox: the
// sandbox backend that runs code, shell commands and file transfers in a
// session of the Amazon Bedrock AgentCore code-interpreter service.
//
// The provider session is started lazily by the first operation that needs
// it, with the additional packages installed into it, and started afresh
// after every terminate. Every execution becomes an ExecutionResult whose
// failure detail tells whether repeating the request is safe.
#include <exception>

#include "runtime/kit.hpp"
#include "vorn_tools/code_interpreter/code_sandbox/backend_support.hpp"
#include "vt_embedded.hpp"

namespace py = pybind11;
namespace kit = vt::kit;
using vt::aio::Task;
using namespace pybind11::literals;

namespace {

using namespace vt::backend;

// ------------------------------------------------------------------ helpers

using kit::compare;
using kit::truthy;


py::object str_of(const char* text) { return py::str(text); }


// mapping.get(key, default); a plain dict (what the client delivers) is read
// in place.
py::object get(py::handle mapping, py::handle key, py::handle default_ = py::none()) {
    // An exact dict takes the C lookup, which tells a missing key (NULL with no error set) apart
    // from a failing hash or comparison (NULL with an error set). Dict subclasses and other
    // mappings go through their own `get` method.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(default_);
    }
    return vcall(get_attr(mapping, "get"), {key, default_});
}

// Unlike `set_span_attribute`, this sends several attributes in one call, passing each key of
// `attrs` as a keyword.
void set_span_attributes(py::handle g, py::dict attrs) { G(g, "set_current_span_attributes")(**attrs); }


py::object logger(py::handle g) { return G(g, "logger"); }

// Builds the `extra` mapping for a log record, tagging the record with one `Stage` member under
// the key `error_code`.
py::dict error_code(py::handle g, const char* stage) {
    py::dict extra;
    extra["error_code"] = member(g, "Stage", stage);
    return extra;
}

// The arguments every invoke request starts with.
py::dict invoke_arguments(py::handle g, py::handle self, const char* operation, py::handle arguments) {
    // `_session_id` is read at call time, so a request built before `_ensure_started` has finished
    // carries None as its session.
    py::dict kw;
    kw["codeInterpreterIdentifier"] = member(g, "ClientConfig", "CODE_INTERPRETER_ID");
    kw["sessionId"] = get_attr(self, "_session_id");
    kw["name"] = member(g, "Operation", operation);
    kw["arguments"] = arguments;
    return kw;
}

py::object wait_for(py::handle g, py::handle awaitable, py::handle timeout) {
    // The names tuple is built on the first call and kept; the awaitable is passed by position and
    // the timeout by keyword.
    static PyObject* const names = keyword_names({"timeout"});
    return vcall(get_attr(G(g, "asyncio"), "wait_for"), {awaitable, timeout}, names);
}

// How the interpreter names a callable in its own argument errors.
py::object callable_label(py::handle fn) {
    // Matches the interpreter's own wording in argument errors: `module.qualname()` for callables
    // outside builtins, `qualname()` for builtins, and `str(fn)` when there is no string qualname.
    py::object qualname = py::getattr(fn, "__qualname__", py::none());
    if (PyErr_Occurred()) PyErr_Clear();
    if (!PyUnicode_Check(qualname.ptr())) return py::str(fn);
    py::object module = py::getattr(fn, "__module__", py::none());
    if (PyUnicode_Check(module.ptr()) && !module.equal(py::str("builtins"))) {
        return kit::format(py::str("{}.{}()"), module, qualname);
    }
    return kit::format(py::str("{}()"), qualname);
}

// The TypeError is built from `message` and raised through the runtime, so Python callers see an
// ordinary TypeError.
[[noreturn]] void raise_type_error(py::handle message) { vt::aio::rethrow(py::handle(PyExc_TypeError)(message)); }

void register_credentials(py::handle g, py::dict session_kwargs) {
    // Only these two keys are registered as secrets, and only when their value is a str; a None or
    // missing value is skipped, and the access key id is not registered.
    for (const char* name : {"aws_secret_access_key", "aws_session_token"}) {
        py::str key(name);
        if (!session_kwargs.contains(key)) continue;
        py::object value = session_kwargs[key];
        if (PyUnicode_Check(value.ptr())) G(g, "register_secret")(value);
    }
}

// Settings of every client this backend makes: the SDK makes one attempt per
// call, so that neither a code run nor a session start is ever repeated
// behind the backend's back. botocore merges them over the session's own
// default client settings.
py::object client_config(py::handle g) {
    // For example, `total_max_attempts` set to 1 means a single try and no retries.
    py::dict retries;
    retries["total_max_attempts"] = py::int_(1);
    return G(g, "BotoConfig")("retries"_a = retries);
}

// --------------------------------------------------------------- construction

void sandbox_init(py::dict g, py::object self, py::object region, py::object aws_access_key_id,
                  py::object aws_secret_access_key, py::object language, py::object session_timeout,
                  py::object sandbox_timeout, py::object aioboto3_session_kwargs, py::object additional_packages) {
    // This runs before anything else here, because the install-time warning below reads
    // `self.additional_packages`.
    kit::super_(self)
        .attr("__init__")("language"_a = language, "additional_packages"_a = additional_packages);

    // The given name is lowered before it is compared with `Language.PYTHON`; any language that
    // does not match raises ValueError with the UNSUPPORTED_LANGUAGE text.
    if (!language.attr("lower")().equal(member(g, "Language", "PYTHON"))) {
        py::object message = kit::format(member(g, "ErrorMessage", "UNSUPPORTED_LANGUAGE"), language);
        vt::aio::rethrow(py::handle(PyExc_ValueError)(message));
    }
    self.attr("region") = region;
    // Both the current and the legacy timeout argument are handed to `resolve_sandbox_timeout`,
    // which decides the session lifetime. The warning on the next line reads this value, so the
    // two steps must stay in this order.
    self.attr("session_timeout") =
        G(g, "resolve_sandbox_timeout")(sandbox_timeout, "legacy_timeout"_a = session_timeout);
    self.attr("_warn_if_session_outlived_by_install")();

    // Session(aws_access_key_id=..., aws_secret_access_key=..., region_name=..., **kwargs)
    py::object session_type = G(g, "aioboto3").attr("Session");
    py::dict kw;
    kw["aws_access_key_id"] = aws_access_key_id;
    kw["aws_secret_access_key"] = aws_secret_access_key;
    kw["region_name"] = region;
    // Extra session arguments are merged the way `**kwargs` is merged at a call, and they fail
    // with the interpreter's own TypeError texts.
    if (truthy(aioboto3_session_kwargs)) {
        py::object extra = aioboto3_session_kwargs;
        // As with `**`, anything that is a dict or has a `keys` method is accepted as a mapping.
        if (!PyDict_Check(extra.ptr()) && !py::hasattr(extra, "keys")) {
            raise_type_error(kit::format(py::str("{} argument after ** must be a mapping, not {}"),
                                         callable_label(session_type), py::type::handle_of(extra).attr("__name__")));
        }
        // As the interpreter does: repeated names while merging, key types at the call.
        bool all_strings = true;
        for (py::handle key : extra.attr("keys")()) {
            // A key that repeats one of the three explicit arguments, for example `region_name`,
            // is rejected rather than overriding the explicit value.
            if (kw.contains(key)) {
                raise_type_error(kit::format(py::str("{} got multiple values for keyword argument '{}'"),
                                             callable_label(session_type), key));
            }
            all_strings = all_strings && PyUnicode_Check(key.ptr());
            kw[key] = extra[key];
        }
        // Non-string keys are reported only after the merge is done, so a duplicate name is
        // reported before a bad key type.
        if (!all_strings) raise_type_error(py::str("keywords must be strings"));
    }
    // The secret key and a session token are masked wherever they might be
    // echoed: error texts, log records, spans, results.
    register_credentials(g, kw);
    self.attr("aioboto3_session") = session_type(**kw);

    // These fields start empty. `_start_session` fills them, and `terminate` empties them again.
    self.attr("_client") = py::none();
    self.attr("_client_context") = py::none();
    self.attr("_session_id") = py::none();
    self.attr("_is_started") = py::bool_(false);
    // Serialises concurrent first uses so that they share one session.
    self.attr("_start_lock") = py::none();
    self.attr("_start_owner") = py::none();
    logger(g).attr("info")(kit::format(py::str("BedrockAgentCoreSandbox initialized in region {} (lazy start)"), region));
}

void warn_if_session_outlived_by_install(py::dict g, py::object self) {
    py::object packages = self.attr("additional_packages");
    py::object lifetime = self.attr("session_timeout");
    py::object budget = G(g, "DEFAULT_INSTALL_TIMEOUT");
    // No warning is logged when no packages are requested or when the lifetime is at least the
    // install budget. For example, a lifetime of 300 against a budget of 600, with packages
    // requested, logs the warning.
    if (!truthy(packages) || compare(lifetime, budget, Py_GE)) return;
    logger(g).attr("warning")(kit::format(
        py::str("sandbox_timeout={}s is below the {}s install budget, so installing {} may outlive the session. "
                "Pass sandbox_timeout={} or higher when using additional_packages."),
        lifetime, budget, packages, G(g, "DEFAULT_SANDBOX_TIMEOUT")));
}

// ------------------------------------------------------------------ lifecycle

Task rollback(py::dict g, py::object self) {
    // `terminate()` only builds the coroutine here. `_shielded_rollback` shields it, bounds the
    // wait by its default kill timeout, and swallows ordinary errors and cancellation, so the
    // caller's own failure is the one that surfaces.
    py::object teardown = self.attr("terminate")();
    co_await self.attr("_shielded_rollback")(teardown);
    co_return py::none();
}

Task ensure_started(py::dict g, py::object self) {
    py::object asyncio = G(g, "asyncio");
    if (truthy(get_attr(self, "_is_started"))) {
        // A start still in progress (its package installation runs code
        // through this object) counts as started only for the task running it.
        py::object owner = py::getattr(self, kit::interned("_start_owner"), py::none());
        // `_start_owner` is None once no start is running, so every caller returns here; while a
        // start is running, only the task doing it returns, and every other caller waits on the
        // lock below.
        if (owner.is_none() || owner.is(vcall(get_attr(asyncio, "current_task"), {}))) co_return py::none();
    }
    py::object lock = py::getattr(self, "_start_lock", py::none());
    if (lock.is_none()) {
        // The lock is created on first need rather than in `__init__`, and it is kept on the
        // object for every later call.
        lock = asyncio.attr("Lock")();
        self.attr("_start_lock") = lock;
    }
    co_await lock.attr("acquire")();
    std::exception_ptr failure;
    try {
        // This is re-checked under the lock. A waiter queued behind a successful start finds the
        // flag set and returns, so concurrent first callers share one session. After a failed
        // start, which the rollback leaves unset, the next waiter tries its own start.
        if (!truthy(self.attr("_is_started"))) {
            // The starting task is recorded so that the package installation's own `execute_code`
            // calls, made from this task, pass the fast path above instead of waiting on the lock
            // this task holds.
            self.attr("_start_owner") = asyncio.attr("current_task")();
            try {
                co_await self.attr("_start_session")();
            } catch (...) {
                vt::aio::pass_unwind();
                failure = std::current_exception();
            }
            // The owner is cleared after both a successful and a failed start.
            self.attr("_start_owner") = py::none();
        }
    } catch (...) {
        vt::aio::pass_unwind();
        failure = std::current_exception();
    }
    // The lock is released on every path before any failure is re-raised, so a failed start never
    // blocks the next caller.
    lock.attr("release")();
    if (failure) std::rethrow_exception(failure);
    co_return py::none();
}

Task start_session(py::dict g, py::object self) {
    // Phase A: client, context entry, start call.
    py::object start_error;  // an ordinary error
    py::object interrupt;    // a cancellation or another non-ordinary exception
    try {
        py::object client_context = self.attr("aioboto3_session")
                                        .attr("client")(member(g, "ClientConfig", "AWS_SERVICE_NAME"),
                                                        "config"_a = client_config(g));
        // The context is stored before it is entered, so a rollback through `terminate` finds a
        // context to release even when entering it or the start call fails.
        self.attr("_client_context") = client_context;
        py::object client = co_await client_context.attr("__aenter__")();
        self.attr("_client") = client;
        // The session name is the prefix followed by whole seconds. For example, a time of 12345.9
        // gives the suffix 12345.
        py::object now = py::int_(G(g, "time").attr("time")());
        py::object name = kit::format(py::str("{}{}"), member(g, "ClientConfig", "SESSION_NAME_PREFIX"), now);
        py::object response = co_await client.attr("start_code_interpreter_session")(
            "codeInterpreterIdentifier"_a = member(g, "ClientConfig", "CODE_INTERPRETER_ID"), "name"_a = name,
            "sessionTimeoutSeconds"_a = self.attr("session_timeout"));
        self.attr("_session_id") = response[member(g, "Field", "SESSION_ID")];
        // The started flag is set only after the identifier is stored, and before the package
        // installation below, which runs code through this object.
        self.attr("_is_started") = py::bool_(true);
        set_span_attribute(g, "SANDBOX_ID", self.attr("_session_id"));
        logger(g).attr("info")(kit::format(py::str("Started Bedrock session {} with {}s timeout"),
                                           self.attr("_session_id"), self.attr("session_timeout")));
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        // Ordinary errors become a SandboxStartError after the rollback. Cancellation and any
        // other non-Exception are re-raised unchanged, also after the rollback.
        if (is_ordinary(exc)) {
            start_error = exc;
        } else {
            interrupt = exc;
        }
    }
    // The rollback runs even when the start was cancelled, tearing down whatever part of the
    // session was made. Because it is shielded, it runs until it finishes or its timeout expires.
    if (interrupt) {
        co_await rollback(g, self);
        vt::aio::rethrow(interrupt);
    }
    if (start_error) {
        py::object message = kit::format(member(g, "ErrorMessage", "SESSION_START_FAILED"), start_error);
        // `exc_info` carries the original traceback into the redacting logger, and the record is
        // tagged with Stage.SESSION_START.
        logger(g).attr("error")(message, "exc_info"_a = start_error, "extra"_a = error_code(g, "SESSION_START"));
        co_await rollback(g, self);
        py::object error = G(g, "SandboxStartError")(message, "stage"_a = member(g, "Stage", "SESSION_START"));
        // The original error stays chained as the cause of the SandboxStartError.
        vt::aio::raise_from(error, start_error);
    }

    // Phase B: the package installation, through this object's own execute_code.
    std::exception_ptr install_failure;
    try {
        // When called from `_ensure_started`, this runs with `_is_started` already True and this
        // task recorded as the owner, so `execute_code` inside it does not wait on the start lock.
        co_await self.attr("_install_additional_packages")();
    } catch (...) {
        vt::aio::pass_unwind();
        install_failure = std::current_exception();
    }
    // Any installation failure, ordinary or not, tears the session down and is re-raised as it
    // was, without being wrapped.
    if (install_failure) {
        co_await rollback(g, self);
        std::rethrow_exception(install_failure);
    }
    co_return py::none();
}

Task set_timeout(py::dict g, py::object self, py::object seconds) {
    // Nothing is changed, because the lifetime was sent with the start call; the only effect is
    // this warning.
    logger(g).attr("warning")(kit::format(
        py::str("set_timeout({}) has no effect on BedrockAgentCoreSandbox. Pass session_timeout to __init__ instead."),
        seconds));
    co_return py::none();
}

// This is None before the first start and again after each terminate.
py::object sandbox_id(py::dict g, py::object self) { return self.attr("_session_id"); }

Task terminate(py::dict g, py::object self, py::object timeout) {
    // Zero and negative timeouts are rejected before anything else, even on a sandbox that was
    // never started.
    if (compare(timeout, py::int_(0), Py_LE)) {
        vt::aio::rethrow(py::handle(PyExc_ValueError)(py::str("`timeout` must be positive")));
    }
    // With no client context there is nothing to stop or release, so a second terminate, or one
    // before any start, returns quietly.
    if (self.attr("_client_context").is_none()) co_return py::none();
    set_span_attribute(g, "SANDBOX_ID", self.attr("sandbox_id"));

    // Stop step: a failure is only logged; a cancellation goes on after the release.
    std::exception_ptr interrupt;
    py::object client = self.attr("_client");
    py::object session_id = self.attr("_session_id");
    // The stop call needs both a client and a session id. After a start that failed before the id
    // arrived, only the release step below runs.
    if (!client.is_none() && !session_id.is_none()) {
        py::object stop_error;
        try {
            py::object stop = client.attr("stop_code_interpreter_session")(
                "codeInterpreterIdentifier"_a = member(g, "ClientConfig", "CODE_INTERPRETER_ID"),
                "sessionId"_a = session_id);
            // Only the stop call is bounded by `timeout`; leaving the client context below is not
            // bounded.
            co_await wait_for(g, stop, timeout);
            logger(g).attr("info")(kit::format(py::str("Stopped Bedrock session {}"), self.attr("_session_id")));
        } catch (...) {
            vt::aio::pass_unwind();
            py::object exc = caught_exception();
            if (is_ordinary(exc)) {
                stop_error = exc;
            } else {
                // The cancellation is held back so that the client context is still released and
                // the fields are cleared before it is re-raised.
                interrupt = std::current_exception();
            }
        }
        if (stop_error) {
            logger(g).attr("warning")(kit::format(member(g, "ErrorMessage", "SESSION_STOP_FAILED"), stop_error),
                                      "extra"_a = error_code(g, "TERMINATE"));
        }
    }

    // Release step. A cancellation while leaving the context propagates at
    // once and leaves the fields as they are.
    py::object client_context = self.attr("_client_context");
    if (!client_context.is_none()) {
        py::object close_error;
        try {
            co_await client_context.attr("__aexit__")(py::none(), py::none(), py::none());
        } catch (...) {
            vt::aio::pass_unwind();
            py::object exc = caught_exception();
            if (!is_ordinary(exc)) throw;
            close_error = exc;
        }
        if (close_error) {
            logger(g).attr("warning")(kit::format(py::str("Error closing client context: {}"), close_error));
        }
    }
    // The fields are reset even after a failed stop or a failed close, so the next
    // `_ensure_started` starts a fresh session.
    self.attr("_is_started") = py::bool_(false);
    self.attr("_client") = py::none();
    self.attr("_client_context") = py::none();
    self.attr("_session_id") = py::none();
    if (interrupt) std::rethrow_exception(interrupt);
    co_return py::none();
}

// ------------------------------------------------------------------ execution

py::object create_result(py::handle g, py::handle status_value, py::handle code, py::handle stdout_,
                         py::handle stderr_, py::handle error, py::handle duration_ms,
                         py::handle failure = py::none()) {
    // The names tuple is built once and has seven names for seven values, so every value goes by
    // keyword and none by position.
    static PyObject* const names =
        keyword_names({"status", "code", "stdout", "stderr", "error", "duration_ms", "failure"});
    return vcall(get_attr(G(g, "ExecutionResult"), "create"),
                 {status_value, code, stdout_, stderr_, error, duration_ms, failure}, names);
}

py::object duration_since(py::handle g, py::handle start_time) {
    return vcall(G(g, "calculate_duration_ms"), {start_time});
}

Task execute_code(py::dict g, py::object self, py::object code, py::object timeout, py::object files,
                  py::object upload_dir, py::object on_stdout, py::object on_stderr, py::dict kwargs) {
    // The start is lazy: the first `execute_code`, and the first one after each terminate, starts
    // a session before running anything.
    py::object starting = vcall(get_attr(self, "_ensure_started"), {});
    co_await starting;
    set_span_attribute(g, "SANDBOX_ID", get_attr(self, "sandbox_id"));
    // The same effective timeout bounds the invoke call below and is quoted in the timeout
    // message.
    py::object effective_timeout = vcall(G(g, "resolve_timeout"), {timeout});
    // The clock starts after the session start, so `duration_ms` leaves out the start but includes
    // any upload.
    py::object start_time = vcall(get_attr(G(g, "time"), "time"), {});
    py::str empty("");

    // Files are uploaded before the run. An ordinary upload failure becomes an ERROR result with
    // empty output and the masked error text, and the code is never sent.
    if (truthy(files)) {
        py::object upload_error;
        try {
            co_await self.attr("_upload_files")(files, upload_dir);
        } catch (...) {
            vt::aio::pass_unwind();
            py::object exc = caught_exception();
            if (!is_ordinary(exc)) throw;
            upload_error = exc;
        }
        if (upload_error) {
            logger(g).attr("error")(kit::format(py::str("Upload before execution failed: {}"), upload_error));
            py::object failed = status(g, "ERROR");
            set_span_status(g, failed);
            // No failure detail is passed here, so the result keeps the default None for
            // `failure`.
            co_return create_result(g, failed, code, empty, empty, G(g, "redacted_message")(upload_error),
                                    duration_since(g, start_time));
        }
    }

    py::object failure;
    try {
        py::dict arguments;
        // The service accepts the language name in lower case only.
        arguments[member(g, "Field", "LANGUAGE")] = vcall(get_attr(get_attr(self, "language"), "lower"), {});
        arguments[member(g, "Field", "CODE")] = code;
        py::dict request = invoke_arguments(g, self, "EXECUTE_CODE", arguments);
        py::object call = call_with_dict(get_attr(get_attr(self, "_client"), "invoke_code_interpreter"), request);
        // `wait_for` bounds only the time until the response arrives; draining its stream on the
        // next lines is not bounded by it.
        py::object response = co_await wait_for(g, call, effective_timeout);
        py::object draining = vcall(get_attr(self, "_parse_execution_response"), {response});
        py::tuple drained = co_await draining;
        py::object stdout_ = drained[0], stderr_ = drained[1], error = drained[2], stream_failure = drained[3];
        py::object duration_ms = duration_since(g, start_time);
        // A stream that broke off, or that ended with no result, becomes a transport-failure
        // result that keeps whatever stdout and stderr were drained before that.
        if (!stream_failure.is_none()) {
            co_return self.attr("_transport_failure_result")(stream_failure, code, start_time, "stdout"_a = stdout_,
                                                             "stderr"_a = stderr_);
        }
        // A non-empty error text, set only by a flagged event, makes the run ERROR even though the
        // call itself worked.
        py::object outcome = truthy(error) ? status(g, "ERROR") : status(g, "SUCCESS");
        set_span_status(g, outcome);
        co_return create_result(g, outcome, code, stdout_, stderr_, error, duration_ms);
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        // Cancellation propagates from here; only ordinary errors are turned into results below.
        if (!is_ordinary(exc)) throw;
        failure = exc;
    }

    // A timeout is reported as TIMEOUT with empty output and no failure detail.
    if (vt::aio::is_instance(failure, G(g, "asyncio").attr("TimeoutError"))) {
        logger(g).attr("warning")(kit::format(py::str("Code execution exceeded timeout of {}s"), effective_timeout));
        py::object timed_out = status(g, "TIMEOUT");
        set_span_status(g, timed_out);
        py::object message = kit::format(member(g, "ErrorMessage", "EXECUTION_TIMEOUT"), effective_timeout);
        co_return create_result(g, timed_out, code, empty, empty, message, duration_since(g, start_time));
    }
    // A ClientError is an answer from the service. A refusal, as decided by `_is_refusal`, is
    // marked retry-safe because nothing ran; any other ClientError goes to the transport
    // classifier.
    if (vt::aio::is_instance(failure, G(g, "ClientError"))) {
        if (truthy(self.attr("_is_refusal")(failure))) {
            logger(g).attr("error")(kit::format(py::str("Code execution rejected: {}"), failure));
            py::object refused = status(g, "ERROR");
            set_span_status(g, refused);
            py::object detail = G(g, "FailureDetail")("exception_type"_a = G(g, "qualified_type")(failure),
                                                      "retry_safe"_a = py::bool_(true));
            co_return create_result(g, refused, code, empty, empty, G(g, "redacted_message")(failure),
                                    duration_since(g, start_time), detail);
        }
        logger(g).attr("error")(kit::format(py::str("Code execution failed server-side: {}"), failure));
        co_return self.attr("_transport_failure_result")(failure, code, start_time);
    }
    // Any other ordinary error goes through the same retry-safety classification as a transport
    // failure.
    logger(g).attr("error")(kit::format(py::str("Code execution failed: {}"), failure));
    co_return self.attr("_transport_failure_result")(failure, code, start_time);
}

Task execute_command(py::dict g, py::object self, py::object cmd, py::object env, py::object timeout) {
    // A shell command runs as Python built from three embedded templates and executed through
    // `execute_code`, so it shares that method's lazy start, timeout and result handling.
    py::object env_setup = py::str("");
    if (truthy(env)) {
        py::str entry_template(vt::embedded::bedrock_command_env_entry_py_tmpl.data(),
                               vt::embedded::bedrock_command_env_entry_py_tmpl.size());
        py::list assignments;
        for (py::handle item : env.attr("items")()) {
            // Each environment key and value is inserted as its repr, so a string containing
            // quotes or backslashes stays a valid Python literal.
            py::tuple pair(py::reinterpret_borrow<py::object>(item));
            assignments.append(entry_template.attr("format")("key"_a = py::repr(pair[0]), "value"_a = py::repr(pair[1])));
        }
        py::str env_template(vt::embedded::bedrock_command_env_py_tmpl.data(),
                             vt::embedded::bedrock_command_env_py_tmpl.size());
        // The entries are joined with no separator, so any separator has to come from the entry
        // template itself.
        env_setup = env_template.attr("format")("assignments"_a = py::str("").attr("join")(assignments));
    }
    py::str script_template(vt::embedded::bedrock_command_py_tmpl.data(), vt::embedded::bedrock_command_py_tmpl.size());
    // The command is inserted as its repr as well, and is never spliced in as raw text.
    py::object code = script_template.attr("format")("env_setup"_a = env_setup, "command"_a = py::repr(cmd));
    py::object result = co_await self.attr("execute_code")(code, "timeout"_a = timeout);
    py::dict attrs;
    attrs[member(g, "SpanAttr", "SANDBOX_ID")] = self.attr("sandbox_id");
    // The sandbox id and the status value of the run's result are set on the current span in one
    // call.
    attrs[member(g, "SpanAttr", "STATUS")] = result.attr("status").attr("value");
    set_span_attributes(g, attrs);
    co_return result;
}

// Whether a transport failure proves that the request never left the client.
// The async SDK files every broken connection of its HTTP client under
// EndpointConnectionError, one reset after the whole request was sent
// included, so that class counts only when the client error it wraps (its
// `error` keyword) is a failure to establish the connection. The family's
// other classes (connect time-out, proxy and TLS set-up) are raised only
// while connecting.
bool never_written(py::handle g, py::handle error) {
    if (!vt::aio::is_instance(error, G(g, "_NEVER_WRITTEN"))) return false;
    if (!vt::aio::is_instance(error, G(g, "EndpointConnectionError"))) return true;
    // Without a dict `kwargs` there is no wrapped error to inspect, so the failure is not proven
    // to have happened before the write.
    py::object kwargs = py::getattr(error, "kwargs", py::none());
    if (!PyDict_Check(kwargs.ptr())) return false;
    // For example, an EndpointConnectionError wrapping a socket.gaierror from a failed name lookup
    // counts as never written, while one wrapping anything outside `_CONNECT_FAILURES` does not.
    py::object wrapped = get(kwargs, str_of("error"));
    return vt::aio::is_instance(wrapped, G(g, "_CONNECT_FAILURES"));
}

py::object transport_failure_result(py::dict g, py::object self, py::object error, py::object code,
                                    py::object start_time, py::object stdout_, py::object stderr_) {
    // `retry_safe` is True only when the request provably never left the client, and then the
    // status is ERROR; otherwise the status is UNKNOWN, because the code may have run.
    bool retry_safe = never_written(g, error);
    py::object outcome = retry_safe ? status(g, "ERROR") : status(g, "UNKNOWN");
    set_span_status(g, outcome);
    py::object detail = G(g, "FailureDetail")("exception_type"_a = G(g, "qualified_type")(error),
                                              "retry_safe"_a = py::bool_(retry_safe));
    // The error's text comes from the provider or the transport: masked.
    return create_result(g, outcome, code, stdout_, stderr_, G(g, "redacted_message")(error),
                         duration_since(g, start_time), detail);
}

bool is_refusal(py::dict g, py::object error) {
    // Missing metadata or a status code that is not an int is not a refusal. Any code from 400 up
    // to, but not including, 500 is a refusal: for example, 400 and 499 are refusals, while 500
    // and 503 are not.
    py::object metadata = get(error.attr("response"), str_of("ResponseMetadata"), py::dict());
    py::object code = get(metadata, str_of("HTTPStatusCode"));
    if (!PyLong_Check(code.ptr())) return false;
    py::object http = G(g, "HTTPStatus");
    return compare(http.attr("BAD_REQUEST"), code, Py_LE) && compare(code, http.attr("INTERNAL_SERVER_ERROR"), Py_LT);
}

// The line of a diagnostic text that names the error: the last one holding
// "Error" or "Exception", stripped; empty when there is none.
py::object error_line(py::object text) {
    // Lines are scanned from the last one back, so for a traceback ending in "ValueError: bad"
    // that final line is returned. The match is a case-sensitive substring test, so a lowercase
    // "error" does not count.
    py::list pieces = text.attr("strip")().attr("split")(py::str("\n"));
    py::str error_word("Error"), exception_word("Exception");
    for (Py_ssize_t i = static_cast<Py_ssize_t>(pieces.size()) - 1; i >= 0; --i) {
        py::object piece = pieces[i];
        if (PySequence_Contains(piece.ptr(), error_word.ptr()) == 1 ||
            PySequence_Contains(piece.ptr(), exception_word.ptr()) == 1) {
            return piece.attr("strip")();
        }
        // A containment test that failed returns -1 with an error set; that error is raised here
        // rather than being taken as "no match".
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return py::str("");
}

// The text items of a result's content, joined by line breaks.
py::object content_text(py::handle g, py::handle result) {
    // Items whose type is not TEXT, and texts that are not a non-empty str, are skipped; with no
    // text at all the result is an empty string.
    py::object content = get(result, member(g, "Field", "CONTENT"));
    py::list texts;
    if (truthy(content)) {
        py::object text_type = member(g, "ContentType", "TEXT");
        for (py::handle item : content) {
            if (!get(item, member(g, "Field", "TYPE")).equal(text_type)) continue;
            py::object text = get(item, member(g, "Field", "TEXT"));
            if (PyUnicode_Check(text.ptr()) && truthy(text)) texts.append(text);
        }
    }
    return py::str("\n").attr("join")(texts);
}

Task parse_execution_response(py::dict g, py::object self, py::object response) {
    py::object stdout_ = py::str(""), stderr_ = py::str(""), error_msg = py::str("");
    py::object failure;
    bool received = false;  // whether any event carried a result
    try {
        py::object stream = response[member(g, "Field", "STREAM")];
        py::object it = vt::aio::aiter(stream);
        for (;;) {
            py::object event = co_await vt::aio::next_item(it);
            // A null item from `next_item` marks the end of the stream and ends the loop.
            if (!event) break;
            py::object result = get(event, member(g, "Field", "RESULT"));
            // Events without a result, such as other event kinds, are skipped and do not count as
            // received.
            if (!truthy(result)) continue;
            received = true;
            bool flagged = truthy(get(result, member(g, "Field", "IS_ERROR")));
            py::object structured = get(result, member(g, "Field", "STRUCTURED_CONTENT"));
            py::object diagnostic;  // where a flagged event names its error
            py::object fallback = member(g, "ErrorMessage", "EXECUTION_FAILED");
            if (truthy(structured)) {
                // Each structured event replaces the previous stdout and stderr rather than adding
                // to them, so the last structured event wins.
                stdout_ = get(structured, member(g, "Field", "STDOUT"), py::str(""));
                stderr_ = get(structured, member(g, "Field", "STDERR"), py::str(""));
                if (!flagged) continue;
                // A flagged event that has structured output names its error through its stderr.
                diagnostic = stderr_;
            } else {
                if (!flagged) continue;
                // A failed run without structured output still is a failure;
                // its content text, when there is any, says what went wrong.
                // That text is the service's own, so it is masked.
                diagnostic = G(g, "redact")(content_text(g, result));
                py::object stripped = diagnostic.attr("strip")();
                // A non-empty masked content text replaces the generic EXECUTION_FAILED fallback
                // for this event.
                if (truthy(stripped)) fallback = stripped;
            }
            // A found error line always replaces the current message. Otherwise an earlier event's
            // message is kept, and the fallback is used only while the message is still empty.
            if (truthy(diagnostic)) {
                py::object line = error_line(diagnostic);
                if (truthy(line)) error_msg = line;
            }
            if (!truthy(error_msg)) error_msg = fallback;
        }
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        failure = exc;
    }
    if (!failure && !received) {
        // The stream ended (empty, cut short, or only events of unknown
        // types) and nothing says that the code ran, or that it did not.
        failure = py::handle(PyExc_EOFError)(G(g, "_NO_RESULT_MESSAGE"));
    }
    if (failure) {
        logger(g).attr("error")(kit::format(py::str("Error parsing execution response: {}"), failure));
        // A stream that broke off is released here, so its connection is not
        // left open; the close is best effort and never replaces the outcome.
        py::object close_error;
        try {
            co_await self.attr("_close_stream")(response);
        } catch (...) {
            vt::aio::pass_unwind();
            py::object exc = caught_exception();
            if (!is_ordinary(exc)) throw;
            close_error = exc;
        }
        if (close_error) {
            logger(g).attr("warning")(kit::format(py::str("Failed to close response stream: {}"), close_error));
        }
        // On failure the error text is empty and the failure goes in the fourth slot, while stdout
        // and stderr keep what was drained before the break.
        co_return py::make_tuple(stdout_, stderr_, py::str(""), failure);
    }
    co_return py::make_tuple(stdout_, stderr_, error_msg, py::none());
}

// ------------------------------------------------------------------ files

Task write_files(py::dict g, py::object self, py::object entries) {
    py::list content;
    for (py::handle entry : entries) {
        // Each entry must unpack into exactly two items, a path and its content, and all entries
        // go into one request.
        std::vector<py::object> pair = kit::unpack(entry, 2);
        py::dict item;
        item[member(g, "Field", "PATH")] = pair[0];
        item[member(g, "Field", "BLOB")] = pair[1];
        content.append(item);
    }
    py::dict arguments;
    arguments[member(g, "Field", "CONTENT")] = content;
    py::dict request = invoke_arguments(g, self, "WRITE_FILES", arguments);
    // No timeout bounds this call, and a failure of the call itself propagates to the caller.
    py::object response = co_await self.attr("_client").attr("invoke_code_interpreter")(**request);

    py::list errors;
    py::object stream = get(response, member(g, "Field", "STREAM"));
    if (!stream.is_none()) {
        py::object it = vt::aio::aiter(stream);
        for (;;) {
            py::object event = co_await vt::aio::next_item(it);
            if (!event) break;
            // A missing result gives an empty dict, which fails the IS_ERROR test below; only an
            // explicit None result is skipped here.
            py::object result = get(event, member(g, "Field", "RESULT"), py::dict());
            if (result.is_none()) continue;
            // Each flagged result is recorded as its str, and after the whole stream is read they
            // are joined with "; " into one SandboxExecutionError at the EXECUTION stage.
            if (truthy(get(result, member(g, "Field", "IS_ERROR")))) errors.append(py::str(result));
        }
    }
    if (errors.size()) {
        py::object error = G(g, "SandboxExecutionError")(py::str("; ").attr("join")(errors),
                                                         "stage"_a = member(g, "Stage", "EXECUTION"));
        vt::aio::rethrow(error);
    }
    co_return py::none();
}

Task download_file(py::dict g, py::object self, py::object file_path, py::object timeout) {
    // Unlike `execute_code`, a download never starts a session; it raises
    // SandboxNotInitializedError when none is started.
    if (!truthy(self.attr("_is_started"))) {
        vt::aio::rethrow(G(g, "SandboxNotInitializedError")(member(g, "ErrorMessage", "SESSION_NOT_STARTED")));
    }
    {
        py::dict attrs;
        attrs[member(g, "SpanAttr", "SANDBOX_ID")] = self.attr("sandbox_id");
        attrs[member(g, "SpanAttr", "FILE_PATH")] = file_path;
        set_span_attributes(g, attrs);
    }
    // The download default is given to `resolve_timeout` as the fallback for an unset timeout.
    py::object effective_timeout = G(g, "resolve_timeout")(timeout, G(g, "DEFAULT_DOWNLOAD_TIMEOUT"));

    // Failures that the stream parser logged and turned into None land here.
    py::object failures_var = G(g, "_stream_failures");
    py::list stream_failures;
    // A fresh list is installed for this download only. `_parse_file_response` appends the errors
    // it swallows to it, so a None caused by a broken stream can be told apart from an answer with
    // no content.
    py::object token = failures_var.attr("set")(stream_failures);
    py::object data;
    py::object failure;
    std::exception_ptr interrupt;
    try {
        // This timeout covers the whole read, request and stream parsing included, unlike the
        // timeout in `execute_code`.
        data = co_await wait_for(g, self.attr("_read_file")(file_path), effective_timeout);
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (is_ordinary(exc)) {
            failure = exc;
        } else {
            interrupt = std::current_exception();
        }
    }
    // The context variable is reset on every path, a cancellation included, before anything is
    // re-raised.
    failures_var.attr("reset")(token);
    if (interrupt) std::rethrow_exception(interrupt);

    // Ordinary failures never propagate from here: a timeout and any other error are both logged,
    // return None, and set TIMEOUT or ERROR on the span.
    if (failure) {
        if (vt::aio::is_instance(failure, G(g, "asyncio").attr("TimeoutError"))) {
            set_span_status(g, status(g, "TIMEOUT"));
            logger(g).attr("warning")(kit::format(G(g, "DOWNLOAD_TIMEOUT_MESSAGE"), file_path, effective_timeout),
                                      "extra"_a = error_code(g, "DOWNLOAD"));
            co_return py::none();
        }
        set_span_status(g, status(g, "ERROR"));
        logger(g).attr("warning")(kit::format(py::str("Failed to download file {}: {}"), file_path, failure));
        co_return py::none();
    }
    // Any recorded stream failure sets ERROR; otherwise the status is SUCCESS, even when the
    // answer held no file content and the data is None.
    set_span_status(g, stream_failures.size() ? status(g, "ERROR") : status(g, "SUCCESS"));
    co_return data;
}

Task read_file(py::dict g, py::object self, py::object file_path) {
    py::list paths;
    paths.append(file_path);
    py::dict arguments;
    arguments[member(g, "Field", "PATHS")] = paths;
    py::dict request = invoke_arguments(g, self, "READ_FILES", arguments);
    // The request itself is outside the try block: if it fails, there is no response stream to
    // close.
    py::object response = co_await self.attr("_client").attr("invoke_code_interpreter")(**request);
    py::object data;
    std::exception_ptr failure;
    try {
        data = co_await self.attr("_parse_file_response")(response);
    } catch (...) {
        vt::aio::pass_unwind();
        failure = std::current_exception();
    }
    // The stream is closed after parsing whether the parse succeeded or failed, and any parse
    // failure is re-raised afterwards.
    co_await self.attr("_close_stream")(response);
    if (failure) std::rethrow_exception(failure);
    co_return data;
}

Task close_stream(py::dict g, py::object response) {
    // A response without a stream, or a stream without `close`, needs nothing done. `close` may be
    // synchronous or asynchronous, and only an awaitable result is awaited.
    py::object stream = get(response, member(g, "Field", "STREAM"));
    if (stream.is_none()) co_return py::none();
    py::object close = py::getattr(stream, "close", py::none());
    if (close.is_none()) co_return py::none();
    py::object close_error;
    try {
        py::object outcome = close();
        if (truthy(G(g, "inspect").attr("isawaitable")(outcome))) co_await outcome;
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        close_error = exc;
    }
    if (close_error) {
        logger(g).attr("warning")(kit::format(py::str("Failed to close response stream: {}"), close_error));
    }
    co_return py::none();
}

py::object as_bytes(py::handle value) {
    // bytes pass through unchanged, str is encoded as UTF-8, and any other value gives None.
    if (PyBytes_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (PyUnicode_Check(value.ptr())) return value.attr("encode")(py::str("utf-8"));
    return py::none();
}

py::object extract_image_data(py::dict g, py::object self, py::object item) {
    // A non-image item gives None, so the caller goes on to the resource extractor; data that is
    // not a str is returned as delivered.
    if (!get(item, member(g, "Field", "TYPE")).equal(member(g, "ContentType", "IMAGE"))) return py::none();
    py::object data = get(item, member(g, "Field", "DATA"));
    // The client delivers bytes; text is taken as UTF-8, like a text blob.
    if (PyUnicode_Check(data.ptr())) return as_bytes(data);
    return data;
}

py::object extract_resource_data(py::dict g, py::object self, py::object item) {
    if (!get(item, member(g, "Field", "TYPE")).equal(member(g, "ContentType", "RESOURCE"))) return py::none();
    py::object resource = get(item, member(g, "Field", "RESOURCE"), py::dict());
    // An explicit None resource is replaced by an empty dict, just as a missing one is through the
    // default.
    if (resource.is_none()) resource = py::dict();
    py::object text = get(resource, member(g, "Field", "TEXT"));
    // Text takes priority over the blob; an empty text falls through to the blob, and a missing
    // blob gives None.
    if (truthy(text)) {
        if (PyBytes_Check(text.ptr())) return text;
        return text.attr("encode")(py::str("utf-8"));
    }
    py::object blob = get(resource, member(g, "Field", "BLOB"));
    if (!truthy(blob)) return py::none();
    return as_bytes(blob);
}

Task parse_file_response(py::dict g, py::object self, py::object response_stream) {
    py::object failure;
    try {
        py::object stream = get(response_stream, member(g, "Field", "STREAM"));
        // A missing stream means no content, so None is returned and nothing is recorded as a
        // failure.
        if (stream.is_none()) co_return py::none();
        py::object it = vt::aio::aiter(stream);
        for (;;) {
            py::object event = co_await vt::aio::next_item(it);
            if (!event) break;
            py::object result = get(event, member(g, "Field", "RESULT"), py::dict());
            if (result.is_none()) continue;
            py::object content = get(result, member(g, "Field", "CONTENT"));
            if (content.is_none()) continue;
            for (py::handle item : content) {
                py::object data = self.attr("_extract_image_data")(item);
                // Reading stops at the first item that yields image or resource data, leaving the
                // rest of the stream to the caller's close.
                if (truthy(data)) co_return data;
                data = self.attr("_extract_resource_data")(item);
                if (truthy(data)) co_return data;
            }
        }
        co_return py::none();
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        failure = exc;
    }
    logger(g).attr("error")(kit::format(py::str("Error parsing file response: {}"), failure));
    // Outside `download_file` the variable holds its default, None, so the failure is only logged.
    py::object failures = G(g, "_stream_failures").attr("get")();
    if (!failures.is_none()) failures.attr("append")(failure);
    co_return py::none();
}

}  // namespace

VT_MODULE("vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox", false) {
    g["__doc__"] = "Sandbox backend running code in a session of the Amazon Bedrock AgentCore code interpreter.";
    g["asyncio"] = py::module_::import("asyncio");
    g["contextvars"] = py::module_::import("contextvars");
    g["inspect"] = py::module_::import("inspect");
    g["time"] = py::module_::import("time");
    g["HTTPStatus"] = kit::import_attr("http", "HTTPStatus");

    // The AWS SDK is required: there is no mode without it.
    g["aioboto3"] = py::module_::import("aioboto3");
    {
        py::module_ exceptions = py::module_::import("botocore.exceptions");
        g["ClientError"] = exceptions.attr("ClientError");
        g["BotoConfig"] = kit::import_attr("botocore.config", "Config");
        // This is the SDK's own ConnectionError, not the builtin class of the same name.
        g["BotoConnectionError"] = exceptions.attr("ConnectionError");
        g["EndpointConnectionError"] = exceptions.attr("EndpointConnectionError");
    }
    // Failures raised before a request was written: nothing reached the sandbox.
    g["_NEVER_WRITTEN"] = py::make_tuple(g["BotoConnectionError"]);
    // What an EndpointConnectionError must wrap to be one of them: the HTTP
    // client's failure to establish a connection, or a failed name lookup.
    g["_CONNECT_FAILURES"] = py::make_tuple(kit::import_attr("aiohttp", "ClientConnectorError"),
                                            kit::import_attr("socket", "gaierror"));
    // This is the EOFError text used when an executeCode stream yields no result event.
    g["_NO_RESULT_MESSAGE"] =
        "No result was received: the response stream ended without one, so whether the code ran is unknown";

    {
        py::module_ constants = py::module_::import("vorn_tools.code_interpreter.code_sandbox.constants");
        // The constant tables are stored under short names, so `member(g, "Field", ...)` and
        // similar lookups find them at call time.
        g["ClientConfig"] = constants.attr("BedrockClientConfig");
        g["Operation"] = constants.attr("BedrockAgentCoreSandboxOperation");
        g["Field"] = constants.attr("BedrockAgentCoreSandboxField");
        g["ContentType"] = constants.attr("BedrockAgentCoreSandboxContentType");
        g["ErrorMessage"] = constants.attr("BedrockAgentCoreSandboxErrorMessage");
        for (const char* name : {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_INSTALL_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS",
                                 "DEFAULT_SANDBOX_TIMEOUT", "DOWNLOAD_TIMEOUT_MESSAGE", "Language"}) {
            g[name] = constants.attr(name);
        }
        py::module_ models = py::module_::import("vorn_tools.code_interpreter.code_sandbox.models");
        for (const char* name : {"ExecutionResult", "ExecutionStatus", "FailureDetail"}) g[name] = models.attr(name);
        py::module_ utils = py::module_::import("vorn_tools.code_interpreter.code_sandbox.utils");
        for (const char* name : {"calculate_duration_ms", "resolve_sandbox_timeout", "resolve_timeout"}) {
            g[name] = utils.attr(name);
        }
        py::module_ observability = py::module_::import("vorn_tools.code_interpreter.observability");
        for (const char* name : {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"}) {
            g[name] = observability.attr(name);
        }
        py::module_ errors = py::module_::import("vorn_tools.code_interpreter.errors");
        for (const char* name : {"SandboxExecutionError", "SandboxNotInitializedError", "SandboxStartError", "Stage"}) {
            g[name] = errors.attr(name);
        }
        py::module_ redaction = py::module_::import("vorn_tools.code_interpreter.redaction");
        for (const char* name : {"get_redacting_logger", "qualified_type", "redact", "redacted_message",
                                 "register_secret"}) {
            g[name] = redaction.attr(name);
        }
        g["CodeInterpreterSandbox"] =
            kit::import_attr("vorn_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", "CodeInterpreterSandbox");
    }
    g["logger"] = g["get_redacting_logger"](g["__name__"]);
    // The default is None, so `_parse_file_response` called outside `download_file` records
    // nothing.
    g["_stream_failures"] = g["contextvars"].attr("ContextVar")(py::str("_stream_failures"), "default"_a = py::none());

    kit::ClassBuilder b(g, "BedrockAgentCoreSandbox", py::make_tuple(g["CodeInterpreterSandbox"]),
                        "Sandbox running Python code, shell commands and file transfers in an Amazon Bedrock "
                        "AgentCore code-interpreter session, started lazily on first use.");
    // No default upload directory is set at class level; `_upload_files` receives the caller's
    // `upload_dir` as it was given.
    b.attr("_BACKEND", py::str("bedrock"));
    b.attr("_DEFAULT_UPLOAD_DIR", py::none());

    py::dict backend_attr;
    backend_attr[g["SpanAttr"].attr("BACKEND")] = py::str("bedrock");
    // Every traced method gets the backend attribute "bedrock" on its span in addition to its own
    // span name.
    auto traced = [&](const char* span) { return g["traced"](g["SpanName"].attr(span), **backend_attr); };
    auto add_traced = [&](const char* name, py::object fn, const char* span) {
        b.add(name, traced(span)(fn), kit::None);
    };
    auto info = [&](const char* name, const char* doc) {
        return kit::FunctionInfo{name, b.qualname() + "." + name, g["__name__"], doc};
    };

    // `region` defaults to ClientConfig.DEFAULT_REGION and `language` to Language.PYTHON; the two
    // defaults fill the two `?` marks in order.
    b.def<&sandbox_init>("__init__",
                         "(self, region=?, aws_access_key_id=None, aws_secret_access_key=None, language=?, "
                         "session_timeout=None, sandbox_timeout=None, aioboto3_session_kwargs=None, "
                         "additional_packages=None)",
                         nullptr, kit::None,
                         {g["ClientConfig"].attr("DEFAULT_REGION"), g["Language"].attr("PYTHON")});
    b.def<&warn_if_session_outlived_by_install>(
        "_warn_if_session_outlived_by_install", "(self)",
        "Warn when the session lifetime is shorter than the package installation budget.");
    b.def<&ensure_started>("_ensure_started", "(self)",
                           "Start the provider session unless one is started; concurrent callers share one start.");
    // `_start_session` is traced under the CREATE span, where the session id and any start failure
    // are recorded.
    add_traced("_start_session",
               kit::function<&start_session>(g, info("_start_session", "Start a provider session and install the "
                                                                         "additional packages into it."),
                                             kit::Signature::parse("(self)")),
               "CREATE");
    add_traced("execute_code",
               kit::function<&execute_code>(
                   g, info("execute_code", "Run Python code in the session and return an ExecutionResult."),
                   kit::Signature::parse("(self, code, timeout=None, files=None, upload_dir=None, on_stdout=None, "
                                         "on_stderr=None, **kwargs)")),
               "EXECUTE_CODE");
    add_traced("execute_command",
               kit::function<&execute_command>(
                   g, info("execute_command", "Run a shell command in the session and return an ExecutionResult."),
                   kit::Signature::parse("(self, cmd, *, env=None, timeout=None)")),
               "EXECUTE_COMMAND");
    b.def<&set_timeout>("set_timeout", "(self, seconds)",
                        "The session lifetime is fixed when the session starts: only warns.");
    b.property<&sandbox_id>("sandbox_id", "Identifier of the provider session, None while none is started.");
    // Shared by the stream, server-side and other failures of `execute_code`; the keyword-only
    // stdout and stderr default to empty strings.
    b.def<&transport_failure_result>("_transport_failure_result",
                                     "(self, error, code, start_time, *, stdout='', stderr='')",
                                     "Result of a failure beneath the client.");
    // Static, so it takes only the error; `self` is not needed to read the HTTP status.
    b.def<&is_refusal>("_is_refusal", "(error)", "Whether the service declined the call before running anything.",
                       kit::StaticMethod);
    b.def<&parse_execution_response>("_parse_execution_response", "(self, response)",
                                     "Drain an executeCode answer into (stdout, stderr, error, stream failure).");
    b.def<&write_files>("_write_files", "(self, entries)",
                        "Write every (path, bytes) entry with one writeFiles request.");
    // A traced download reports its file path and final status on the DOWNLOAD span.
    add_traced("download_file",
               kit::function<&download_file>(
                   g, info("download_file", "Content of a file in the session, or None when the download fails."),
                   kit::Signature::parse("(self, file_path, *, timeout=?)", {g["DEFAULT_DOWNLOAD_TIMEOUT"]})),
               "DOWNLOAD");
    b.def<&read_file>("_read_file", "(self, file_path)", "Read one file with a readFiles request; the stream is "
                                                         "closed on every way out.");
    // Static, because it needs only the response.
    b.def<&close_stream>("_close_stream", "(response)", "Close a response stream, best effort.", kit::StaticMethod);
    b.def<&extract_image_data>("_extract_image_data", "(self, content_item)");
    b.def<&extract_resource_data>("_extract_resource_data", "(self, content_item)");
    b.def<&parse_file_response>("_parse_file_response", "(self, response_stream)",
                                "The first file content in a readFiles answer, or None.");
    add_traced("terminate",
               kit::function<&terminate>(
                   g, info("terminate", "Stop the session and release the client; a failed stop is only logged."),
                   kit::Signature::parse("(self, *, timeout=?)", {g["DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"]})),
               "TERMINATE");
    // The class is built with the metaclass of CodeInterpreterSandbox, the type of that class
    // object.
    b.build(py::type::handle_of(g["CodeInterpreterSandbox"]));
}
