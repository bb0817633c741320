// vorn_tools.mcp.client.tool: the framework-neutral record of an MCP tool and
// the loader that lists the tools of one server.
#include "runtime/kit.hpp"
#include "vorn_tools/mcp/client/sdk_fields.hpp"

namespace py = pybind11;
namespace kit = vt::kit;
using vt::aio::Task;
using vt::mcp::sdk_field;

namespace {

// Stores the four constructor arguments on the instance as attributes as given, with no checks or
// conversion.
void tool_init(py::dict g, py::object self, py::object name, py::object description, py::object parameters,
               py::object annotations) {
    self.attr("name") = name;
    self.attr("description") = description;
    self.attr("parameters") = parameters;
    self.attr("annotations") = annotations;
}

// Opens a session from `config`, lists the server's tools inside it, closes the session, and only
// then builds the records, so records are never built while the session is open.
Task load_mcp_tools(py::dict g, py::object config, py::object tool_adapter) {
    py::object session_cm = kit::global(g, "create_session")(config);
    auto ctx = vt::aio::async_context(session_cm);
    py::object session = co_await ctx.enter;
    py::object listing;
    std::exception_ptr ep;
    try {
        kit::global(g, "logger").attr("debug")("Initializing new tool session");
        co_await session.attr("initialize")();
        listing = co_await session.attr("list_tools")();
    } catch (...) {
        vt::aio::pass_unwind();
        ep = std::current_exception();
    }
    // The exit always runs, with the held exception or with none.
    co_await vt::aio::aexit(ctx.exit, ep);
    // `listing` is still null only when the try block failed before list_tools returned; if
    // control gets here anyway, a RuntimeError is raised instead of the code iterating a missing
    // listing.
    if (!listing) {
        vt::mcp::raise(PyExc_RuntimeError,
                       py::str("No tool listing to load: the session closed before the server listed its tools"));
    }

    py::object record_type = kit::global(g, "MCPTool");
    py::list records;
    py::list names;
    for (py::handle entry : listing.attr("tools")) {
        py::dict kw;
        kw["name"] = entry.attr("name");
        kw["description"] = entry.attr("description");
        // The schema is read through sdk_field, which is given both the snake_case and the
        // camelCase attribute names.
        kw["parameters"] = sdk_field(entry, "input_schema", "inputSchema");
        kw["annotations"] = entry.attr("annotations");
        // Keyword arguments match the keyword-only `__init__` signature declared below.
        py::object record = record_type(**kw);
        records.append(record);
        names.append(record.attr("name"));
    }
    py::object logger = kit::global(g, "logger");
    logger.attr("info")("Loaded %d tools", py::len(records));
    logger.attr("debug")("Tools: %s", names);
    // With no adapter, the plain MCPTool records are returned in listing order.
    if (tool_adapter.is_none()) {
        logger.attr("debug")("No tool adapter provided, returning default MCP tools");
        co_return records;
    }
    logger.attr("debug")("Adapting tools with provided tool adapter");
    py::list adapted;
    // The adapter is called once per record with the same `config`, and its results are kept in
    // listing order.
    for (py::handle record : records) adapted.append(tool_adapter(record, config));
    co_return adapted;
}

}  // namespace

VT_MODULE("vorn_tools.mcp.client.tool", false) {
    g["__doc__"] = "Framework-neutral MCP tool records and the loader that lists one server's tools.";
    g["logging"] = py::module_::import("logging");
    g["ToolAnnotations"] = kit::import_attr("mcp.types", "ToolAnnotations");
    g["MCPConfiguration"] = kit::import_attr("vorn_tools.mcp.client.config", "MCPConfiguration");
    g["create_session"] = kit::import_attr("vorn_tools.mcp.client.session", "create_session");
    // The logger is named after this module's `__name__`.
    g["logger"] = g["logging"].attr("getLogger")(g["__name__"]);

    {
        // An empty tuple is passed as the bases argument.
        kit::ClassBuilder b(g, "MCPTool", py::tuple(), "A tool that an MCP server offers, independent of any agent framework.");
        b.def<&tool_init>("__init__", "(self, *, name, description=None, parameters, annotations=None)");
        b.build();
    }
    kit::def<&load_mcp_tools>(
        g, "load_mcp_tools", "(*, config, tool_adapter=None)",
        "List the tools of the server `config` describes, over a session of their own.\n\n"
        "Returns the `MCPTool` records, or, with `tool_adapter`, its result for each record and `config`, in "
        "listing order.");
}
