// vorn_tools.mcp.client.session: opens a client session to one MCP server,
// choosing the transport from the keys of its configuration.
//
// `create_session(config)` and the per-transport contexts behave like
// generator-based asynchronous context managers: calling them does nothing,
// entering opens the transport and then the session, leaving closes the
// session and then the transport with the outcome of the caller's scope.
//
// The SDK runs its sessions and transports in task groups, so an error that
// reaches a session's leaving comes back from it wrapped in (nested) exception
// groups. `create_session` hands its caller the error itself: see
// `settle_group` below.
//
// The MCP SDK's streamable HTTP transport takes an HTTP client of its own and
// yields two streams; `streamablehttp_client` below adapts it to the options of
// a configuration (`headers`, `timeout`, `sse_read_timeout`) and yields the
// read stream, the write stream and a session-id getter.
#include "runtime/kit.hpp"
#include "vorn_tools/mcp/client/sdk_fields.hpp"

namespace py = pybind11;
namespace kit = vt::kit;
using vt::aio::Task;
using vt::mcp::truthy;

namespace {

py::list key_names(py::handle mapping) { return py::list(py::reinterpret_borrow<py::object>(mapping)); }

py::object get(py::handle mapping, const char* key) { return mapping.attr("get")(key); }

bool has_key(py::handle mapping, const char* key) {
    return py::reinterpret_borrow<py::object>(mapping).contains(py::str(key));
}

void debug(py::dict g, const char* message) { kit::global(g, "logger").attr("debug")(message); }

void debug_keys(py::dict g, const char* message, py::handle mapping) {
    kit::global(g, "logger").attr("debug")(message, key_names(mapping));
}

// ------------------------------------------------------------ configuration

py::dict exclude_keys(py::dict g, py::object config, py::object blacklist) {
    py::dict clean;
    for (py::handle item : config.attr("items")()) {
        py::object key = item[py::int_(0)];
        if (blacklist.contains(key)) continue;
        clean[key] = item[py::int_(1)];
    }
    return clean;
}

// The entries that become named options of a transport: all but `session_kwargs`.
py::dict transport_options(py::dict g, py::handle config) {
    py::set skip;
    skip.add(py::str("session_kwargs"));
    return kit::global(g, "_exclude_keys")(config, skip);
}

py::dict session_options(py::handle config) {
    py::object kwargs = get(config, "session_kwargs");
    if (kwargs.is_none() || !truthy(kwargs)) return py::dict();
    return py::dict(kwargs);
}

// ------------------------------------------------------------ refused configurations

// The SDK's configuration records are pydantic models, whose error text quotes
// the input: here a server configuration, whose `env` may hold tokens. This is
// the same error (type, title and entries) with every input left out, raised
// with no link to the original. An entry of an error type that pydantic does
// not know (a validator's own) keeps its type and message as a custom error.
[[noreturn]] void raise_without_inputs(py::dict g, py::object error) {
    py::object rebuild = kit::global(g, "ValidationError").attr("from_exception_data");
    py::object title = error.attr("title");
    py::dict options;
    options["include_url"] = py::bool_(false);
    options["include_input"] = py::bool_(false);
    py::dict hidden;
    hidden["hide_input"] = py::bool_(true);
    py::list entries;
    for (py::handle found : error.attr("errors")(**options)) {
        py::dict entry;
        entry["type"] = found["type"];
        entry["loc"] = found["loc"];
        entry["input"] = py::none();
        py::object context = found.contains("ctx") ? py::object(found["ctx"]) : py::object(py::none());
        if (!context.is_none()) entry["ctx"] = context;
        bool known = true;
        try {
            py::list single;
            single.append(entry);
            rebuild(title, single, **hidden);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError)) throw;
            known = false;
        }
        if (!known) {
            entry["type"] = kit::global(g, "PydanticCustomError")(found["type"], found["msg"], context);
            if (!context.is_none()) PyDict_DelItemString(entry.ptr(), "ctx");
        }
        entries.append(entry);
    }
    vt::aio::raise_from(rebuild(title, entries, **hidden), py::none());
}

