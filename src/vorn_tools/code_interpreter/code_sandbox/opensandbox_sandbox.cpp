// vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox: the sandbox
// backend that runs code in a container of a self-hosted OpenSandbox server.
//
// Code runs in the Jupyter kernel inside the container, reached through the
// OpenSandbox code-interpreter SDK; shell commands and files go through the
// container's execution daemon (execd), reached through the OpenSandbox SDK.
// Creation retries the server's transient failures and tears down every
// half-built container before the failure leaves the attempt.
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

// True when the exception is an asyncio.CancelledError; create_once uses this so that a cancelled
// attempt, like an ordinary failure, still tears down the container it had already made.
bool is_cancellation(py::handle g, py::handle exc) {
    return vt::aio::is_instance(exc, G(g, "asyncio").attr("CancelledError"));
}

// The module's redacting logger, bound at import from get_redacting_logger.
py::object logger(py::handle g) { return G(g, "logger"); }


// Wraps a number of seconds in datetime.timedelta, the form the SDK's timeouts take here; for
// example 30 becomes timedelta(seconds=30).
py::object seconds(py::handle g, py::handle value) { return G(g, "timedelta")("seconds"_a = value); }

// Calls asyncio.wait_for(awaitable, timeout=timeout); the keyword-name tuple is built once and
// reused. On expiry the callers catch the failure and test it against the built-in TimeoutError.
py::object wait_for(py::handle g, py::handle awaitable, py::handle timeout) {
    static PyObject* const names = keyword_names({"timeout"});
    return vcall(get_attr(G(g, "asyncio"), "wait_for"), {awaitable, timeout}, names);
}

// Milliseconds elapsed since start_time, a time.time() value that the caller took before the work
// began.
py::object duration_since(py::handle g, py::handle start_time) {
    return vcall(G(g, "calculate_duration_ms"), {start_time});
}

// Builds the async ConnectionConfig or the blocking ConnectionConfigSync, chosen by `type`. The
// ready timeout doubles as the request timeout of every HTTP call made through it.
py::object connection_settings(py::handle g, const char* type, py::handle domain, py::handle protocol,
                               py::handle api_key, py::handle use_server_proxy, py::handle ready_timeout) {
    return G(g, type)("domain"_a = domain, "protocol"_a = protocol, "api_key"_a = api_key,
                      "request_timeout"_a = seconds(g, ready_timeout), "use_server_proxy"_a = use_server_proxy);
}

// SandboxStartError(message, stage=..., classifier=...) raised from `cause`.
[[noreturn]] void raise_start_error(py::handle g, py::handle message, const char* stage, py::handle classifier,
                                    py::handle cause) {
    // The stage is looked up by name on the Stage enum and the classifier travels with the error;
    // raise_from keeps `cause` as __cause__, so the SDK failure stays in the chain.
    py::object error = G(g, "SandboxStartError")(message, "stage"_a = member(g, "Stage", stage),
                                                 "classifier"_a = classifier);
    vt::aio::raise_from(error, cause);
}

// Message texts with every trailing "\n" removed, joined by "\n".
py::object join_lines(py::handle messages) {
    // None or an empty message list gives "". A message whose text is None or empty still adds an
    // empty line: texts "x\n" and None give "x" and "", joined as "x\n".
    py::list pieces;
    if (!messages.is_none() && truthy(messages)) {
        py::str newline("\n");
        for (py::handle message : messages) {
            py::object text = get_attr(message, "text");
            if (text.is_none() || !truthy(text)) text = py::str("");
            pieces.append(vcall(get_attr(text, "rstrip"), {newline}));
        }
    }
    return py::str("\n").attr("join")(pieces);
}

// All seven values go by keyword through the cached name tuple; `failure` stays None except when
// transport_failure_result passes a FailureDetail.
py::object create_result(py::handle g, py::handle outcome, py::handle code, py::handle stdout_, py::handle stderr_,
                         py::handle error, py::handle duration_ms, py::handle failure = py::none()) {
    static PyObject* const names =
        keyword_names({"status", "code", "stdout", "stderr", "error", "duration_ms", "failure"});
    return vcall(get_attr(G(g, "ExecutionResult"), "create"),
                 {outcome, code, stdout_, stderr_, error, duration_ms, failure}, names);
}

// Raised by execute_code, execute_command and download_file when the handles they need are
// missing.
[[noreturn]] void raise_not_initialized(py::handle g) {
    vt::aio::rethrow(G(g, "SandboxNotInitializedError")(member(g, "ErrorMessage", "SANDBOX_NOT_INITIALIZED")));
}

// --------------------------------------------------------------- teardown

// Releases the HTTP clients of a code-interpreter handle (none on the Lite
// variant); a failure is of no consequence once the sandbox is gone.
Task close_interpreter(py::dict g, py::object interpreter) {
    // The interpreter is None when a creation attempt failed before _start_interpreter returned.
    if (interpreter.is_none()) co_return py::none();
    // getattr with a default, so a handle without aclose is skipped rather than failing.
    py::object aclose = py::getattr(interpreter, "aclose", py::none());
    if (aclose.is_none()) co_return py::none();
    try {
        co_await aclose();
    } catch (...) {
        vt::aio::pass_unwind();
        if (!is_ordinary(caught_exception())) throw;
    }
    co_return py::none();
}

// Closes the handles of a killed sandbox: the interpreter's clients, then the
// sandbox's own transport. Never raises an ordinary exception.
Task release_handles(py::dict g, py::object sandbox, py::object interpreter) {
    // The interpreter is closed first; close_interpreter swallows its own ordinary failures, so
    // the sandbox transport is still closed after a failed interpreter close.
    co_await close_interpreter(g, interpreter);
    try {
        co_await sandbox.attr("close")();
    } catch (...) {
        vt::aio::pass_unwind();
        if (!is_ordinary(caught_exception())) throw;
    }
    co_return py::none();
}

// Registered as the module function _teardown_sandbox and awaited by create_once through
// _shielded_rollback. The kill uses terminate_with_retry with the default kill timeout. An
// ordinary kill failure is only logged as a warning, and the handles are released in either case.
Task teardown_sandbox(py::dict g, py::object sandbox, py::object interpreter) {
    py::object kill_error;
    try {
        co_await G(g, "terminate_with_retry")(sandbox.attr("kill"),
                                              "timeout"_a = G(g, "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"),
                                              "error_message"_a = member(g, "ErrorMessage", "SANDBOX_TERMINATE_FAILED"));
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        kill_error = exc;
    }
    // kill_error is a null object unless the handler stored an exception, so the warning appears
    // only after a failed kill.
    if (kill_error) {
        vt::aio::Handling handling(kill_error);
        logger(g).attr("warning")(py::str("Failed to kill a half-built OpenSandbox: ") + py::str(kill_error));
    }
    co_await release_handles(g, sandbox, interpreter);
    co_return py::none();
}

