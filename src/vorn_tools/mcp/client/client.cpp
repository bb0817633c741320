// vorn_tools.mcp.client.client: MCPClient, the entry to a set of MCP servers.
// Every operation opens the sessions it needs and closes them before it ends;
// tools and resources of all servers load concurrently, one task per server.
#include "runtime/kit.hpp"
#include "vorn_tools/mcp/client/sdk_fields.hpp"

namespace py = pybind11;
namespace kit = vt::kit;
using vt::aio::Task;
using vt::mcp::truthy;

namespace {

void client_init(py::dict g, py::object self, py::object servers) {
    if (servers.is_none() || !truthy(servers)) vt::mcp::raise(PyExc_ValueError, py::str("No MCP servers provided."));
    self.attr("servers") = servers;
}

py::list get_servers(py::dict g, py::object self) { return py::list(self.attr("servers")); }

[[noreturn]] void server_not_found(py::object server) {
    vt::mcp::raise(PyExc_ValueError, kit::format(py::str("Server {} not found."), server));
}

// Cancellation requests pending on the current task (0 outside a task).
long cancelling(py::object asyncio) {
    py::object task = asyncio.attr("current_task")();
    if (task.is_none()) return 0;
    return task.attr("cancelling")().cast<long>();
}

// Waits until every task of `tasks` has ended. Further cancellation requests
// to the waiting task do not cut the wait short: each load is already
// cancelled and ends once its session is closed.
Task wait_for_all(py::object asyncio, py::list tasks) {
    for (;;) {
        py::list pending;
        for (py::handle task : tasks) {
            if (!truthy(task.attr("done")())) pending.append(task);
        }
        if (pending.empty()) co_return py::none();
        try {
            co_await asyncio.attr("wait")(pending);
        } catch (py::error_already_set& e) {
            if (!e.matches(asyncio.attr("CancelledError"))) throw;
        }
    }
}

// Loads from one server (named) or from every server at once (no name). For
// every server the loader is called with the configuration and `extra` as
// named arguments.
//
// When the caller is cancelled while the loads run, every load is cancelled
// once and the operation ends, with the cancellation, only after all of them
// have ended, so that no session outlives it. The gathering is shielded from
// the caller's cancellation: on its own it would end as soon as the first load
// had ended cancelled, and it would pass every further cancellation request on
// to the loads, cutting into the closing of their sessions (the stdio
// transport then no longer ends its server process).
Task load_from_servers(py::dict g, py::object self, py::object server, const char* loader_name, const char* what,
                       py::dict extra) {
    py::object logger = kit::global(g, "logger");
    py::object servers = self.attr("servers");
    if (!server.is_none() && truthy(server)) {
        logger.attr("debug")(kit::format(py::str("Getting {} for server: %s"), py::str(what)), server);
        if (!servers.contains(server)) server_not_found(server);
        py::dict kw = extra.attr("copy")();
        kw["config"] = servers[server];
        co_return co_await kit::global(g, loader_name)(**kw);
    }
    logger.attr("debug")(kit::format(py::str("Getting {} for all servers"), py::str(what)));
    py::object loader = kit::global(g, loader_name);
    py::object create_task = kit::global(g, "asyncio").attr("create_task");
    py::list tasks;
    for (py::handle config : servers.attr("values")()) {
        py::dict kw = extra.attr("copy")();
        kw["config"] = config;
        tasks.append(create_task(loader(**kw)));
    }
    py::object asyncio = kit::global(g, "asyncio");
    long cancelling_before = cancelling(asyncio);
    py::object gathered = asyncio.attr("gather")(*tasks);
    py::object per_server;
    py::object cancelled;
    try {
        per_server = co_await asyncio.attr("shield")(gathered);
    } catch (py::error_already_set& e) {
        if (!e.matches(asyncio.attr("CancelledError")) || cancelling(asyncio) <= cancelling_before) throw;
        cancelled = e.value();
    }
    if (cancelled) {
        for (py::handle task : tasks) {
            if (!truthy(task.attr("done")()) && task.attr("cancelling")().cast<long>() == 0) task.attr("cancel")();
        }
        co_await wait_for_all(asyncio, tasks);
        // Its outcome (a cancellation, or a load's error) goes unreported, as the gathering's
        // own outcome would have once the caller was cancelled.
        if (truthy(gathered.attr("done")()) && !truthy(gathered.attr("cancelled")())) gathered.attr("exception")();
        vt::aio::rethrow(cancelled);
    }
    py::list merged;
    for (py::handle items : per_server) merged.attr("extend")(items);
    co_return merged;
}

Task get_tools(py::dict g, py::object self, py::object server) {
    py::dict extra;
    extra["tool_adapter"] = self.attr("_process_tool");
    co_return co_await load_from_servers(g, self, server, "load_mcp_tools", "tools", extra);
}

Task get_resources(py::dict g, py::object self, py::object server) {
    co_return co_await load_from_servers(g, self, server, "load_mcp_resources", "resources", py::dict());
}

Task get_resource(py::dict g, py::object self, py::object server, py::object resource_uri) {
    py::object servers = self.attr("servers");
    if (!servers.contains(server)) server_not_found(server);
    py::object session_cm = kit::global(g, "create_session")(servers[server]);
    auto ctx = vt::aio::async_context(session_cm);
    py::object session = co_await ctx.enter;
    py::object processed;
    bool done = false;
    std::exception_ptr ep;
    try {
        co_await session.attr("initialize")();
        py::object result = co_await session.attr("read_resource")(resource_uri);
        py::object item = result.attr("contents")[py::int_(0)];
        processed = co_await self.attr("_process_resource")(item, servers[server]);
        done = true;
    } catch (...) {
        vt::aio::pass_unwind();
        ep = std::current_exception();
    }
    co_await vt::aio::aexit(ctx.exit, ep);
    if (!done) co_return py::none();
    co_return processed;
}

py::object process_tool(py::dict g, py::object self, py::object tool, py::object config) { return tool; }

Task process_resource(py::dict g, py::object self, py::object resource, py::object config) { co_return resource; }

}  // namespace