// ------------------------------------------------------------ refused headers

// The HTTP/1.1 layer under the SDK's HTTP client refuses a header whose name
// is not a token, or whose value holds a line break, a NUL or leading or
// trailing blanks, with an error that quotes the whole header; that error
// reaches the caller and the SDK's log records. Header values carry
// credentials (a token read from a file keeps its line break), so such a
// header is refused here, before anything is sent, with the same error type
// and a message that quotes no value and no malformed name.
// Text that is not ASCII is left to the HTTP client, which refuses it
// without quoting it.
bool header_text(py::handle text, std::string& out) {
    if (PyBytes_Check(text.ptr())) {
        out = py::reinterpret_borrow<py::bytes>(text);
        return true;
    }
    if (!PyUnicode_Check(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return false;
    out = py::reinterpret_borrow<py::str>(text).cast<std::string>();
    return true;
}

bool legal_header_name(const std::string& name) {
    static constexpr std::string_view symbols = "!#$%&'*+-.^_`|~";
    if (name.empty()) return false;
    for (unsigned char c : name) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && symbols.find(static_cast<char>(c)) == std::string_view::npos) return false;
    }
    return true;
}

bool legal_header_value(const std::string& value) {
    if (value.empty()) return true;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (blank(value.front()) || blank(value.back())) return false;
    return value.find_first_of(std::string_view("\0\n\r\v\f", 5)) == std::string::npos;
}

void check_header(py::dict g, py::handle name, py::handle value, size_t position) {
    std::string text;
    if (header_text(name, text) && !legal_header_name(text)) {
        vt::mcp::raise(kit::global(g, "LocalProtocolError").ptr(),
                       kit::format(py::str("Illegal header name (header {} of the configuration)"),
                                   py::int_(position)));
    }
    if (header_text(value, text) && !legal_header_value(text)) {
        vt::mcp::raise(kit::global(g, "LocalProtocolError").ptr(),
                       kit::format(py::str("Illegal header value of header {!r}"), name));
    }
}

// ------------------------------------------------------------ errors of the SDK's task groups

bool is_group(py::handle exc) { return vt::aio::is_instance(exc, PyExc_BaseExceptionGroup); }

// The errors held by `exc`, depth first through nested groups, each object
// once. `in_flight` counts as one error even when it is a group itself (the
// caller's own group is not taken apart).
void collect_leaves(py::handle exc, py::handle in_flight, py::list& leaves) {
    if (is_group(exc) && !exc.is(in_flight)) {
        for (py::handle inner : exc.attr("exceptions")) collect_leaves(inner, in_flight, leaves);
        return;
    }
    for (py::handle seen : leaves) {
        if (seen.is(exc)) return;
    }
    leaves.append(exc);
}

// Cancellation requests pending on the current asyncio task, or -1 when there
// is no such task to ask.
long pending_cancellations(py::dict g) {
    py::object task;
    try {
        task = kit::global(g, "asyncio").attr("current_task")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;  // no running event loop
        return -1;
    }
    if (task.is_none() || !py::hasattr(task, "cancelling")) return -1;
    return task.attr("cancelling")().cast<long>();
}

// True when the caller's task has been asked to cancel since the session was
// entered and the request is still pending (cancellations that the SDK makes
// inside its own task groups are withdrawn by the time its contexts are left).
bool caller_cancelled(py::dict g, py::object self) {
    py::object at_enter = self.attr("_cancelling_at_enter");
    if (at_enter.is_none()) return false;
    long before = at_enter.cast<long>();
    long now = pending_cancellations(g);
    return before >= 0 && now > before;
}