// ------------------------------------------------------------- the class

void os_init(py::dict g, py::object self, py::object language, py::object additional_packages) {
    // A new instance holds no handles; create_once sets both once the container is ready, and the
    // execution and termination methods test them for None.
    kit::super_(self).attr("__init__")("language"_a = language, "additional_packages"_a = additional_packages);
    self.attr("_sandbox") = py::none();
    self.attr("_interpreter") = py::none();
}

// Polls the Jupyter API from inside the container through execd. curl -sf fails on a connection
// error or an HTTP error status, so the shell prints OK only when /api answered with success. When
// the deadline passes the loop returns without raising, and a Jupyter server that is still down
// then shows up as a failure of the interpreter creation that follows.
Task probe_jupyter(py::dict g, py::object cls, py::object sandbox, py::object timeout) {
    py::object asyncio = G(g, "asyncio");
    py::object loop = asyncio.attr("get_running_loop")();
    // The deadline is on the event loop's monotonic clock. With a 15 s timeout starting at loop
    // time 100 the deadline is 115, which leaves at most about 60 polls at the 0.25 s interval,
    // fewer when each command takes time.
    py::object deadline = loop.attr("time")() + timeout;
    py::object command = kit::format(py::str("curl -sf http://127.0.0.1:{}/api && echo OK || echo FAIL"),
                                     G(g, "_JUPYTER_PORT"));
    py::str ok("OK");
    while (kit::compare(loop.attr("time")(), deadline, Py_LT)) {
        try {
            py::object execution = co_await sandbox.attr("commands").attr("run")(command);
            py::object messages = execution.attr("logs").attr("stdout");
            py::list texts;
            if (!messages.is_none() && truthy(messages)) {
                for (py::handle message : messages) texts.append(message.attr("text"));
            }
            // The texts of all stdout messages are joined with spaces, so OK counts wherever it
            // appears in the output.
            py::object output = py::str(" ").attr("join")(texts);
            // On a str, PySequence_Contains is a substring test: it returns 1 when found, 0 when
            // not, and -1 when an error is set.
            int found = PySequence_Contains(output.ptr(), ok.ptr());
            if (found < 0) throw py::error_already_set();
            if (found == 1) co_return py::none();
        } catch (...) {
            vt::aio::pass_unwind();
            if (!is_ordinary(caught_exception())) throw;
        }
        co_await asyncio.attr("sleep")(G(g, "_JUPYTER_POLL_INTERVAL"));
    }
    co_return py::none();
}

// Removes `env` from the caller's kwargs, so the caller's dict is changed. The three startup
// variables form the base, and the caller's env is merged over them with override, so caller keys
// win. For example, {"A": "1"} adds A to the three. A None or empty env is ignored.
py::object startup_kwargs(py::dict g, py::object entrypoint, py::object kwargs) {
    py::object value = kwargs.attr("pop")(py::str("env"), py::none());
    py::dict env;
    env["JUPYTER_HOST"] = G(g, "_JUPYTER_HOST");
    env["JUPYTER_TOKEN"] = G(g, "_JUPYTER_TOKEN");
    env["EXECD_API_GRACE_SHUTDOWN"] = G(g, "_EXECD_GRACE_SHUTDOWN");
    if (!value.is_none() && truthy(value)) {
        // Accepts a dict or any object with a keys attribute, the inputs PyDict_Merge handles as a
        // mapping; anything else gets Python's usual "'X' object is not a mapping" TypeError.
        if (!PyDict_Check(value.ptr()) && !py::hasattr(value, "keys")) {
            vt::aio::rethrow(py::handle(PyExc_TypeError)(kit::format(
                py::str("'{}' object is not a mapping"), py::type::handle_of(value).attr("__name__"))));
        }
        if (PyDict_Merge(env.ptr(), value.ptr(), 1) < 0) throw py::error_already_set();
    }
    py::dict result;
    // An empty or missing entrypoint falls back to a new list built from DEFAULT_CI_ENTRYPOINT, so
    // the config default itself is never handed to the SDK.
    result["entrypoint"] = (!entrypoint.is_none() && truthy(entrypoint))
                               ? entrypoint
                               : py::object(py::list(member(g, "Config", "DEFAULT_CI_ENTRYPOINT")));
    result["env"] = env;
    return result;
}

// Only these five SDK exceptions count as transient; any other failure ends the retries. The same
// predicate is passed as the classifier of every SandboxStartError raised during creation.
bool is_transient_create_error(py::dict g, py::object cls, py::object exc) {
    for (const char* name : {"SandboxReadyTimeoutException", "SandboxUnhealthyException", "PoolEmptyException",
                             "PoolAcquireFailedException", "PoolStateStoreUnavailableException"}) {
        if (vt::aio::is_instance(exc, G(g, name))) return true;
    }
    return false;
}

// One creation attempt of `create`: state is (class, named keywords, further keywords).
py::object create_attempt(py::tuple state) {
    py::object cls = state[0];
    py::dict named = py::reinterpret_borrow<py::dict>(state[1]);
    py::object further = state[2];
    py::object create_once = cls.attr("_create_once");
    // A fresh mapping per attempt: an attempt may change what it is given
    // (`_startup_kwargs` takes `env` out), and every retry sends the request
    // of the first attempt again.
    py::dict kw = py::reinterpret_steal<py::dict>(PyDict_Copy(named.ptr()));
    if (!kw) throw py::error_already_set();
    for (py::handle key : further.attr("keys")()) {
        if (kw.contains(key)) {
            vt::aio::rethrow(py::handle(PyExc_TypeError)(
                kit::format(py::str("{}() got multiple values for keyword argument '{}'"),
                            py::getattr(create_once, "__qualname__", py::str("_create_once")), key)));
        }
        kw[key] = further[key];
    }
    return create_once(**kw);
}