VT_MODULE("vorn_tools.mcp.client.client", false) {
    g["__doc__"] = "The MCP client over a set of named servers.";
    g["asyncio"] = py::module_::import("asyncio");
    g["logging"] = py::module_::import("logging");
    py::module_ abc = py::module_::import("abc");
    g["ABC"] = abc.attr("ABC");
    g["MCPConfiguration"] = kit::import_attr("vorn_tools.mcp.client.config", "MCPConfiguration");
    g["create_session"] = kit::import_attr("vorn_tools.mcp.client.session", "create_session");
    g["MCPTool"] = kit::import_attr("vorn_tools.mcp.client.tool", "MCPTool");
    g["load_mcp_tools"] = kit::import_attr("vorn_tools.mcp.client.tool", "load_mcp_tools");
    g["MCPResource"] = kit::import_attr("vorn_tools.mcp.client.resource", "MCPResource");
    g["load_mcp_resources"] = kit::import_attr("vorn_tools.mcp.client.resource", "load_mcp_resources");
    g["logger"] = g["logging"].attr("getLogger")(g["__name__"]);

    kit::ClassBuilder b(g, "MCPClient", py::make_tuple(g["ABC"]),
                        "Client of a set of MCP servers, each reached through its own configuration.\n\n"
                        "Every operation opens the sessions it needs and closes them before it ends. Subclasses "
                        "turn tools and resource contents into objects of an agent framework by overriding "
                        "`_process_tool` and `_process_resource`.");
    b.def<&client_init>("__init__", "(self, servers=None)");
    b.def<&get_servers>("get_servers", "(self)", "Names of the configured servers, in mapping order.");
    b.def<&get_tools>("get_tools", "(self, server=None)",
                      "Tools of one server, or of all servers (server by server, in mapping order), each passed "
                      "through `_process_tool`.");
    b.def<&get_resources>("get_resources", "(self, server=None)",
                          "`MCPResource` records of one server, or of all servers in mapping order.");
    b.def<&get_resource>("get_resource", "(self, server, resource_uri)",
                         "Read one resource of `server` and return its first content item through "
                         "`_process_resource`.");
    b.def<&process_tool>("_process_tool", "(self, tool, config)",
                         "Turn one loaded tool into the caller's tool object; the base returns it unchanged.");
    b.def<&process_resource>("_process_resource", "(self, resource, config)",
                             "Turn one read resource content item into the caller's object; the base returns it "
                             "unchanged.");
    b.build(abc.attr("ABCMeta"));
}