// True when `exc` is a cancellation of the caller's task itself: a
// CancelledError that no cancel scope of the SDK's task groups raised (those
// carry the message "Cancelled via cancel scope ...", also on the cancellation
// they replaced). While closing, a task group may withdraw such a request
// together with its own, so the pending count alone does not tell.
bool native_cancellation(py::dict g, py::handle exc) {
    py::object cancelled_error = kit::global(g, "asyncio").attr("CancelledError");
    if (exc.is_none() || !vt::aio::is_instance(exc, cancelled_error)) return false;
    py::object link = py::reinterpret_borrow<py::object>(exc);
    for (int depth = 0; depth < 64 && !link.is_none() && vt::aio::is_instance(link, cancelled_error); ++depth) {
        py::tuple args = link.attr("args");
        if (py::len(args) > 0 && py::isinstance<py::str>(args[0]) &&
            truthy(args[0].attr("startswith")("Cancelled via cancel scope "))) {
            return false;
        }
        link = link.attr("__context__");
    }
    return true;
}

// The exception that leaves a session in place of `group`, an exception group
// that the SDK raised while `in_flight` (an exception or None) was being handed
// to it:
//  * while the caller's task is being cancelled, or when the group holds
//    nothing but cancellations, the outcome is a cancellation: the one in
//    flight, else the first one of the group;
//  * otherwise the cancellations of the SDK's own child tasks are set aside,
//    and a single remaining error (the one in flight, or another one such as
//    a transport's connection error) is the outcome;
//  * several distinct errors stay together in the group.
py::object settle_group(py::dict g, py::handle group, py::handle in_flight, bool cancelled) {
    py::list leaves;
    collect_leaves(group, in_flight, leaves);
    py::object cancelled_error = kit::global(g, "asyncio").attr("CancelledError");
    py::list cancellations;
    py::list errors;
    for (py::handle leaf : leaves) {
        (vt::aio::is_instance(leaf, cancelled_error) ? cancellations : errors).append(leaf);
    }
    if (cancelled || errors.empty()) {
        if (!in_flight.is_none() && vt::aio::is_instance(in_flight, cancelled_error)) {
            return py::reinterpret_borrow<py::object>(in_flight);
        }
        if (!cancellations.empty()) return cancellations[0];
    }
    if (py::len(errors) == 1) return errors[0];
    return py::reinterpret_borrow<py::object>(group);
}

// ------------------------------------------------------------ HTTP clients
//
// Every operation opens a fresh session, and with it a fresh HTTP client.
// Building the default SSL context (loading the trust store) costs far more CPU
// than the rest of a session against a nearby server, so while the SDK's own
// HTTP defaults are in use the clients share one context: made on first need by
// the HTTP library's own default-context function (the one a client without
// `verify` uses), and made again when the environment that function reads
// (SSL_CERT_FILE, SSL_CERT_DIR) changes. A caller's own client factory, or a
// replaced transport or factory, is left entirely alone.

// The SDK's HTTP helper module when it builds clients from httpx2, else None.
py::object sdk_http_utils() {
    py::object utils = py::module_::import("mcp.shared._httpx_utils");
    if (!py::hasattr(utils, "httpx2") || !py::hasattr(utils, "create_mcp_http_client")) return py::none();
    return utils;
}

py::object shared_ssl_context(py::dict g) {
    py::object httpx2 = sdk_http_utils().attr("httpx2");
    py::object environ = kit::global(g, "os").attr("environ");
    py::tuple key = py::make_tuple(get(environ, "SSL_CERT_FILE"), get(environ, "SSL_CERT_DIR"));
    py::object cached = kit::global(g, "_SSL_CONTEXT");
    if (!cached.is_none() && kit::compare(cached[py::int_(0)], key, Py_EQ)) return cached[py::int_(1)];
    py::object context = httpx2.attr("create_ssl_context")();
    g["_SSL_CONTEXT"] = py::make_tuple(key, context);
    return context;
}