// The API key is registered as a secret first, so the redacting logger masks it in every later log
// line. The snapshot name is resolved and the session timeout computed once, before any attempt,
// so every retry creates from the same snapshot with the same lifetime. Only the instance returned
// by a successful attempt sets the SANDBOX_ID span attribute.
Task create(py::dict g, py::object cls, py::object api_key, py::object domain, py::object protocol, py::object image,
            py::object use_server_proxy, py::object ready_timeout, py::object language, py::object snapshot_id,
            py::object snapshot_name, py::object entrypoint, py::object additional_packages,
            py::object sandbox_timeout, py::object create_retries, py::object create_backoff, py::dict kwargs) {
    set_span_attribute(g, "BACKEND", cls.attr("_BACKEND"));
    G(g, "register_secret")(api_key);
    snapshot_id = co_await cls.attr("_effective_snapshot_id")(
        snapshot_id, snapshot_name, "domain"_a = domain, "protocol"_a = protocol, "api_key"_a = api_key,
        "use_server_proxy"_a = use_server_proxy, "ready_timeout"_a = ready_timeout);
    set_span_attribute(g, "TEMPLATE_ID",
                       (!snapshot_name.is_none() && truthy(snapshot_name)) ? snapshot_name : snapshot_id);
    py::object session_timeout = G(g, "resolve_sandbox_timeout")(sandbox_timeout, "kwargs"_a = kwargs);

    py::dict named;
    named["snapshot_id"] = snapshot_id;
    named["image"] = image;
    named["language"] = language;
    named["entrypoint"] = entrypoint;
    named["domain"] = domain;
    named["protocol"] = protocol;
    named["api_key"] = api_key;
    named["use_server_proxy"] = use_server_proxy;
    named["ready_timeout"] = ready_timeout;
    named["additional_packages"] = additional_packages;
    named["session_timeout"] = session_timeout;
    // The name and qualname make the attempt show up in tracebacks as a local of
    // OpenSandbox.create; its signature "()" takes no arguments.
    kit::FunctionInfo info{"_attempt", "OpenSandbox.create.<locals>._attempt", g["__name__"], nullptr};
    py::object attempt =
        kit::function<&create_attempt>(py::make_tuple(cls, named, kwargs), info, kit::Signature::parse("()"));

    // create_with_retry calls the attempt up to create_retries times, waits according to
    // create_backoff between attempts, and retries only failures that _is_transient_create_error
    // accepts.
    py::object instance = co_await G(g, "create_with_retry")(
        attempt, "is_transient"_a = cls.attr("_is_transient_create_error"), "attempts"_a = create_retries,
        "backoff"_a = create_backoff);
    set_span_attribute(g, "SANDBOX_ID", instance.attr("sandbox_id"));
    co_return instance;
}

// Builds the SDK create arguments, creates the container, probes execd by making the upload
// directory, starts the Jupyter-backed interpreter, then builds the instance and its Python
// channels. Any failure once a container exists tears it down before the failure is rethrown.
Task create_once(py::dict g, py::object cls, py::object snapshot_id, py::object image, py::object language,
                 py::object entrypoint, py::object domain, py::object protocol, py::object api_key,
                 py::object use_server_proxy, py::object ready_timeout, py::object additional_packages,
                 py::object session_timeout, py::dict kwargs) {
    py::object transient = cls.attr("_is_transient_create_error");
    py::object sandbox = py::none();
    py::object interpreter = py::none();
    std::exception_ptr failure;
    try {
        py::object connection = connection_settings(g, "ConnectionConfig", domain, protocol, api_key,
                                                    use_server_proxy, ready_timeout);
        py::dict create_kwargs;
        create_kwargs["connection_config"] = connection;
        create_kwargs["ready_timeout"] = seconds(g, ready_timeout);
        create_kwargs["timeout"] = seconds(g, session_timeout);
        // The SDK's health check is skipped; readiness is checked here instead by the execd
        // directory creation and the Jupyter probe below.
        create_kwargs["skip_health_check"] = py::bool_(true);
        // A copy, so the shared default mapping is never the object passed to the SDK.
        create_kwargs["resource_requests"] = py::dict(G(g, "DEFAULT_SANDBOX_RESOURCE_REQUESTS"));
        py::object startup = cls.attr("_startup_kwargs")(entrypoint, kwargs);
        // Merge order sets precedence: the fixed defaults, then entrypoint and env, then the
        // caller's keywords, each later one overriding. For example, a caller resource_requests
        // replaces the default. _startup_kwargs has already taken `env` out of kwargs, so the
        // caller's env reaches the container only merged into the startup environment.
        if (PyDict_Merge(create_kwargs.ptr(), startup.ptr(), 1) < 0) throw py::error_already_set();
        if (PyDict_Merge(create_kwargs.ptr(), kwargs.ptr(), 1) < 0) throw py::error_already_set();

        py::object sandbox_type = G(g, "Sandbox");
        py::object create_error;
        try {
            // The test here is for None, so an empty-string snapshot id is still sent as
            // snapshot_id; otherwise the image is the positional source.
            if (!snapshot_id.is_none()) {
                sandbox = co_await sandbox_type.attr("create")("snapshot_id"_a = snapshot_id, **create_kwargs);
            } else {
                sandbox = co_await sandbox_type.attr("create")(image, **create_kwargs);
            }
        } catch (...) {
            vt::aio::pass_unwind();
            py::object exc = caught_exception();
            if (!is_ordinary(exc)) throw;
            create_error = exc;
        }
        // Stage CREATE: the sandbox is still None at this point, so no teardown follows this
        // error.
        if (create_error) {
            vt::aio::Handling handling(create_error);
            raise_start_error(g, kit::format(member(g, "ErrorMessage", "SANDBOX_START_FAILED"), create_error),
                              "CREATE", transient, create_error);
        }

        py::object probe_error;
        // Creating UPLOAD_DIR is the first execd call, so it also checks that execd is reachable.
        try {
            py::list entries;
            entries.append(G(g, "WriteEntry")("path"_a = member(g, "Config", "UPLOAD_DIR")));
            co_await sandbox.attr("files").attr("create_directories")(entries);
        } catch (...) {
            vt::aio::pass_unwind();
            py::object exc = caught_exception();
            if (!is_ordinary(exc)) throw;
            probe_error = exc;
        }
        if (probe_error) {
            vt::aio::Handling handling(probe_error);
            // The message names the snapshot when there is a truthy one, otherwise the image.
            py::object source = (!snapshot_id.is_none() && truthy(snapshot_id)) ? snapshot_id : image;
            raise_start_error(g, kit::format(member(g, "ErrorMessage", "EXECD_NOT_REACHABLE"), source), "EXECD_PROBE",
                              transient, probe_error);
        }

        // The instance is built only once both handles exist. A failure in _start_interpreter or
        // _setup_python_channels still reaches the teardown below, which also closes an
        // interpreter that had already opened.
        interpreter = co_await cls.attr("_start_interpreter")(sandbox);
        py::object instance = cls("language"_a = language, "additional_packages"_a = additional_packages);
        instance.attr("_sandbox") = sandbox;
        instance.attr("_interpreter") = interpreter;
        co_await instance.attr("_setup_python_channels")();
        co_return instance;
    } catch (...) {
        vt::aio::pass_unwind();
        // Every exception is captured, including non-ordinary ones, so that the rethrow below
        // sends on exactly what was raised.
        failure = std::current_exception();
    }
    py::object exc = vt::aio::exception_object(failure);
    // Teardown runs only when a container exists and the failure is ordinary or a cancellation;
    // any other exception propagates without it. The teardown coroutine is built here and handed
    // to _shielded_rollback.
    if (!sandbox.is_none() && (is_ordinary(exc) || is_cancellation(g, exc))) {
        py::object teardown = G(g, "_teardown_sandbox")(sandbox, interpreter);
        co_await cls.attr("_shielded_rollback")(teardown);
    }
    // The original failure is rethrown, not anything from the rollback.
    std::rethrow_exception(failure);
}

