// vorn_tools.mcp.client.resource: the framework-neutral record of an MCP
// resource and the loader that lists the resources of one server.
#include "runtime/kit.hpp"
#include "vorn_tools/mcp/client/sdk_fields.hpp"

namespace py = pybind11;
namespace kit = vt::kit;
using vt::aio::Task;
using vt::mcp::sdk_field;

namespace {

// Stores each argument unchanged as an attribute of the same name; only `name` is required.
void resource_init(py::dict g, py::object self, py::object name, py::object description, py::object uri,
                   py::object mime_type, py::object size, py::object annotations) {
    self.attr("name") = name;
    self.attr("description") = description;
    self.attr("uri") = uri;
    self.attr("mime_type") = mime_type;
    self.attr("size") = size;
    self.attr("annotations") = annotations;
}

// Opens one session, initializes it and lists the resources, then leaves the session with any
// error caught on the way, as `async with` would.
Task load_mcp_resources(py::dict g, py::object config) {
    py::object session_cm = kit::global(g, "create_session")(config);
    auto ctx = vt::aio::async_context(session_cm);
    py::object session = co_await ctx.enter;
    py::object listing;
    std::exception_ptr ep;
    try {
        co_await session.attr("initialize")();
        listing = co_await session.attr("list_resources")();
    } catch (...) {
        vt::aio::pass_unwind();
        ep = std::current_exception();
    }
    co_await vt::aio::aexit(ctx.exit, ep);
    // An unset listing means an error was caught above and leaving the session did not raise it
    // again; this raises instead of returning an empty result.
    if (!listing) {
        vt::mcp::raise(
            PyExc_RuntimeError,
            py::str("No resource listing to load: the session closed before the server listed its resources"));
    }

    // The record class is looked up in the module globals at call time, so rebinding `MCPResource`
    // there changes the records built.
    py::object record_type = kit::global(g, "MCPResource");
    py::list records;
    // One `MCPResource` per listed entry, in listing order; `mime_type` is read as `mime_type` or,
    // on older SDK records, `mimeType`.
    for (py::handle entry : listing.attr("resources")) {
        py::dict kw;
        kw["name"] = entry.attr("name");
        kw["description"] = entry.attr("description");
        kw["uri"] = entry.attr("uri");
        kw["mime_type"] = sdk_field(entry, "mime_type", "mimeType");
        kw["size"] = entry.attr("size");
        kw["annotations"] = entry.attr("annotations");
        records.append(record_type(**kw));
    }
    co_return records;
}

}  // namespace

VT_MODULE("vorn_tools.mcp.client.resource", false) {
    g["__doc__"] = "Framework-neutral MCP resource records and the loader that lists one server's resources.";
    g["logging"] = py::module_::import("logging");
    g["Annotations"] = kit::import_attr("mcp.types", "Annotations");
    g["MCPConfiguration"] = kit::import_attr("vorn_tools.mcp.client.config", "MCPConfiguration");
    g["create_session"] = kit::import_attr("vorn_tools.mcp.client.session", "create_session");
    g["logger"] = g["logging"].attr("getLogger")(g["__name__"]);

    {
        kit::ClassBuilder b(g, "MCPResource", py::tuple(), "The MCP (Model Context Protocol) Resource.");
        b.def<&resource_init>(
            "__init__", "(self, name, description=None, uri=None, mime_type=None, size=None, annotations=None)");
        b.build();
    }
    // The `*` makes `config` keyword-only, so callers must write `config=`.
    kit::def<&load_mcp_resources>(
        g, "load_mcp_resources", "(*, config)",
        "List the resources of the server `config` describes, over a session of their own, as `MCPResource` "
        "records in listing order.");
}