// The SDK's `create_mcp_http_client`, with the shared SSL context as `verify`.
py::object mcp_http_client(py::dict g, py::object headers, py::object timeout, py::object auth) {
    py::object utils = sdk_http_utils();
    py::object httpx2 = utils.attr("httpx2");
    if (timeout.is_none()) {
        py::dict read;
        read["read"] = utils.attr("MCP_DEFAULT_SSE_READ_TIMEOUT");
        timeout = kit::call(httpx2.attr("Timeout"), py::make_tuple(utils.attr("MCP_DEFAULT_TIMEOUT")), read);
    }
    py::dict kw;
    kw["timeout"] = timeout;
    if (!headers.is_none()) kw["headers"] = headers;
    if (!auth.is_none()) kw["auth"] = auth;
    kw["verify"] = kit::global(g, "_shared_ssl_context")();
    return kit::call(httpx2.attr("AsyncClient"), py::handle(), kw);
}

// True when `current` (a module global) is still the SDK's `owner.name` and the
// SDK builds its clients from httpx2, so the shared-context client can stand
// in for the SDK's default one.
bool sdk_default(py::handle current, const char* owner, const char* name) {
    if (sdk_http_utils().is_none()) return false;
    return current.is(kit::import_attr(owner, name));
}

// ------------------------------------------------------------ create_session

void session_context_init(py::dict g, py::object self, py::object config) {
    self.attr("_config") = config;
    self.attr("_exit") = py::none();
    self.attr("_cancelling_at_enter") = py::none();
}

Task session_context_enter(py::dict g, py::object self) {
    self.attr("_cancelling_at_enter") = py::int_(pending_cancellations(g));
    py::object config = self.attr("_config");
    debug_keys(g, "Creating session with config: %s", config);
    py::object transport = get(config, "transport");
    const char* factory = nullptr;
    if (has_key(config, "command") || transport.equal(kit::global(g, "STDIO_TRANSPORT"))) {
        debug(g, "Creating stdio session");
        factory = "_create_stdio_session";
    } else if (has_key(config, "url") && transport.equal(kit::global(g, "SSE_TRANSPORT"))) {
        debug(g, "Creating sse session");
        factory = "_create_sse_session";
    } else if (has_key(config, "url")) {
        debug(g, "Creating streamable http session");
        factory = "_create_streamable_http_session";
    } else {
        vt::mcp::raise(PyExc_ValueError, kit::format(py::str("Invalid configuration: {}"), key_names(config)));
    }
    py::object clean = kit::global(g, "_exclude_keys")(config);
    py::object transport_cm = kit::global(g, factory)(clean);
    auto ctx = vt::aio::async_context(transport_cm);
    py::object session;
    py::object group;
    try {
        session = co_await ctx.enter;
    } catch (py::error_already_set& e) {
        if (!is_group(e.value())) throw;
        group = e.value();
    }
    // Opening failed after the transport had started its tasks.
    if (group) vt::aio::rethrow(settle_group(g, group, py::none(), caller_cancelled(g, self)));
    self.attr("_exit") = ctx.exit;
    co_return session;
}

Task session_context_exit(py::dict g, py::object self, py::object exc_type, py::object exc, py::object tb) {
    py::object exit = self.attr("_exit");
    if (exit.is_none()) vt::mcp::raise(PyExc_RuntimeError, py::str("the session context was not entered"));
    self.attr("_exit") = py::none();
    py::object outcome;
    py::object group;
    try {
        outcome = co_await vt::mcp::leave_inner(exit, exc_type, exc, tb);
    } catch (py::error_already_set& e) {
        if (!is_group(e.value())) throw;
        group = e.value();
    }
    if (!group) co_return outcome;
    py::object settled = settle_group(g, group, exc, caller_cancelled(g, self) || native_cancellation(g, exc));
    if (!exc.is_none() && settled.is(exc)) {
        // The caller's own error goes on as it was raised.
        py::setattr(exc, "__traceback__", tb);
        co_return py::bool_(false);
    }
    vt::aio::rethrow(settled);
    co_return py::none();
}

py::object create_session(py::dict g, py::object config) { return kit::global(g, "_SessionContext")(config); }

// ------------------------------------------------------------ transports