// Any ordinary failure of the probe or of CodeInterpreter.create becomes a SandboxStartError at
// stage INTERPRETER_INIT. Because the probe does not raise on its deadline, a Jupyter server that
// is not ready surfaces from create.
Task start_interpreter(py::dict g, py::object cls, py::object sandbox) {
    py::object error;
    try {
        co_await cls.attr("_probe_jupyter")(sandbox, "timeout"_a = G(g, "_JUPYTER_PROBE_TIMEOUT"));
        py::object interpreter = co_await G(g, "_OSCiInterpreter").attr("create")("sandbox"_a = sandbox);
        co_return interpreter;
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        error = exc;
    }
    vt::aio::Handling handling(error);
    raise_start_error(g, kit::format(member(g, "ErrorMessage", "SANDBOX_START_FAILED"), error), "INTERPRETER_INIT",
                      cls.attr("_is_transient_create_error"), error);
}

// There are three cases. With no name, the id is returned as given, possibly None. With both a
// name and an id, a ValueError is raised. With only a name, the newest Ready snapshot is looked up
// through the blocking sync client on a worker thread, so the event loop is not blocked.
Task effective_snapshot_id(py::dict g, py::object snapshot_id, py::object snapshot_name, py::object domain,
                           py::object protocol, py::object api_key, py::object use_server_proxy,
                           py::object ready_timeout) {
    if (snapshot_name.is_none()) co_return snapshot_id;
    if (!snapshot_id.is_none()) {
        vt::aio::rethrow(
            py::handle(PyExc_ValueError)(py::str("Provide at most one of snapshot_id or snapshot_name")));
    }
    py::object connection = connection_settings(g, "ConnectionConfigSync", domain, protocol, api_key,
                                                use_server_proxy, ready_timeout);
    py::object resolved = co_await G(g, "asyncio").attr("to_thread")(G(g, "newest_ready_snapshot_id"), snapshot_name,
                                                                     "connection_config"_a = connection);
    // A name with no Ready snapshot fails at stage SNAPSHOT_RESOLVE; repr quotes the name, so
    // "base" appears as 'base'.
    if (resolved.is_none()) {
        py::object error = G(g, "SandboxStartError")(
            py::str("No Ready OpenSandbox snapshot named ") + py::repr(snapshot_name),
            "stage"_a = member(g, "Stage", "SNAPSHOT_RESOLVE"));
        vt::aio::rethrow(error);
    }
    co_return resolved;
}

// ------------------------------------------------------------- execution

// An execution that reported no error, no exit code and no completion: its
// stream ended early, so whether the code ran to its end is not known.
bool ended_without_completion(py::handle execution) {
    // getattr defaults treat a missing exit_code or complete attribute as absent, the same as
    // None.
    return !truthy(get_attr(execution, "error")) &&
           py::getattr(execution, kit::interned("exit_code"), py::none()).is_none() &&
           py::getattr(execution, kit::interned("complete"), py::none()).is_none();
}

// The stand-in error of such an execution, classified like any transport
// break after the request was written.
py::object incomplete_error(py::handle g) {
    // Its __cause__ is None, so _transport_failure_result classifies the error itself. It is
    // neither a ReadTimeout nor a never-written error, so the result is UNKNOWN with retry_safe
    // False.
    return G(g, "SandboxExecutionError")(member(g, "ErrorMessage", "EXECUTION_INCOMPLETE"),
                                         "stage"_a = member(g, "Stage", "EXECUTION"));
}

// `cell` is the one-item list execute_code also holds. The id from the init message lands there so
// a timeout can interrupt that exact execution; a message without an id leaves None, and the
// interrupt then does nothing.
Task capture_init(py::list cell, py::object message) {
    cell[0] = py::getattr(message, kit::interned("id"), py::none());
    co_return py::none();
}

// State is (sink, forward). Each streamed text loses its trailing newlines, is recorded in the
// sink, and is passed to the caller's callback when there is one; the callback's result is not
// awaited.
Task output_handler(py::tuple state, py::object message) {
    py::object sink = state[0], forward = state[1];
    py::object text = get_attr(message, "text");
    if (text.is_none() || !truthy(text)) text = py::str("");
    py::object line = vcall(get_attr(text, "rstrip"), {py::str("\n")});
    vcall(get_attr(sink, "append"), {line});
    if (!forward.is_none()) vcall(forward, {line});
    co_return py::none();
}

// The handlers made per run share one signature and code: each is only an
// object holding its run's state.
py::object make_output_handler(py::dict g, py::object sink, py::object forward) {
    // Each call binds a new (sink, forward) tuple as the closure's state; the async flag makes the
    // handler awaitable by the SDK.
    return kit::closure<&output_handler>(
        py::make_tuple(sink, forward),
        [&] {
            kit::FunctionInfo info{"_handler", "OpenSandbox._make_output_handler.<locals>._handler", g["__name__"],
                                   nullptr};
            info.is_async = true;
            return info;
        },
        "(message)");
}

