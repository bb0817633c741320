// vorn_tools.code_interpreter.code_template.opensandbox_template_builder:
// templates for the OpenSandbox backend, made as named snapshots.
//
// An OpenSandbox server cannot build an image from a Dockerfile, but it can
// snapshot a running sandbox. A build starts a disposable sandbox from the
// base image, pip-installs the requested packages into it, snapshots it under
// the template's name, waits for the snapshot to become "Ready", disposes of
// the sandbox and deletes the older snapshots of that name. The reference a
// build returns is the name; the sandbox backend resolves it to the newest
// "Ready" snapshot each time it creates a sandbox.
//
// Everything here blocks the calling thread; the builder keeps only its
// settings between calls.
#include "runtime/aio.hpp"
#include "runtime/kit.hpp"

namespace py = pybind11;
namespace kit = vt::kit;
using namespace pybind11::literals;

namespace {

using kit::truthy;

// Looks a name up in the globals dict `g` that the module body below fills, so each function finds
// the SDK classes, helpers and the logger at call time.
py::object G(py::handle g, const char* name) { return kit::global(g, name); }

// Sets the pending Python exception and then throws, so pybind11 hands it back to the Python
// caller as that exception type; `noreturn` lets callers end a path with it.
[[noreturn]] void raise_type(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// `getattr(obj, name, None)`.
py::object attr_or_none(py::handle obj, const char* name) { return py::getattr(obj, name, py::none()); }

// Adds a credential that entered the builder to the process-wide registry of
// secret values, so it is masked wherever it may reappear (an SDK error text
// that echoes the request, a log line).
void mask_secret(py::dict g, py::handle value) { G(g, "register_secret")(value); }

// Releases a manager's HTTP transport; a failure to do so changes nothing.
void close_quietly(py::handle manager) {
    // Only `Exception` subclasses are swallowed, while others such as `KeyboardInterrupt`
    // propagate; a manager without a `close` attribute is left as it is.
    try {
        py::object close = attr_or_none(manager, "close");
        if (!close.is_none()) close();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// ------------------------------------------------------------ construction and contract

void init(py::dict g, py::object self, py::object api_key, py::object domain, py::object protocol,
          py::object use_server_proxy, py::object ready_timeout, py::object snapshot_ready_timeout,
          py::object snapshot_poll_interval, py::object pool_ref) {
    // Registered before anything else is stored, so the key is masked from the first moment the
    // builder holds it.
    mask_secret(g, api_key);
    // The settings are stored as given; each later call builds fresh connection settings and a
    // fresh manager from them.
    py::setattr(self, "_api_key", api_key);
    py::setattr(self, "_domain", domain);
    py::setattr(self, "_protocol", protocol);
    py::setattr(self, "_use_server_proxy", use_server_proxy);
    py::setattr(self, "_ready_timeout", ready_timeout);
    py::setattr(self, "_snapshot_ready_timeout", snapshot_ready_timeout);
    py::setattr(self, "_snapshot_poll_interval", snapshot_poll_interval);
    py::setattr(self, "_pool_ref", pool_ref);
}

py::object provider(py::dict g, py::object self) { return G(g, "SandboxProvider").attr("OPENSANDBOX"); }

bool supports_build(py::dict g, py::object self) { return true; }

// Because `_snapshots_named` turns lookup errors into an empty list, an unreachable server makes
// this False rather than raising.
bool is_usable(py::dict g, py::object self, py::object template_id) {
    return !self.attr("_resolve_ref")(template_id).is_none();
}

// Returns the template name, not a snapshot id, so the reference stays valid after a later build
// replaces the snapshot behind it.
py::object resolve_ref(py::dict g, py::object self, py::object template_id) {
    py::object found = self.attr("_snapshots_named")(template_id, "ready_only"_a = true);
    if (truthy(found)) return template_id;
    return py::none();
}

// Wraps a number of seconds for the SDK; for example, 180 becomes `timedelta(seconds=180)`.
py::object seconds(py::dict g, py::handle value) { return G(g, "timedelta")("seconds"_a = value); }

// `request_timeout` reuses `_ready_timeout`, so a single HTTP request may take as long as the wait
// for a sandbox to be ready; a new object is made on every call.
py::object connection_config(py::dict g, py::object self) {
    return G(g, "ConnectionConfigSync")("domain"_a = self.attr("_domain"), "protocol"_a = self.attr("_protocol"),
                                        "api_key"_a = self.attr("_api_key"),
                                        "request_timeout"_a = seconds(g, self.attr("_ready_timeout")),
                                        "use_server_proxy"_a = self.attr("_use_server_proxy"));
}

// Each call opens a new manager with its own connection settings; every caller in this file closes
// the one it made with `close_quietly` on every exit.
py::object manager(py::dict g, py::object self) {
    return G(g, "SandboxManagerSync").attr("create")("connection_config"_a = self.attr("_connection_config")());
}

// A failed build has no `template_ref`; `logs` carries whatever pip output was collected before
// the failure.
py::object failed(py::dict g, py::object self, py::object detail, py::object logs) {
    return G(g, "TemplateBuildResult")("status"_a = G(g, "TemplateBuildStatus").attr("FAILED"),
                                       "template_ref"_a = py::none(), "detail"_a = detail, "logs"_a = logs);
}

// ------------------------------------------------------------ image and registry credentials

py::object image_arg(py::dict g, py::object self, py::object spec) {
    // The image is taken in this order: `spec.image`, then `base_template`, then the configured
    // default. Because the test is truthiness, an empty string counts as missing.
    py::object image = spec.attr("image");
    if (!truthy(image)) image = spec.attr("base_template");
    if (!truthy(image)) image = G(g, "OpenSandboxConfig").attr("DEFAULT_IMAGE");
    py::object auth = spec.attr("registry_auth");
    // Without registry auth, the bare image reference is returned; with it, the image and the
    // login go out together as a `SandboxImageSpec`.
    if (auth.is_none()) return image;
    // The credential helper must yield exactly a (user name, password) pair; `unpack` is given a
    // count of two.
    std::vector<py::object> login = kit::unpack(self.attr("_to_basic_credentials")(auth), 2);
    py::object image_auth = G(g, "SandboxImageAuth")("username"_a = login[0], "password"_a = login[1]);
    return G(g, "SandboxImageSpec")("image"_a = image, "auth"_a = image_auth);
}

// `PyObject_IsInstance` returns -1 with an exception set when the check itself fails; that error
// is rethrown instead of being read as False.
bool is_instance(py::handle obj, py::handle type) {
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The OpenSandbox server pulls with basic authentication only, so every
// registry credential becomes a user name and a password here. Each secret
// is registered before it leaves for a provider.
py::object to_basic_credentials(py::dict g, py::object self, py::object auth) {
    // The password is revealed only here and is masked before it is returned inside the tuple.
    if (is_instance(auth, G(g, "BasicAuth"))) {
        py::object password = auth.attr("reveal_password")();
        mask_secret(g, password);
        return py::make_tuple(auth.attr("username"), password);
    }
    // The ECR login is minted on every call, so each build that uses `AwsAuth` asks AWS for a
    // fresh token.
    if (is_instance(auth, G(g, "AwsAuth"))) {
        return self.attr("_ecr_credentials")(auth);
    }
    if (is_instance(auth, G(g, "GcpAuth"))) {
        py::object content = auth.attr("resolved_service_account_json")();
        mask_secret(g, content);
        // The private key alone may also surface, escaped differently from
        // the document that carries it.
        try {
            py::object document = G(g, "json").attr("loads")(content);
            // Only a string `private_key` inside a JSON object is masked as well. A parse failure
            // of the `Exception` kind is ignored, since the whole content is already masked and is
            // returned unchanged.
            if (is_instance(document, py::handle(reinterpret_cast<PyObject*>(&PyDict_Type)))) {
                py::object key = document.attr("get")("private_key");
                if (is_instance(key, py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)))) mask_secret(g, key);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        // The user name is the fixed string "_json_key", and the password is the whole
        // service-account JSON text.
        return py::make_tuple(py::str("_json_key"), content);
    }
    // Any other credential type raises `ValueError` naming its class; for example, a plain dict
    // gives "Unsupported registry auth: dict".
    py::object type_name = py::type::handle_of(auth).attr("__name__");
    raise_type(PyExc_ValueError, kit::format(py::str("Unsupported registry auth: {}"), type_name));
}

// A short-lived registry login minted by AWS ECR. The AWS SDK is loaded here,
// on first use, so that the module does not need it.
py::object ecr_credentials(py::dict g, py::object cls, py::object auth) {
    // Both modules are imported through importlib at call time, so a missing boto3 raises
    // `ImportError` here, and only when an `AwsAuth` credential is actually used.
    py::object importlib = G(g, "importlib");
    py::object base64 = importlib.attr("import_module")("base64");
    py::object boto3 = importlib.attr("import_module")("boto3");

    // Masked before the client is created, so the secret is already registered if the SDK echoes
    // it in an error.
    py::object secret_key = auth.attr("reveal_secret_key")();
    mask_secret(g, secret_key);
    py::object client = boto3.attr("client")("ecr", "aws_access_key_id"_a = auth.attr("access_key_id"),
                                             "aws_secret_access_key"_a = secret_key,
                                             "region_name"_a = auth.attr("region"));
    py::object answer = client.attr("get_authorization_token")();
    // Only the first `authorizationData` entry is used; a missing key or an empty list raises and
    // ends the build as a failure.
    py::object token = answer[py::str("authorizationData")][py::int_(0)][py::str("authorizationToken")];
    mask_secret(g, token);
    // `validate=True` makes characters outside the base64 alphabet raise instead of being silently
    // dropped.
    py::object text = base64.attr("b64decode")(token, "validate"_a = true).attr("decode")("utf-8");
    // `partition` splits at the first colon into (user, separator, password). For example,
    // "AWS:abc:def" gives ("AWS", ":", "abc:def"), so a password that contains colons stays whole.
    // The password part is masked before the check below.
    std::vector<py::object> parts = kit::unpack(text.attr("partition")(":"), 3);
    mask_secret(g, parts[2]);
    // An empty separator means the decoded text had no colon at all.
    if (!truthy(parts[1])) {
        raise_type(PyExc_ValueError, py::str("ECR authorization token does not decode to 'user:password'"));
    }
    return py::make_tuple(parts[0], parts[2]);
}

// ------------------------------------------------------------ snapshots

py::object snapshots_named(py::dict g, py::object self, py::object name, py::object ready_only) {
    // `made` stays null if creating the manager fails, so the close calls below run only when a
    // manager exists.
    py::object failure;
    py::object made;
    py::object found;
    try {
        made = self.attr("_manager")();
        // The same manager is handed to the shared listing helper, which applies the `ready_only`
        // filter.
        found = G(g, "list_snapshots_named")(made, name, "ready_only"_a = ready_only);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            // Errors outside `Exception` still close the manager and then propagate unchanged.
            if (made) close_quietly(made);
            throw;
        }
        // The error is kept and dealt with after the try block, so the manager is closed before
        // the warning is logged.
        failure = e.value();
    }
    if (made) close_quietly(made);
    if (!failure) return found;
    vt::aio::Handling handling(failure);
    G(g, "logger").attr("warning")(kit::format(py::str("OpenSandbox snapshot lookup failed for {}: {}"),
                                               py::repr(name), py::str(failure)));
    // Callers cannot tell "no snapshot of this name" from "lookup failed"; both give an empty
    // list.
    return py::list();
}

// Polls until the snapshot is "Ready". The clock is read only before a read,
// so a read that started in time is always judged.
void wait_until_ready_with(py::dict g, py::object self, py::object manager, py::object snapshot_id) {
    py::object time = G(g, "time");
    py::object limit = self.attr("_snapshot_ready_timeout");
    // The deadline is fixed once. With the defaults of 180 s and 2.0 s, at most 90 status reads
    // start, at roughly 0, 2, …, 178 s.
    py::object deadline = time.attr("monotonic")() + limit;
    // The check comes before each read, so a limit of zero or less reads nothing and goes straight
    // to `TimeoutError`.
    while (kit::compare(time.attr("monotonic")(), deadline, Py_LT)) {
        py::object info;
        py::object read_error;
        try {
            info = manager.attr("get_snapshot")(snapshot_id);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            read_error = e.value();
        }
        // A read error is not retried: the first failed `get_snapshot` ends the wait with a
        // `RuntimeError` chained to the cause.
        if (read_error) {
            vt::aio::Handling handling(read_error);
            py::str message = kit::format(py::str("could not read the status of snapshot {}: {}"), snapshot_id,
                                          py::str(read_error));
            vt::aio::raise_from(py::handle(PyExc_RuntimeError)(message), read_error);
        }
        py::object status = attr_or_none(info, "status");
        py::object state = status.is_none() ? py::str("") : py::object(status.attr("state"));
        if (kit::compare(state, G(g, "SNAPSHOT_READY_STATE"), Py_EQ)) return;
        if (kit::compare(state, G(g, "SNAPSHOT_FAILED_STATE"), Py_EQ)) {
            py::object reason = attr_or_none(status, "message");
            // A failed snapshot with an empty or missing message still raises, with a fixed
            // placeholder as the reason.
            if (!truthy(reason)) reason = py::str("the server gave no reason");
            raise_type(PyExc_RuntimeError,
                       kit::format(py::str("snapshot {} reached 'Failed' state: {}"), snapshot_id, reason));
        }
        // Any state other than "Ready" or "Failed" sleeps one poll interval and then checks the
        // deadline again.
        time.attr("sleep")(self.attr("_snapshot_poll_interval"));
    }
    // Reached only once the deadline has passed; the message shows the configured limit, not the
    // time actually spent.
    raise_type(PyExc_TimeoutError,
               kit::format(py::str("snapshot {} did not reach 'Ready' state within {}s; increase "
                                   "snapshot_ready_timeout to wait longer"),
                           snapshot_id, limit));
}

void wait_until_ready(py::dict g, py::object self, py::object snapshot_id) {
    // The wait runs on its own manager, closed on success and on every kind of exception,
    // including non-Python C++ ones caught by `catch (...)`.
    py::object made = self.attr("_manager")();
    try {
        wait_until_ready_with(g, self, made, snapshot_id);
    } catch (...) {
        vt::aio::pass_unwind();
        close_quietly(made);
        throw;
    }
    close_quietly(made);
}

// Deletes the snapshots of the name that are older than `keep_id`, whatever
// their state. The listing is newest first: what comes before the kept
// snapshot was made after it, by a build running alongside this one, and is
// left to that build, which deletes the older ones (this one included) once
// its own snapshot is "Ready". Two builds that both reached "Ready" would
// otherwise delete each other's snapshot and leave none. When the kept
// snapshot is not listed at all (a newer build replaced it already), nothing
// tells which snapshots are older, and none is deleted.
void replace_older_snapshots(py::dict g, py::object self, py::object name, py::object keep_id) {
    py::object logger = G(g, "logger");
    py::object made;
    py::object failure;
    try {
        made = self.attr("_manager")();
        // The listing goes through `_snapshots_named`, which opens its own manager; a failed
        // listing yields an empty list, so nothing is deleted. `made` is used only for deletions.
        py::object others = self.attr("_snapshots_named")(name, "ready_only"_a = false);
        bool past_kept = false;
        // Worked example: the listing [C, B, A] with B kept skips C because it comes before B,
        // keeps B, and deletes A.
        for (py::handle snapshot : others) {
            py::object id = snapshot.attr("id");
            if (kit::compare(id, keep_id, Py_EQ)) {
                past_kept = true;
                continue;
            }
            if (!past_kept) continue;
            py::object delete_error;
            try {
                made.attr("delete_snapshot")(id);
                logger.attr("info")(kit::format(py::str("Deleted old OpenSandbox snapshot {} (name={})"), id, name));
            } catch (py::error_already_set& e) {
                // One failed deletion logs a warning, and the loop goes on to the next older
                // snapshot.
                if (!e.matches(PyExc_Exception)) throw;
                delete_error = e.value();
            }
            if (delete_error) {
                vt::aio::Handling handling(delete_error);
                logger.attr("warning")(
                    kit::format(py::str("Failed to delete old snapshot {}: {}"), id, py::str(delete_error)));
            }
        }
    } catch (py::error_already_set& e) {
        // Errors outside `Exception` close the manager and propagate; `Exception` errors only log
        // a warning, so cleanup never fails a build.
        if (!e.matches(PyExc_Exception)) {
            if (made) close_quietly(made);
            throw;
        }
        failure = e.value();
    }
    if (made) close_quietly(made);
    if (failure) {
        vt::aio::Handling handling(failure);
        logger.attr("warning")(kit::format(py::str("OpenSandbox snapshot cleanup failed for {}: {}"), py::repr(name),
                                           py::str(failure)));
    }
}

// ------------------------------------------------------------ the build sandbox

py::object execution_output(py::dict g, py::object cls, py::object execution) {
    // A missing `logs` object or stream gives an empty string for that stream.
    py::object logs = attr_or_none(execution, "logs");
    auto stream = [&](const char* which) -> py::object {
        py::list texts;
        if (!logs.is_none()) {
            py::object messages = attr_or_none(logs, which);
            if (!messages.is_none()) {
                // Trailing newlines are stripped from each message before joining; for example,
                // ["a\n", "b\n"] becomes "a\nb".
                for (py::handle message : messages) texts.append(message.attr("text").attr("rstrip")("\n"));
            }
        }
        return py::str("\n").attr("join")(texts);
    };
    return py::make_tuple(stream("stdout"), stream("stderr"));
}

py::object install_packages(py::dict g, py::object self, py::object sandbox, py::object packages) {
    py::list words;
    py::object quote = G(g, "shlex").attr("quote");
    // Each package is shell-quoted, so `numpy>=1.26` reaches pip as the single argument
    // `'numpy>=1.26'` instead of the shell reading `>` as a redirect.
    for (py::handle package : packages) words.append(quote(package));
    py::object joined = py::str(" ").attr("join")(words);
    G(g, "logger").attr("info")(
        kit::format(py::str("Installing packages into OpenSandbox build sandbox: {}"), joined));
    // All packages go to a single quiet pip call, so one bad package fails the whole install.
    py::object execution = sandbox.attr("commands").attr("run")(py::str("pip install -q ") + joined);
    std::vector<py::object> output = kit::unpack(self.attr("_execution_output")(execution), 2);
    py::object out = output[0], err = output[1];

    py::object error = attr_or_none(execution, "error");
    py::object exit_code = attr_or_none(execution, "exit_code");
    py::object success = attr_or_none(execution, "success");
    bool has_error = truthy(error);
    bool bad_exit = !exit_code.is_none() && kit::compare(exit_code, py::int_(0), Py_NE);
    // Failure is any error object, a nonzero exit code, or `success` being exactly False; a
    // missing exit code or a `None` success does not count as failure.
    if (has_error || bad_exit || success.is(py::bool_(false))) {
        // The reason prefers stderr, then the error's text, then stdout, so some output explains
        // the failure when stderr is empty.
        py::object reason = err;
        if (!truthy(reason) && has_error) reason = py::str(error);
        if (!truthy(reason)) reason = out;
        raise_type(PyExc_RuntimeError, kit::format(py::str("pip install failed: {}"), reason));
    }
    // On success, stdout and stderr are joined with empty parts left out; this becomes the `logs`
    // of the build result.
    py::list parts;
    if (truthy(out)) parts.append(out);
    if (truthy(err)) parts.append(err);
    return py::str("\n").attr("join")(parts);
}

void dispose_build_sandbox(py::dict g, py::object cls, py::object sandbox) {
    // `None` means creation never succeeded, so there is nothing to dispose of.
    if (sandbox.is_none()) return;
    py::object logger = G(g, "logger");
    auto step = [&](const char* method, const char* message) {
        py::object error;
        try {
            sandbox.attr(method)();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            error = e.value();
        }
        if (error) {
            vt::aio::Handling handling(error);
            logger.attr("warning")(kit::format(py::str(message), py::str(error)));
        }
    };
    // Kill and close are each attempted even if the other fails; `Exception` errors are only
    // logged, while others propagate.
    step("kill", "Error killing build sandbox: {}");
    step("close", "Error closing build sandbox: {}");
}

// Disposes of the build sandbox while an error passes through; the error that
// passes is the one that goes on.
void dispose_on_the_way_out(py::object self, py::object sandbox) {
    // Any Python error from disposal is swallowed, including non-`Exception` ones, so the caller's
    // `throw` rethrows the original error.
    try {
        self.attr("_dispose_build_sandbox")(sandbox);
    } catch (py::error_already_set&) {
        // A failure of the disposal itself must not replace the error in flight.
    }
}

py::object build(py::dict g, py::object self, py::object spec) {
    py::object template_id = spec.attr("template_id");
    {
        py::dict attrs;
        // The template id is tagged on the current trace span before any step can fail.
        attrs[G(g, "SpanAttr").attr("TEMPLATE_ID")] = template_id;
        G(g, "set_current_span_attributes")(**attrs);
    }
    // The Dockerfile is never used; its presence is only logged.
    if (truthy(spec.attr("dockerfile"))) {
        G(g, "logger").attr("info")("OpenSandboxTemplateBuilder ignores spec.dockerfile; using image + packages");
    }
    // `sandbox` stays `None` until creation succeeds, which lets every error path call disposal
    // unconditionally.
    py::object sandbox = py::none();
    py::object install_output = py::str("");
    py::object snapshot_id;
    py::object error;

    try {
        py::object image = self.attr("_image_arg")(spec);
        py::dict kw;
        kw["connection_config"] = self.attr("_connection_config")();
        kw["ready_timeout"] = seconds(g, self.attr("_ready_timeout"));
        // The health check is skipped; readiness is bounded by `ready_timeout` instead.
        kw["skip_health_check"] = py::bool_(true);
        py::object start_cmd = spec.attr("start_cmd");
        // A start command is split shell-style, so "python -m server" becomes ["python", "-m",
        // "server"]; without one, the default entrypoint is used.
        kw["entrypoint"] = truthy(start_cmd) ? py::object(G(g, "shlex").attr("split")(start_cmd))
                                             : py::object(G(g, "OpenSandboxConfig").attr("DEFAULT_CI_ENTRYPOINT"));
        py::object pool_ref = self.attr("_pool_ref");
        // The pool extension is added only when a pool reference is set and truthy.
        if (truthy(pool_ref)) kw["extensions"] = G(g, "OpenSandboxConfig").attr("pool_extension")(pool_ref);
        sandbox = G(g, "SandboxSync").attr("create")(image, **kw);

        py::object packages = spec.attr("packages");
        // A `None` or empty package list skips pip entirely, leaving `install_output` as "".
        if (!packages.is_none() && py::len(packages) > 0) {
            install_output = self.attr("_install_packages")(sandbox, packages);
        }
        // The snapshot takes the template id as its name, and several snapshots can share it; they
        // are told apart only by id.
        py::object snapshot = sandbox.attr("create_snapshot")("name"_a = template_id);
        snapshot_id = snapshot.attr("id");
        self.attr("_wait_until_ready")(snapshot_id);
    } catch (py::error_already_set& e) {
        // Errors outside `Exception` dispose of the sandbox and then propagate instead of becoming
        // a result.
        if (!e.matches(PyExc_Exception)) {
            {
                vt::aio::Handling handling(e.value());
                dispose_on_the_way_out(self, sandbox);
            }
            throw;
        }
        // Every `Exception` from the build steps, image login included, becomes a FAILED result
        // rather than raising.
        error = e.value();
    } catch (...) {
        // Non-Python C++ exceptions also dispose of the sandbox before propagating.
        vt::aio::pass_unwind();
        dispose_on_the_way_out(self, sandbox);
        throw;
    }

    if (error) {
        py::object result;
        {
            vt::aio::Handling handling(error);
            // If logging or building the result itself fails, the sandbox is still disposed of and
            // that new error propagates.
            try {
                py::str text(error);
                G(g, "logger").attr("warning")(
                    kit::format(py::str("OpenSandbox snapshot build failed for {}: {}"), py::repr(template_id), text));
                // The detail carries the error text; the logs keep any pip output gathered before
                // the failure.
                result = self.attr("_failed")(py::str("snapshot build failed: ") + text, "logs"_a = install_output);
            } catch (...) {
                vt::aio::pass_unwind();
                dispose_on_the_way_out(self, sandbox);
                throw;
            }
            // Disposal runs after the result is built; its kill and close errors are logged inside
            // `_dispose_build_sandbox`.
            self.attr("_dispose_build_sandbox")(sandbox);
        }
        return result;
    }

    // The sandbox is disposed of first, and older snapshots are deleted only after the wait
    // confirmed "Ready", so an old snapshot goes only once its replacement is usable.
    self.attr("_dispose_build_sandbox")(sandbox);
    self.attr("_replace_older_snapshots")(template_id, "keep_id"_a = snapshot_id);
    G(g, "logger").attr("info")(
        kit::format(py::str("OpenSandbox snapshot built: name={} id={}"), template_id, snapshot_id));
    return G(g, "TemplateBuildResult")("status"_a = G(g, "TemplateBuildStatus").attr("SUCCESS"),
                                       "template_ref"_a = self.attr("_make_ref")(template_id),
                                       "logs"_a = install_output);
}

}  // namespace

VT_MODULE("vorn_tools.code_interpreter.code_template.opensandbox_template_builder", false) {
    g["__doc__"] = "Template builder for OpenSandbox: templates are named snapshots of a prepared build sandbox.";

    // The OpenSandbox SDK is optional for the package as a whole, required here.
    try {
        // Any Python error while importing these SDK names is passed to `raise_missing_dependency`
        // with the install hint.
        py::module_ sdk = py::module_::import("opensandbox");
        g["SandboxSync"] = sdk.attr("SandboxSync");
        g["SandboxManagerSync"] = sdk.attr("SandboxManagerSync");
        g["ConnectionConfigSync"] = kit::import_attr("opensandbox.config", "ConnectionConfigSync");
        py::module_ models = py::module_::import("opensandbox.models");
        g["SandboxImageAuth"] = models.attr("SandboxImageAuth");
        g["SandboxImageSpec"] = models.attr("SandboxImageSpec");
        g["SnapshotInfo"] = kit::import_attr("opensandbox.models.sandboxes", "SnapshotInfo");
    } catch (py::error_already_set& e) {
        kit::raise_missing_dependency(
            e,
            "opensandbox is required for OpenSandboxTemplateBuilder. Install it with: "
            "pip install 'vorn-tools[opensandbox]'");
    }

    g["importlib"] = py::module_::import("importlib");
    g["json"] = py::module_::import("json");
    g["shlex"] = py::module_::import("shlex");
    g["time"] = py::module_::import("time");
    g["timedelta"] = kit::import_attr("datetime", "timedelta");
    {
        py::module_ models = py::module_::import("vorn_tools.code_interpreter.code_template.models");
        for (const char* n : {"AwsAuth", "BasicAuth", "GcpAuth", "SandboxProvider", "TemplateBuildResult",
                              "TemplateBuildStatus", "TemplateSpec"}) {
            g[n] = models.attr(n);
        }
        g["BaseTemplateBuilder"] =
            kit::import_attr("vorn_tools.code_interpreter.code_template.template_builder", "BaseTemplateBuilder");
        g["OpenSandboxConfig"] =
            kit::import_attr("vorn_tools.code_interpreter.code_sandbox.constants", "OpenSandboxConfig");
        py::module_ snapshots = py::module_::import("vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots");
        for (const char* n : {"SNAPSHOT_FAILED_STATE", "SNAPSHOT_READY_STATE", "list_snapshots_named"}) {
            g[n] = snapshots.attr(n);
        }
        py::module_ observability = py::module_::import("vorn_tools.code_interpreter.observability");
        for (const char* n : {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"}) {
            g[n] = observability.attr(n);
        }
        py::module_ redaction = py::module_::import("vorn_tools.code_interpreter.redaction");
        g["get_redacting_logger"] = redaction.attr("get_redacting_logger");
        g["register_secret"] = redaction.attr("register_secret");
    }
    // The module logger comes from the redacting logger factory, so registered secrets are masked
    // in its output.
    g["logger"] = g["get_redacting_logger"](g["__name__"]);
    // Defaults for the constructor: poll every 2.0 s, and give up on a snapshot after 180 s.
    g["_SNAPSHOT_POLL_INTERVAL_SECONDS"] = py::float_(2.0);
    g["_SNAPSHOT_READY_TIMEOUT_SECONDS"] = py::int_(180);

    py::object base = g["BaseTemplateBuilder"];
    py::object config = g["OpenSandboxConfig"];
    py::object spec_t = g["TemplateSpec"];
    py::object result_t = g["TemplateBuildResult"];
    py::object none = py::none();
    py::object str_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    // `str | None`, used as the type of the optional API key, the pool reference and the resolved
    // reference.
    py::object optional_str = str_t | none;

    kit::ClassBuilder b(g, "OpenSandboxTemplateBuilder", py::make_tuple(base),
                        "Builds OpenSandbox templates as snapshots: a build sandbox started from the base image, "
                        "the packages pip-installed into it, a snapshot named after the template, older snapshots "
                        "of the name deleted. Synchronous; every build outcome is a result.");
    // The seven values in the list match the seven "?" marks of the signature, in order: two types
    // and five defaults.
    b.def<&init>("__init__",
                 "(self, *, api_key: ? = None, domain: str = ?, protocol: str = ?, use_server_proxy: bool = True, "
                 "ready_timeout: int = ?, snapshot_ready_timeout: int = ?, snapshot_poll_interval: float = ?, "
                 "pool_ref: ? = None) -> None",
                 "Store the connection and wait settings; the API key is registered as a secret.", kit::None,
                 {optional_str, config.attr("DEFAULT_DOMAIN"), config.attr("DEFAULT_PROTOCOL"),
                  config.attr("DEFAULT_READY_TIMEOUT"), g["_SNAPSHOT_READY_TIMEOUT_SECONDS"],
                  g["_SNAPSHOT_POLL_INTERVAL_SECONDS"], optional_str});
    b.def<&provider>("provider", "(self) -> ?", "Always SandboxProvider.OPENSANDBOX.", kit::Property,
                     {g["SandboxProvider"]});
    b.def<&supports_build>("supports_build", "(self) -> bool", "Always True: builds make reusable snapshots.",
                           kit::Property);
    b.def<&is_usable>("is_usable", "(self, template_id: str) -> bool",
                      "Whether a \"Ready\" snapshot of that name exists; a failed lookup reads as False.");
    {
        // `build` is wrapped in a traced span named for template builds and tagged with the
        // "opensandbox" backend.
        kit::FunctionInfo info{"build", b.qualname() + ".build", g["__name__"],
                               "Build the snapshot that `spec` describes; every error of the build steps is a "
                               "FAILED result."};
        py::object fn = kit::function<&build>(g, info, kit::Signature::parse("(self, spec: ?) -> ?", {spec_t, result_t}));
        py::dict backend;
        backend[g["SpanAttr"].attr("BACKEND")] = py::str("opensandbox");
        b.add("build", g["traced"](g["SpanName"].attr("TEMPLATE_BUILD"), **backend)(fn), kit::None);
    }
    b.def<&image_arg>("_image_arg", "(self, spec: ?)",
                      "The build sandbox's image: a reference, or a SandboxImageSpec with the registry login.",
                      kit::None, {spec_t});
    b.def<&to_basic_credentials>("_to_basic_credentials", "(self, auth) -> tuple",
                                 "A registry credential record as (user name, password).");
    b.def<&ecr_credentials>("_ecr_credentials", "(cls, auth) -> tuple",
                            "A short-lived (user name, password) registry login minted by AWS ECR.",
                            kit::ClassMethod);
    b.def<&resolve_ref>("_resolve_ref", "(self, template_id: str) -> ?",
                        "The name itself when a \"Ready\" snapshot of it exists, else None.", kit::None,
                        {optional_str});
    b.def<&snapshots_named>("_snapshots_named", "(self, name: str, *, ready_only: bool) -> list",
                            "Snapshots of the name, newest first; empty on any error.");
    b.def<&wait_until_ready>("_wait_until_ready", "(self, snapshot_id: str) -> None",
                             "Poll the snapshot's state until \"Ready\"; raise on \"Failed\" or at the time limit.");
    b.def<&replace_older_snapshots>("_replace_older_snapshots", "(self, name: str, *, keep_id: str) -> None",
                                    "Best effort: delete every snapshot of the name older than `keep_id`.");
    b.def<&install_packages>("_install_packages", "(self, sandbox, packages: ?) -> str",
                             "Run one pip install in the build sandbox and return its output.", kit::None,
                             {py::module_::import("builtins").attr("list")[str_t]});
    b.def<&execution_output>("_execution_output", "(cls, execution) -> tuple",
                             "Standard output and standard error text of a command result.", kit::ClassMethod);
    b.def<&dispose_build_sandbox>("_dispose_build_sandbox", "(cls, sandbox) -> None",
                                  "Best effort: kill the build sandbox, then close its handle.", kit::ClassMethod);
    b.def<&connection_config>("_connection_config", "(self)", "Fresh synchronous connection settings.");
    b.def<&manager>("_manager", "(self)", "A fresh synchronous sandbox manager.");
    b.def<&failed>("_failed", "(self, detail: str, *, logs: str = '') -> ?", "The FAILED result.", kit::None,
                   {result_t});
    b.build(py::type::handle_of(base));
}