void transport_context_init(py::dict g, py::object self, py::object transport, py::object config) {
    self.attr("_transport") = transport;
    self.attr("_config") = config;
    self.attr("_stack") = py::none();
}

// Closes what `stack` holds, handing it the error of `ep`, and re-raises that
// error; when a context handled it there is no session to hand over.
Task unwind_enter(py::object stack, std::exception_ptr ep) {
    co_await vt::aio::aexit(stack.attr("__aexit__"), ep);
    vt::mcp::raise(PyExc_RuntimeError, py::str("generator didn't yield"));
    co_return py::none();
}

Task transport_context_enter(py::dict g, py::object self) {
    py::object config = self.attr("_config");
    std::string kind = py::str(self.attr("_transport"));
    py::object transport_cm;
    size_t parts = 2;
    const char* opened_line = nullptr;
    if (kind == "stdio") {
        py::object env = get(config, "env");
        if (!env.is_none() && !env.contains(py::str("PATH"))) {
            py::object environ = kit::global(g, "os").attr("environ");
            env[py::str("PATH")] = environ.attr("get")("PATH", "");
        }
        if (!truthy(get(config, "args"))) {
            vt::mcp::raise(PyExc_ValueError, py::str("args is required for stdio configuration"));
        }
        py::object parameters;
        py::object refused;
        try {
            parameters = kit::global(g, "StdioServerParameters")(**transport_options(g, config));
        } catch (py::error_already_set& e) {
            if (!e.matches(kit::global(g, "ValidationError"))) throw;
            refused = e.value();
        }
        if (refused) raise_without_inputs(g, refused);
        transport_cm = kit::global(g, "stdio_client")(parameters);
        opened_line = "Creating new stdio session with config: %s";
    } else {
        py::object headers = get(config, "headers");
        if (!headers.is_none() && truthy(headers)) {
            py::dict kept;
            size_t position = 0;
            for (py::handle item : headers.attr("items")()) {
                py::object value = item[py::int_(1)];
                ++position;
                if (value.is_none()) continue;
                check_header(g, item[py::int_(0)], value, position);
                kept[item[py::int_(0)]] = value;
            }
            config[py::str("headers")] = kept;
        }
        if (kind == "sse") {
            py::object sse_client = kit::global(g, "sse_client");
            py::dict options = transport_options(g, config);
            if (!options.contains(py::str("httpx_client_factory")) &&
                sdk_default(sse_client, "mcp.client.sse", "sse_client")) {
                options["httpx_client_factory"] = kit::global(g, "_mcp_http_client");
            }
            transport_cm = kit::call(sse_client, py::handle(), options);
            opened_line = "Creating new sse session with config: %s";
        } else {
            transport_cm = kit::global(g, "streamablehttp_client")(**transport_options(g, config));
            parts = 3;
            opened_line = "Creating new streamable http session with config: %s";
        }
    }

    py::object stack = kit::global(g, "AsyncExitStack")();
    self.attr("_stack") = stack;
    py::object session;
    std::exception_ptr ep;
    try {
        py::object entered = co_await stack.attr("enter_async_context")(transport_cm);
        std::vector<py::object> streams = kit::unpack(entered, parts);
        debug_keys(g, opened_line, config);
        py::object client = kit::global(g, "ClientSession")(streams[0], streams[1], **session_options(config));
        session = co_await stack.attr("enter_async_context")(client);
    } catch (...) {
        vt::aio::pass_unwind();
        ep = std::current_exception();
    }
    if (ep) {
        self.attr("_stack") = py::none();
        co_await unwind_enter(stack, ep);
    }
    co_return session;
}

Task transport_context_exit(py::dict g, py::object self, py::object exc_type, py::object exc, py::object tb) {
    py::object stack = self.attr("_stack");
    if (stack.is_none()) vt::mcp::raise(PyExc_RuntimeError, py::str("the session context was not entered"));
    self.attr("_stack") = py::none();
    co_return co_await vt::mcp::leave_inner(stack.attr("__aexit__"), exc_type, exc, tb);
}