// Requires both handles. Streamed output is kept in bounded sinks so that a timeout or transport
// failure can still return what was printed. A completed run instead reports execution.text and
// the joined stderr logs.
Task execute_code(py::dict g, py::object self, py::object code, py::object timeout, py::object files,
                  py::object upload_dir, py::object on_stdout, py::object on_stderr, py::dict kwargs) {
    set_span_attribute(g, "BACKEND", get_attr(self, "_BACKEND"));
    if (get_attr(self, "_sandbox").is_none() || get_attr(self, "_interpreter").is_none()) raise_not_initialized(g);
    set_span_attribute(g, "SANDBOX_ID", get_attr(self, "sandbox_id"));
    py::object effective_timeout = vcall(G(g, "resolve_timeout"), {timeout});
    py::object start_time = vcall(get_attr(G(g, "time"), "time"), {});

    // A one-item list, so capture_init can write the execution id that the timeout branch reads
    // afterwards.
    py::list execution_id;
    execution_id.append(py::none());
    py::object on_init = kit::closure<&capture_init>(
        execution_id,
        [&] {
            kit::FunctionInfo info{"_capture_init", "OpenSandbox.execute_code.<locals>._capture_init",
                                   g["__name__"], nullptr};
            info.is_async = true;
            return info;
        },
        "(message)");
    py::object sink_type = G(g, "BoundedOutputSink");
    py::object streamed_stdout = vcall(sink_type, {}), streamed_stderr = vcall(sink_type, {});

    py::object failure;
    try {
        // Uploads run inside the try block, so an upload failure becomes an error result rather
        // than an exception.
        if (!files.is_none() && truthy(files)) co_await self.attr("_upload_files")(files, upload_dir);
        static PyObject* const handler_names = keyword_names({"on_init", "on_stdout", "on_stderr"});
        py::object make_handler = get_attr(self, "_make_output_handler");
        py::object handlers = vcall(G(g, "ExecutionHandlers"),
                                    {on_init, vcall(make_handler, {streamed_stdout, on_stdout}),
                                     vcall(make_handler, {streamed_stderr, on_stderr})},
                                    handler_names);
        static PyObject* const run_names = keyword_names({"language", "handlers"});
        py::object run = vcall(get_attr(get_attr(get_attr(self, "_interpreter"), "codes"), "run"),
                               {code, get_attr(self, "language"), handlers}, run_names);
        // The timeout covers the whole run, from the request to the end of the stream.
        py::object execution = co_await wait_for(g, run, effective_timeout);
        if (ended_without_completion(execution)) {
            co_return self.attr("_transport_failure_result")(incomplete_error(g), code, start_time,
                                                             "stdout"_a = streamed_stdout.attr("render")(),
                                                             "stderr"_a = streamed_stderr.attr("render")());
        }
        py::object duration_ms = duration_since(g, start_time);
        py::object stdout_ = get_attr(execution, "text");
        py::object stderr_ = join_lines(get_attr(get_attr(execution, "logs"), "stderr"));
        py::object error = get_attr(execution, "error");
        py::object error_text = py::str("");
        bool failed = truthy(error);
        // The error text is "name: value", for example "ZeroDivisionError: division by zero".
        if (failed) error_text = py::str(error.attr("name")) + py::str(": ") + py::str(error.attr("value"));
        py::object outcome = failed ? status(g, "ERROR") : status(g, "SUCCESS");
        set_span_status(g, outcome);
        co_return create_result(g, outcome, code, stdout_, stderr_, error_text, duration_ms);
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        failure = exc;
    }

    // On timeout the kernel is interrupted first, so the reported duration includes the interrupt.
    // The result carries the streamed output so far and EXECUTION_TIMEOUT formatted with the
    // effective timeout.
    if (vt::aio::is_instance(failure, PyExc_TimeoutError)) {
        set_span_attribute(g, "STATUS", py::str("timeout"));
        co_await self.attr("_interrupt_kernel")(execution_id[0]);
        py::object duration_ms = duration_since(g, start_time);
        co_return create_result(g, status(g, "TIMEOUT"), code, streamed_stdout.attr("render")(),
                                streamed_stderr.attr("render")(),
                                kit::format(member(g, "ErrorMessage", "EXECUTION_TIMEOUT"), effective_timeout),
                                duration_ms);
    }
    vt::aio::Handling handling(failure);
    // SDK connection and timeout exceptions are classified by their cause in
    // _transport_failure_result.
    if (vt::aio::is_instance(failure, G(g, "SandboxConnectionException")) ||
        vt::aio::is_instance(failure, G(g, "SandboxTimeoutException"))) {
        co_return self.attr("_transport_failure_result")(failure, code, start_time,
                                                         "stdout"_a = streamed_stdout.attr("render")(),
                                                         "stderr"_a = streamed_stderr.attr("render")());
    }
    set_span_attribute(g, "STATUS", py::str("error"));
    // Any other ordinary failure becomes ERROR, with the exception object itself passed as the
    // error.
    co_return create_result(g, status(g, "ERROR"), code, streamed_stdout.attr("render")(),
                            streamed_stderr.attr("render")(), failure, duration_since(g, start_time));
}

// Classifies on the error's direct cause, or on the error itself when there is none. A ReadTimeout
// gives TIMEOUT with no FailureDetail. A cause in _NEVER_WRITTEN gives ERROR with retry_safe True.
// Anything else gives UNKNOWN with retry_safe False. For example, a SandboxConnectionException
// raised from httpx.ConnectError yields ERROR and retry_safe True. The error text is the redacted
// exception chain.
py::object transport_failure_result(py::dict g, py::object self, py::object error, py::object code,
                                    py::object start_time, py::object stdout_, py::object stderr_) {
    py::object cause = error.attr("__cause__");
    if (cause.is_none()) cause = error;
    py::object httpx = G(g, "httpx");
    py::object chain = G(g, "redacted_chain")(error);
    if (vt::aio::is_instance(cause, httpx.attr("ReadTimeout"))) {
        set_span_attribute(g, "STATUS", py::str("timeout"));
        return create_result(g, status(g, "TIMEOUT"), code, stdout_, stderr_, chain, duration_since(g, start_time));
    }
    bool retry_safe = vt::aio::is_instance(cause, G(g, "_NEVER_WRITTEN"));
    py::object outcome = retry_safe ? status(g, "ERROR") : status(g, "UNKNOWN");
    set_span_status(g, outcome);
    py::object detail = G(g, "FailureDetail")("exception_type"_a = G(g, "qualified_type")(cause),
                                              "retry_safe"_a = py::bool_(retry_safe));
    return create_result(g, outcome, code, stdout_, stderr_, chain, duration_since(g, start_time), detail);
}

Task execute_command(py::dict g, py::object self, py::object cmd, py::object env, py::object timeout) {
    set_span_attribute(g, "BACKEND", self.attr("_BACKEND"));
    if (self.attr("_sandbox").is_none()) raise_not_initialized(g);
    set_span_attribute(g, "SANDBOX_ID", self.attr("sandbox_id"));
    py::object effective_timeout = G(g, "resolve_timeout")(timeout);
    py::object start_time = G(g, "time").attr("time")();
    py::str empty("");

    py::object failure;
    try {
        py::dict run_kwargs;
        // RunCommandOpts is sent only when env is given; None leaves the SDK's default options.
        if (!env.is_none()) run_kwargs["opts"] = G(g, "RunCommandOpts")("envs"_a = env);
        py::object run = self.attr("_sandbox").attr("commands").attr("run")(cmd, **run_kwargs);
        py::object execution = co_await wait_for(g, run, effective_timeout);
        py::object duration_ms = duration_since(g, start_time);
        py::object logs = execution.attr("logs");
        py::object stdout_ = join_lines(logs.attr("stdout"));
        py::object stderr_ = join_lines(logs.attr("stderr"));
        // The check comes after the logs are joined, so an incomplete run still returns the
        // partial output.
        if (ended_without_completion(execution)) {
            co_return self.attr("_transport_failure_result")(incomplete_error(g), cmd, start_time,
                                                             "stdout"_a = stdout_, "stderr"_a = stderr_);
        }
        py::object exit_code = execution.attr("exit_code");
        py::object error = execution.attr("error");
        bool reported = truthy(error);
        // A command fails on a reported error or a non-zero exit code, compared with Python
        // equality; with no error and exit_code None it counts as success.
        bool failed = reported || (!exit_code.is_none() && !exit_code.equal(py::int_(0)));
        py::object error_text = empty;
        py::object outcome = status(g, "SUCCESS");
        if (failed) {
            outcome = status(g, "ERROR");
            // The error text prefers the stripped stderr, then the reported "name: value", then
            // the exit code.
            error_text = stderr_.attr("strip")();
            if (!truthy(error_text) && reported) {
                error_text = py::str(error.attr("name")) + py::str(": ") + py::str(error.attr("value"));
            }
            // Reached only when no error was reported, since "name: value" always contains ": ";
            // the exit code is then non-zero. For example, exit 2 with empty stderr gives "command
            // exited with code 2".
            if (!truthy(error_text)) error_text = py::str("command exited with code ") + py::str(exit_code);
        }
        set_span_status(g, outcome);
        co_return create_result(g, outcome, cmd, stdout_, stderr_, error_text, duration_ms);
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        failure = exc;
    }
    // Unlike execute_code, nothing is interrupted and no output is returned on timeout.
    if (vt::aio::is_instance(failure, PyExc_TimeoutError)) {
        set_span_attribute(g, "STATUS", py::str("timeout"));
        co_return create_result(g, status(g, "TIMEOUT"), cmd, empty, empty,
                                kit::format(member(g, "ErrorMessage", "EXECUTION_TIMEOUT"), effective_timeout),
                                duration_since(g, start_time));
    }
    vt::aio::Handling handling(failure);
    if (vt::aio::is_instance(failure, G(g, "SandboxConnectionException")) ||
        vt::aio::is_instance(failure, G(g, "SandboxTimeoutException"))) {
        // No output is passed, so stdout and stderr take their '' defaults.
        co_return self.attr("_transport_failure_result")(failure, cmd, start_time);
    }
    set_span_attribute(g, "STATUS", py::str("error"));
    co_return create_result(g, status(g, "ERROR"), cmd, empty, empty, failure, duration_since(g, start_time));
}

// Does nothing without a truthy execution id or an interpreter, for example after terminate
// cleared it. A failed interrupt is only logged as a warning, so the caller's timeout result is
// still returned.
Task interrupt_kernel(py::dict g, py::object self, py::object execution_id) {
    py::object interpreter = self.attr("_interpreter");
    if (execution_id.is_none() || !truthy(execution_id) || interpreter.is_none()) co_return py::none();
    py::object error;
    try {
        co_await interpreter.attr("codes").attr("interrupt")(execution_id);
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        error = exc;
    }
    if (error) {
        vt::aio::Handling handling(error);
        logger(g).attr("warning")(py::str("Failed to interrupt kernel execution ") + py::str(execution_id) +
                                  py::str(": ") + py::str(error));
    }
    co_return py::none();
}

Task set_timeout(py::dict g, py::object self, py::object seconds_) {
    // The lifetime is fixed by the session timeout passed at creation; this call only leaves a
    // debug line.
    logger(g).attr("debug")(py::str("set_timeout(") + py::str(seconds_) + py::str(") is a no-op for OpenSandbox"));
    co_return py::none();
}

py::object sandbox_id(py::dict g, py::object self) {
    py::object sandbox = self.attr("_sandbox");
    if (sandbox.is_none()) return py::none();
    // Prefers a truthy `id` attribute, then `sandbox_id`; it is None when there is no sandbox or
    // when neither attribute exists.
    py::object id = py::getattr(sandbox, "id", py::none());
    if (!id.is_none() && truthy(id)) return id;
    return py::getattr(sandbox, "sandbox_id", py::none());
}

Task terminate(py::dict g, py::object self, py::object timeout) {
    set_span_attribute(g, "BACKEND", self.attr("_BACKEND"));
    py::object sandbox = self.attr("_sandbox");
    // Truthiness is tested here, so a terminated instance returns at once.
    if (!truthy(sandbox)) co_return py::none();
    set_span_attribute(g, "SANDBOX_ID", self.attr("sandbox_id"));
    // A kill failure propagates from here with both handles still set, so the instance stays
    // usable and terminate can be called again.
    co_await G(g, "terminate_with_retry")(sandbox.attr("kill"), "timeout"_a = timeout,
                                          "error_message"_a = member(g, "ErrorMessage", "SANDBOX_TERMINATE_FAILED"));
    // The container is gone: the instance lets go of both handles, and their
    // clients are closed exactly once, to the end even when the caller is
    // cancelled meanwhile.
    py::object interpreter = self.attr("_interpreter");
    // Both handles are cleared before the next await, so a call arriving meanwhile sees no
    // sandbox.
    self.attr("_sandbox") = py::none();
    self.attr("_interpreter") = py::none();
    kit::FunctionInfo info{"_release", "OpenSandbox.terminate.<locals>._release", g["__name__"], nullptr};
    info.is_async = true;
    // release_handles is wrapped as a named async function so that asyncio.shield receives a
    // coroutine it can run to its end.
    py::object release = kit::function<&release_handles>(g, info, kit::Signature::parse("(sandbox, interpreter)"));
    co_await G(g, "asyncio").attr("shield")(release(sandbox, interpreter));
    co_return py::none();
}