py::object transport_context(py::dict g, const char* transport, py::object config) {
    return kit::global(g, "_TransportSessionContext")(py::str(transport), config);
}

py::object create_stdio_session(py::dict g, py::object config) { return transport_context(g, "stdio", config); }
py::object create_sse_session(py::dict g, py::object config) { return transport_context(g, "sse", config); }
py::object create_streamable_http_session(py::dict g, py::object config) {
    return transport_context(g, "streamable_http", config);
}

// ------------------------------------------------------------ streamable HTTP adapter

py::object seconds(py::dict g, py::object value) {
    if (!value.is_none() && py::isinstance(value, kit::global(g, "timedelta"))) return value.attr("total_seconds")();
    return value;
}

void http_context_init(py::dict g, py::object self, py::object url, py::object headers, py::object timeout,
                       py::object sse_read_timeout, py::object terminate_on_close, py::object httpx_client_factory,
                       py::object auth) {
    self.attr("_url") = url;
    self.attr("_headers") = headers;
    self.attr("_timeout") = timeout;
    self.attr("_sse_read_timeout") = sse_read_timeout;
    self.attr("_terminate_on_close") = terminate_on_close;
    self.attr("_httpx_client_factory") = httpx_client_factory;
    self.attr("_auth") = auth;
    self.attr("_stack") = py::none();
}

Task http_context_enter(py::dict g, py::object self) {
    py::object factory = self.attr("_httpx_client_factory");
    if (factory.is_none()) {
        factory = kit::global(g, "create_mcp_http_client");
        if (sdk_default(factory, "mcp.shared._httpx_utils", "create_mcp_http_client")) {
            factory = kit::global(g, "_mcp_http_client");
        }
    }
    py::dict timeout_kw;
    timeout_kw["read"] = seconds(g, self.attr("_sse_read_timeout"));
    py::object timeout = kit::global(g, "httpx2").attr("Timeout")(seconds(g, self.attr("_timeout")), **timeout_kw);
    py::dict client_kw;
    client_kw["headers"] = self.attr("_headers");
    client_kw["timeout"] = timeout;
    client_kw["auth"] = self.attr("_auth");
    py::object http_client = factory(**client_kw);

    py::object stack = kit::global(g, "AsyncExitStack")();
    self.attr("_stack") = stack;
    py::object result;
    std::exception_ptr ep;
    try {
        co_await stack.attr("enter_async_context")(http_client);
        py::dict transport_kw;
        transport_kw["http_client"] = http_client;
        transport_kw["terminate_on_close"] = self.attr("_terminate_on_close");
        py::object transport = kit::global(g, "streamable_http_client")(self.attr("_url"), **transport_kw);
        py::object entered = co_await stack.attr("enter_async_context")(transport);
        std::vector<py::object> streams = kit::unpack(entered, 2);
        result = py::make_tuple(streams[0], streams[1], kit::global(g, "_get_session_id"));
    } catch (...) {
        vt::aio::pass_unwind();
        ep = std::current_exception();
    }
    if (ep) {
        self.attr("_stack") = py::none();
        co_await unwind_enter(stack, ep);
    }
    co_return result;
}

Task http_context_exit(py::dict g, py::object self, py::object exc_type, py::object exc, py::object tb) {
    py::object stack = self.attr("_stack");
    if (stack.is_none()) vt::mcp::raise(PyExc_RuntimeError, py::str("the transport context was not entered"));
    self.attr("_stack") = py::none();
    co_return co_await vt::mcp::leave_inner(stack.attr("__aexit__"), exc_type, exc, tb);
}

py::object streamablehttp_client(py::dict g, py::object url, py::object headers, py::object timeout,
                                 py::object sse_read_timeout, py::object terminate_on_close,
                                 py::object httpx_client_factory, py::object auth) {
    return kit::global(g, "_StreamableHttpClientContext")(url, headers, timeout, sse_read_timeout,
                                                            terminate_on_close, httpx_client_factory, auth);
}