Task download_file(py::dict g, py::object self, py::object file_path, py::object timeout) {
    set_span_attribute(g, "BACKEND", self.attr("_BACKEND"));
    if (self.attr("_sandbox").is_none()) raise_not_initialized(g);
    py::dict attrs;
    attrs[member(g, "SpanAttr", "SANDBOX_ID")] = self.attr("sandbox_id");
    attrs[member(g, "SpanAttr", "FILE_PATH")] = file_path;
    G(g, "set_current_span_attributes")(**attrs);
    // The download has its own default timeout, applied when the caller passes none.
    py::object effective_timeout = G(g, "resolve_timeout")(timeout, G(g, "DEFAULT_DOWNLOAD_TIMEOUT"));
    py::object failure;
    try {
        py::object read = self.attr("_sandbox").attr("files").attr("read_bytes")(file_path);
        py::object content = co_await wait_for(g, read, effective_timeout);
        set_span_attribute(g, "STATUS", py::str("success"));
        co_return content;
    } catch (...) {
        vt::aio::pass_unwind();
        py::object exc = caught_exception();
        if (!is_ordinary(exc)) throw;
        failure = exc;
    }
    vt::aio::Handling handling(failure);
    // A timeout is logged as a warning with Stage DOWNLOAD as its error_code and returns None. Any
    // other ordinary failure also returns None, marking the span status error without logging.
    if (vt::aio::is_instance(failure, PyExc_TimeoutError)) {
        set_span_attribute(g, "STATUS", py::str("timeout"));
        py::dict extra;
        extra["error_code"] = member(g, "Stage", "DOWNLOAD");
        logger(g).attr("warning")(kit::format(G(g, "DOWNLOAD_TIMEOUT_MESSAGE"), file_path, effective_timeout),
                                  "extra"_a = extra);
        co_return py::none();
    }
    set_span_attribute(g, "STATUS", py::str("error"));
    co_return py::none();
}

Task write_files(py::dict g, py::object self, py::object entries) {
    py::list records;
    py::object entry_type = G(g, "WriteEntry");
    for (py::handle entry : entries) {
        // `for path, data in entries`: any iterable of exactly two items.
        py::tuple pair(py::reinterpret_borrow<py::object>(entry));
        if (pair.size() > 2) {
            // The messages match Python's unpacking errors; for example ("a.txt", b"x", 1) gives
            // "too many values to unpack (expected 2)".
            vt::aio::rethrow(py::handle(PyExc_ValueError)(py::str("too many values to unpack (expected 2)")));
        }
        if (pair.size() < 2) {
            vt::aio::rethrow(py::handle(PyExc_ValueError)(kit::format(
                py::str("not enough values to unpack (expected 2, got {})"), py::int_(pair.size()))));
        }
        records.append(entry_type("path"_a = pair[0], "data"_a = pair[1]));
    }
    // All records go in one request; an empty `entries` still sends one with an empty list.
    co_await self.attr("_sandbox").attr("files").attr("write_files")(records);
    co_return py::none();
}

}  // namespace

VT_MODULE("vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox", false) {
    g["__doc__"] = "Sandbox backend running code in a container of a self-hosted OpenSandbox server.";
    g["asyncio"] = py::module_::import("asyncio");
    g["contextlib"] = py::module_::import("contextlib");
    g["time"] = py::module_::import("time");
    g["timedelta"] = kit::import_attr("datetime", "timedelta");

    // The OpenSandbox SDKs are optional for the package as a whole, required here.
    try {
        g["_OSCiInterpreter"] = kit::import_attr("code_interpreter", "CodeInterpreter");
        g["Sandbox"] = kit::import_attr("opensandbox", "Sandbox");
        g["ConnectionConfig"] = kit::import_attr("opensandbox.config", "ConnectionConfig");
        g["ConnectionConfigSync"] = kit::import_attr("opensandbox.config.connection_sync", "ConnectionConfigSync");
        py::module_ exceptions = py::module_::import("opensandbox.exceptions");
        for (const char* name : {"PoolAcquireFailedException", "PoolEmptyException",
                                 "PoolStateStoreUnavailableException", "SandboxConnectionException",
                                 "SandboxReadyTimeoutException", "SandboxTimeoutException",
                                 "SandboxUnhealthyException"}) {
            g[name] = exceptions.attr(name);
        }
        py::module_ execd = py::module_::import("opensandbox.models.execd");
        g["ExecutionHandlers"] = execd.attr("ExecutionHandlers");
        g["RunCommandOpts"] = execd.attr("RunCommandOpts");
        g["WriteEntry"] = kit::import_attr("opensandbox.models.filesystem", "WriteEntry");
    } catch (py::error_already_set& e) {
        kit::raise_missing_dependency(
            e,
            "opensandbox and opensandbox-code-interpreter packages are required. Install them "
            "with: pip install 'vorn-tools[opensandbox]'");
    }
    g["httpx"] = py::module_::import("httpx");
    g["Attachment"] = kit::import_attr("vorn_inference.schema", "Attachment");

    {
        g["CodeInterpreterSandbox"] =
            kit::import_attr("vorn_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", "CodeInterpreterSandbox");
        py::module_ constants = py::module_::import("vorn_tools.code_interpreter.code_sandbox.constants");
        for (const char* name : {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS",
                                 "DEFAULT_SANDBOX_RESOURCE_REQUESTS", "DOWNLOAD_TIMEOUT_MESSAGE", "Language"}) {
            g[name] = constants.attr(name);
        }
        g["Config"] = constants.attr("OpenSandboxConfig");
        g["ErrorMessage"] = constants.attr("OpenSandboxErrorMessage");
        py::module_ models = py::module_::import("vorn_tools.code_interpreter.code_sandbox.models");
        for (const char* name : {"ExecutionResult", "ExecutionStatus", "FailureDetail"}) g[name] = models.attr(name);
        g["newest_ready_snapshot_id"] =
            kit::import_attr("vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots", "newest_ready_snapshot_id");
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
    // Logger named after this module, with its output masked by the redaction module.
    g["logger"] = g["get_redacting_logger"](g["__name__"]);

    g["_JUPYTER_PORT"] = py::int_(44771);
    g["_JUPYTER_POLL_INTERVAL"] = py::float_(0.25);
    g["_JUPYTER_PROBE_TIMEOUT"] = py::int_(15);
    // Access token of the Jupyter server inside every container this process
    // creates: 33 lower-case letters drawn once per process from the operating
    // system's CSPRNG, so no two processes share it. Masked like any secret.
    {
        py::object choice = py::module_::import("secrets").attr("choice");
        py::object letters = py::module_::import("string").attr("ascii_lowercase");
        py::list drawn;
        for (int i = 0; i < 33; ++i) drawn.append(choice(letters));
        g["_JUPYTER_TOKEN"] = py::str("").attr("join")(drawn);
        g["register_secret"](g["_JUPYTER_TOKEN"]);
    }
    g["_JUPYTER_HOST"] = py::str("http://127.0.0.1:") + py::str(g["_JUPYTER_PORT"]);
    // Passed to the container as EXECD_API_GRACE_SHUTDOWN by _startup_kwargs.
    g["_EXECD_GRACE_SHUTDOWN"] = py::str("0s");
    {
        py::object httpx = g["httpx"];
        // Transport failures before the request was written: the code cannot have run.
        g["_NEVER_WRITTEN"] = py::make_tuple(httpx.attr("ConnectError"), httpx.attr("ConnectTimeout"),
                                             httpx.attr("PoolTimeout"));
    }

    // The module-level teardown that create_once looks up by name.
    kit::def<&teardown_sandbox>(g, "_teardown_sandbox", "(sandbox, interpreter=None)",
                                "Kill a half-built sandbox, then close its interpreter handle and its transport; "
                                "never raises.");

    // Subclasses CodeInterpreterSandbox; the class is built and installed only by b.build at the
    // end.
    kit::ClassBuilder b(g, "OpenSandbox", py::make_tuple(g["CodeInterpreterSandbox"]),
                        "Implementation of the sandbox interface for OpenSandbox.");
    b.attr("_BACKEND", py::str("opensandbox"));
    b.attr("_DEFAULT_UPLOAD_DIR", g["Config"].attr("UPLOAD_DIR"));

    // Returns the traced decorator for one SpanName member, applied to the public methods below.
    auto traced = [&](const char* span) { return g["traced"](g["SpanName"].attr(span)); };
    // Every method built with this is async and gets the qualname "OpenSandbox.<name>".
    auto info = [&](const char* name, const char* doc) {
        kit::FunctionInfo fi{name, b.qualname() + "." + name, g["__name__"], doc};
        fi.is_async = true;
        return fi;
    };

    // Each "?" takes the next value from the list; here language defaults to Language.PYTHON.
    b.def<&os_init>("__init__", "(self, language=?, additional_packages=None)", nullptr, kit::None,
                    {g["Language"].attr("PYTHON")});
    b.def<&probe_jupyter>("_probe_jupyter", "(cls, sandbox, timeout)",
                          "Wait, for at most `timeout` seconds, until the Jupyter API answers inside the sandbox.",
                          kit::ClassMethod | kit::Async);
    b.def<&startup_kwargs>("_startup_kwargs", "(entrypoint, kwargs)",
                           "Start command and environment of the container; removes `env` from `kwargs`.",
                           kit::StaticMethod);
    b.def<&is_transient_create_error>("_is_transient_create_error", "(cls, exc)",
                                      "Whether a creation failure is worth another attempt.", kit::ClassMethod);
    // The five "?" defaults map in order to DEFAULT_DOMAIN, DEFAULT_PROTOCOL, DEFAULT_IMAGE,
    // DEFAULT_READY_TIMEOUT and Language.PYTHON. The function is traced first, then bound as a
    // classmethod.
    b.add("create",
          traced("CREATE")(kit::function<&create>(
              g, info("create", "Create a sandbox and return a ready instance of the class."),
              kit::Signature::parse("(cls, api_key=None, domain=?, protocol=?, image=?, use_server_proxy=True, "
                                    "ready_timeout=?, language=?, snapshot_id=None, snapshot_name=None, "
                                    "entrypoint=None, additional_packages=None, sandbox_timeout=None, "
                                    "create_retries=3, create_backoff=2.0, **kwargs)",
                                    {g["Config"].attr("DEFAULT_DOMAIN"), g["Config"].attr("DEFAULT_PROTOCOL"),
                                     g["Config"].attr("DEFAULT_IMAGE"), g["Config"].attr("DEFAULT_READY_TIMEOUT"),
                                     g["Language"].attr("PYTHON")}))),
          kit::ClassMethod);
    // Keyword-only parameters, matching the dict that create_attempt builds.
    b.def<&create_once>("_create_once",
                        "(cls, *, snapshot_id, image, language, entrypoint, domain, protocol, api_key, "
                        "use_server_proxy, ready_timeout, additional_packages, session_timeout, **kwargs)",
                        "One creation attempt; a half-built container is torn down before the failure leaves.",
                        kit::ClassMethod | kit::Async);
    b.def<&start_interpreter>("_start_interpreter", "(cls, sandbox)",
                              "Wait for Jupyter, then open the code-interpreter channel of the sandbox.",
                              kit::ClassMethod | kit::Async);
    b.def<&effective_snapshot_id>("_effective_snapshot_id",
                                  "(snapshot_id, snapshot_name, *, domain, protocol, api_key, use_server_proxy, "
                                  "ready_timeout)",
                                  "The snapshot identifier to create from, resolving a snapshot name.",
                                  kit::StaticMethod | kit::Async);
    b.add("execute_code",
          traced("EXECUTE_CODE")(kit::function<&execute_code>(
              g, info("execute_code", "Run code in the sandbox's Jupyter kernel and return an ExecutionResult."),
              kit::Signature::parse("(self, code, timeout=None, files=None, upload_dir=None, on_stdout=None, "
                                    "on_stderr=None, **kwargs)"))),
          kit::None);
    // Synchronous; execute_code and execute_command return its result directly.
    b.def<&transport_failure_result>("_transport_failure_result",
                                     "(self, error, code, start_time, *, stdout='', stderr='')",
                                     "Result of an SDK transport failure, classified on its direct cause.");
    b.def<&make_output_handler>("_make_output_handler", "(sink, forward)",
                                "Callback recording each streamed line in `sink` and forwarding it.",
                                kit::StaticMethod);
    b.add("execute_command",
          traced("EXECUTE_COMMAND")(kit::function<&execute_command>(
              g, info("execute_command", "Run a shell command through execd and return an ExecutionResult."),
              kit::Signature::parse("(self, cmd, *, env=None, timeout=None)"))),
          kit::None);
    b.def<&interrupt_kernel>("_interrupt_kernel", "(self, execution_id)",
                             "Interrupt a kernel execution, best effort.", kit::Async);
    b.def<&set_timeout>("set_timeout", "(self, seconds)",
                        "The sandbox lifetime is fixed at creation: only logs.", kit::Async);
    // Read-only property backed by sandbox_id above.
    b.property<&sandbox_id>("sandbox_id", "Identifier of the sandbox, None while there is none.");
    b.add("terminate",
          traced("TERMINATE")(kit::function<&terminate>(
              g, info("terminate", "Destroy the sandbox; a failure leaves the instance live."),
              kit::Signature::parse("(self, *, timeout=?)", {g["DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"]}))),
          kit::None);
    b.add("download_file",
          traced("DOWNLOAD")(kit::function<&download_file>(
              g, info("download_file", "Content of a file in the sandbox, or None when the download fails."),
              kit::Signature::parse("(self, file_path, *, timeout=?)", {g["DEFAULT_DOWNLOAD_TIMEOUT"]}))),
          kit::None);
    b.def<&write_files>("_write_files", "(self, entries)", "Write every (path, bytes) entry in one request.",
                        kit::Async);
    // Builds the class with CodeInterpreterSandbox's type as the base metatype and stores it in
    // the module.
    b.build(py::type::handle_of(g["CodeInterpreterSandbox"]));
}