py::object get_session_id(py::dict g) { return py::none(); }

}  // namespace

VT_MODULE("vorn_tools.mcp.client.session", false) {
    g["__doc__"] = "Opens a client session to one MCP server over the transport its configuration names.";
    g["asyncio"] = py::module_::import("asyncio");
    g["os"] = py::module_::import("os");
    g["logging"] = py::module_::import("logging");
    g["timedelta"] = kit::import_attr("datetime", "timedelta");
    g["AsyncExitStack"] = kit::import_attr("contextlib", "AsyncExitStack");

    {
        py::module_ mcp = py::module_::import("mcp");
        g["ClientSession"] = mcp.attr("ClientSession");
        g["StdioServerParameters"] = mcp.attr("StdioServerParameters");
        g["stdio_client"] = kit::import_attr("mcp.client.stdio", "stdio_client");
        g["sse_client"] = kit::import_attr("mcp.client.sse", "sse_client");
        // The error of the HTTP client library under the SDK's HTTP transports for a malformed header.
        g["LocalProtocolError"] = kit::import_attr(
            py::hasattr(py::module_::import("mcp.client.sse"), "httpx2") ? "httpx2" : "httpx", "LocalProtocolError");
        py::module_ pydantic_core = py::module_::import("pydantic_core");
        g["ValidationError"] = pydantic_core.attr("ValidationError");
        g["PydanticCustomError"] = pydantic_core.attr("PydanticCustomError");
    }
    {
        py::module_ config = py::module_::import("vorn_tools.mcp.client.config");
        for (const char* name : {"SSE_TRANSPORT", "STDIO_TRANSPORT", "EncodingErrorHandler", "MCPConfiguration",
                                 "SseConfiguration", "StdioConfiguration", "StreamConfiguration"}) {
            g[name] = config.attr(name);
        }
    }
    g["logger"] = g["logging"].attr("getLogger")(g["__name__"]);

    g["DEFAULT_ENCODING"] = py::str("utf-8");
    g["DEFAULT_ENCODING_ERROR_HANDLER"] = py::str("strict");
    {
        py::dict annotations;
        annotations["DEFAULT_ENCODING_ERROR_HANDLER"] = g["EncodingErrorHandler"];
        g["__annotations__"] = annotations;
    }
    g["DEFAULT_HTTP_TIMEOUT"] = py::int_(5);
    g["DEFAULT_SSE_READ_TIMEOUT"] = py::int_(300);
    {
        py::dict kw;
        kw["seconds"] = py::int_(30);
        g["DEFAULT_STREAMABLE_HTTP_TIMEOUT"] = g["timedelta"](**kw);
        kw["seconds"] = py::int_(300);
        g["DEFAULT_STREAMABLE_HTTP_SSE_READ_TIMEOUT"] = g["timedelta"](**kw);
    }
    {
        py::set blacklist;
        blacklist.add(py::str("transport"));
        g["_CONFIG_BLACKLIST"] = blacklist;
    }

    g["_SSL_CONTEXT"] = py::none();
    kit::def<&shared_ssl_context>(g, "_shared_ssl_context", "()",
                                  "The SSL context that the HTTP clients of the sessions share, made on first "
                                  "need with the HTTP library's defaults.");
    kit::def<&mcp_http_client>(g, "_mcp_http_client", "(headers=None, timeout=None, auth=None)",
                               "The SDK's default MCP HTTP client, over the shared SSL context.");

    kit::def<&exclude_keys>(g, "_exclude_keys", "(config, blacklist=?)",
                            "A new mapping with the entries of `config`, in order, whose key is not in `blacklist`.",
                            {g["_CONFIG_BLACKLIST"]});

    // The SDK's streamable HTTP transport: current releases take an HTTP client and
    // yield two streams; older ones offer `streamablehttp_client` with the options
    // of a configuration, which is then used as it is.
    bool adapt_streamable_http = true;
    {
        py::module_ streamable = py::module_::import("mcp.client.streamable_http");
        if (py::hasattr(streamable, "streamable_http_client")) {
            g["streamable_http_client"] = streamable.attr("streamable_http_client");
            g["httpx2"] = py::module_::import("httpx2");
            g["create_mcp_http_client"] = kit::import_attr("mcp.shared._httpx_utils", "create_mcp_http_client");
        } else {
            g["streamablehttp_client"] = streamable.attr("streamablehttp_client");
            adapt_streamable_http = false;
        }
    }
    if (adapt_streamable_http) {
        kit::def<&get_session_id>(g, "_get_session_id", "()",
                                  "Session identifier getter of the streamable HTTP transport; the transport "
                                  "keeps the identifier to itself, so there is none to report.");
        kit::ClassBuilder b(g, "_StreamableHttpClientContext", py::tuple(),
                            "The streamable HTTP transport with its HTTP client, as one asynchronous context.");
        b.def<&http_context_init>(
            "__init__",
            "(self, url, headers, timeout, sse_read_timeout, terminate_on_close, httpx_client_factory, auth)");
        b.def<&http_context_enter>("__aenter__", "(self)");
        b.def<&http_context_exit>("__aexit__", "(self, exc_type, exc, tb)");
        b.build();
        kit::def<&streamablehttp_client>(
            g, "streamablehttp_client",
            "(url, headers=None, timeout=30, sse_read_timeout=300, terminate_on_close=True, "
            "httpx_client_factory=None, auth=None)",
            "Streamable HTTP transport context for `url`; entered, it yields the read stream, the write stream and "
            "a session-id getter.\n\n`timeout` and `sse_read_timeout` are seconds or durations; the HTTP client "
            "comes from `httpx_client_factory` (default: the SDK's MCP client factory) with `headers`, those "
            "time limits and `auth`.");
    }

    {
        kit::ClassBuilder b(g, "_SessionContext", py::tuple(),
                            "The asynchronous context of `create_session`.");
        b.def<&session_context_init>("__init__", "(self, config)");
        b.def<&session_context_enter>("__aenter__", "(self)");
        b.def<&session_context_exit>("__aexit__", "(self, exc_type, exc, tb)");
        b.build();
    }
    {
        kit::ClassBuilder b(g, "_TransportSessionContext", py::tuple(),
                            "A client session over one transport, as one asynchronous context.");
        b.def<&transport_context_init>("__init__", "(self, transport, config)");
        b.def<&transport_context_enter>("__aenter__", "(self)");
        b.def<&transport_context_exit>("__aexit__", "(self, exc_type, exc, tb)");
        b.build();
    }
    kit::def<&create_stdio_session>(g, "_create_stdio_session", "(config)",
                                    "Client session over a server process started from `config`.");
    kit::def<&create_sse_session>(g, "_create_sse_session", "(config)",
                                  "Client session over HTTP with Server-Sent Events.");
    kit::def<&create_streamable_http_session>(g, "_create_streamable_http_session", "(config)",
                                              "Client session over streamable HTTP.");
    kit::def<&create_session>(
        g, "create_session", "(config)",
        "Asynchronous context yielding an uninitialised `ClientSession` to the server `config` describes.\n\n"
        "A configuration with `command`, or with `transport` \"stdio\", opens a stdio session; otherwise one with "
        "`url` and `transport` \"sse\" opens an SSE session; otherwise one with `url` opens a streamable HTTP "
        "session. Anything else is refused with `ValueError`.\n\n"
        "Errors reach the caller as they were raised, not wrapped in the exception groups of the SDK's task "
        "groups: the caller's own error (or cancellation) goes on unchanged, a single error of the SDK (such as a "
        "connection error) is raised itself, and only several distinct errors arrive together in a group.\n\n"
        "A header that HTTP cannot carry (a value with a line break, a NUL or surrounding blanks, or a name that is "
        "not a token) is refused before anything is sent, with the HTTP client's `LocalProtocolError`, whose "
        "message shows neither the value nor the malformed name.");
}
