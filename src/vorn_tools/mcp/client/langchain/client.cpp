// vorn_tools.mcp.client.langchain.client: MCP tools as LangChain structured
// tools, and read MCP resources as LangChain blobs.
//
// Each structured tool runs through a native coroutine function bound to its
// tool record, configuration and client; it takes the tool-call arguments as
// keyword arguments and carries an `inspect` signature, so LangChain's
// per-run introspection of the coroutine works as for an `async def`.
#include "runtime/kit.hpp"
#include "vorn_tools/mcp/client/sdk_fields.hpp"

namespace py = pybind11;
namespace kit = vt::kit;
using vt::aio::Task;
using vt::mcp::sdk_field;
using vt::mcp::truthy;

namespace {

// ------------------------------------------------------------ tools

// The body of one structured tool; `bound` is (module globals, MCPTool, config, client).
Task call_tool(py::tuple bound, py::dict arguments) {
    py::dict g = bound[0].cast<py::dict>();
    py::object tool = bound[1];
    py::object config = bound[2];
    py::object client = bound[3];
    // Each call opens its own session: `create_session` yields a context whose entering opens the
    // transport and then a client session, and whose leaving closes both, so no connection
    // outlives one tool run.
    py::object session_cm = kit::global(g, "create_session")(config);
    auto ctx = vt::aio::async_context(session_cm);
    py::object session = co_await ctx.enter;
    py::object result;
    std::exception_ptr ep;
    // Errors of `initialize` or `call_tool` are held in `ep` instead of leaving the coroutine, so
    // that the session context below is always left and is handed that error, as an `async with`
    // block would do.
    try {
        co_await session.attr("initialize")();
        result = co_await session.attr("call_tool")(tool.attr("name"), arguments);
    } catch (...) {
        vt::aio::pass_unwind();
        ep = std::current_exception();
    }
    co_await vt::aio::aexit(ctx.exit, ep);
    // `result` is still unset only if an error was caught above and leaving the session did not
    // raise it again; without this check the empty result would be passed on for conversion.
    if (!result) {
        vt::mcp::raise(PyExc_RuntimeError,
                       py::str("No tool result: the session closed before the server answered the call"));
    }
    // Looked up on the client object, so a subclass that overrides `_convert_call_tool_result`
    // changes what every tool returns.
    co_return client.attr("_convert_call_tool_result")(result);
}

// Builds the LangChain tool for one MCP tool; `self` fills the client slot of the bound tuple,
// matching the order in which `call_tool` unpacks it.
py::object process_tool(py::dict g, py::object self, py::object tool, py::object config) {
    kit::FunctionInfo info{"call_tool", "LangchainMCPClient._process_tool.<locals>.call_tool", g["__name__"],
                           "Call the MCP tool with the keyword arguments, over a session of its own."};
    // The signature `(**arguments)` makes LangChain pass the tool-call arguments as keywords,
    // which arrive gathered in the `arguments` dict forwarded to the server.
    py::object body =
        kit::function<&call_tool>(py::make_tuple(g, tool, config, self), info, kit::Signature::parse("(**arguments)"));
    // An empty annotations mapping, as a plain unannotated function has, so introspection finds no
    // parameter types.
    body.attr("__annotations__") = py::dict();

    py::object description = tool.attr("description");
    // A description of None or any false value is replaced by the empty string, so the tool always
    // gets a string.
    if (description.is_none() || !truthy(description)) description = py::str("");
    py::object annotations = tool.attr("annotations");
    // Tool annotations become a plain dict through pydantic's `model_dump`, or None when the tool
    // has none.
    py::object metadata = annotations.is_none() ? py::object(py::none()) : annotations.attr("model_dump")();

    py::dict kw;
    kw["name"] = tool.attr("name");
    kw["description"] = description;
    kw["args_schema"] = tool.attr("parameters");
    kw["coroutine"] = body;
    // With this format LangChain expects the coroutine to return a (content, artifact) pair, which
    // `_convert_call_tool_result` supplies.
    kw["response_format"] = py::str("content_and_artifact");
    kw["metadata"] = metadata;
    return kit::global(g, "StructuredTool")(**kw);
}

// Splits the result's content items by type: texts make up the content and every other item goes
// into the artifact list, each kept in order.
py::object convert_call_tool_result(py::dict g, py::object self, py::object call_tool_result) {
    py::object text_type = kit::global(g, "TextContent");
    py::list texts;
    py::list non_texts;
    for (py::handle item : call_tool_result.attr("content")) {
        if (py::isinstance(item, text_type)) {
            texts.append(item.attr("text"));
        } else {
            non_texts.append(item);
        }
    }
    py::object tool_content;
    // Zero texts give "", one gives that string, several give the list; e.g. items [Text "a",
    // Image, Text "b"] give content ["a", "b"] and artifact [Image].
    if (texts.empty()) {
        tool_content = py::str("");
    } else if (py::len(texts) == 1) {
        tool_content = texts[0];
    } else {
        tool_content = texts;
    }
    // An error result is raised as `ToolException` carrying only the text content, so its non-text
    // items are dropped; `sdk_field` reads `is_error` or, failing that, `isError`.
    if (truthy(sdk_field(call_tool_result, "is_error", "isError"))) {
        vt::aio::rethrow(kit::global(g, "ToolException")(tool_content));
    }
    // The artifact is None rather than an empty list when every item was text.
    return py::make_tuple(tool_content, non_texts.empty() ? py::object(py::none()) : py::object(non_texts));
}

// ------------------------------------------------------------ resources

// Reads the content of `uri` over a session of its own; `bound` is
// (module globals, config, the resource content item being processed).
Task read_resource(py::tuple bound, py::object uri) {
    py::dict g = bound[0].cast<py::dict>();
    py::object config = bound[1];
    py::object resource = bound[2];
    // Same pattern as `call_tool`: a session of its own, with errors held so the session is always
    // left with them.
    py::object session_cm = kit::global(g, "create_session")(config);
    auto ctx = vt::aio::async_context(session_cm);
    py::object session = co_await ctx.enter;
    py::object result;
    std::exception_ptr ep;
    try {
        co_await session.attr("initialize")();
        result = co_await session.attr("read_resource")(uri);
    } catch (...) {
        vt::aio::pass_unwind();
        ep = std::current_exception();
    }
    co_await vt::aio::aexit(ctx.exit, ep);
    // Reached when an error from initialize or the read was caught and leaving the session did not
    // raise it again.
    if (!result) {
        vt::mcp::raise(PyExc_RuntimeError,
                       py::str("No resource content: the session closed before the server answered the read"));
    }
    // Only the first content item is read; any further items are ignored.
    py::object item = result.attr("contents")[py::int_(0)];
    // Text contents return their string; blob contents return the bytes decoded from base64.
    if (py::isinstance(item, kit::global(g, "TextResourceContents"))) co_return py::object(item.attr("text"));
    if (py::isinstance(item, kit::global(g, "BlobResourceContents"))) {
        co_return kit::global(g, "base64").attr("b64decode")(item.attr("blob"));
    }
    // The message names the `uri` attribute of the processed resource rather than the `uri`
    // argument, which `process_resource` fills with that same value.
    vt::mcp::raise(PyExc_ValueError,
                   kit::format(py::str("Unsupported content type for URI {}"), resource.attr("uri")));
    co_return py::none();
}

// Builds the blob by reading the resource again over a new session; `asyncio.wait_for` cancels
// that read and raises a timeout error once `RESOURCE_FETCH_TIMEOUT` seconds pass.
Task process_resource(py::dict g, py::object self, py::object resource, py::object config) {
    kit::FunctionInfo info{"read_resource", "LangchainMCPClient._process_resource.<locals>.read_resource",
                           g["__name__"], "Read the content of `uri` over a session of its own."};
    py::object reader =
        kit::function<&read_resource>(py::make_tuple(g, config, resource), info, kit::Signature::parse("(uri)"));
    // Read through `self`, so a value set on an instance or subclass replaces the class default of
    // 10.
    py::object limit = self.attr("RESOURCE_FETCH_TIMEOUT");
    py::object content =
        co_await kit::global(g, "asyncio").attr("wait_for")(reader(resource.attr("uri")), limit);

    py::object uri = resource.attr("uri");
    py::dict kw;
    kw["mime_type"] = sdk_field(resource, "mime_type", "mimeType");
    // `str()` makes the path text whatever type `uri` has, while the metadata keeps the original
    // object.
    kw["path"] = py::str(uri);
    py::dict metadata;
    metadata["uri"] = uri;
    kw["metadata"] = metadata;
    // `content` is a str for text contents and bytes for blob contents.
    co_return kit::global(g, "Blob").attr("from_data")(content, **kw);
}

}  // namespace

VT_MODULE("vorn_tools.mcp.client.langchain.client", false) {
    g["__doc__"] = "MCP client whose tools are LangChain structured tools and whose resource contents are blobs.";
    g["asyncio"] = py::module_::import("asyncio");
    g["base64"] = py::module_::import("base64");
    {
        py::module_ types = py::module_::import("mcp.types");
        for (const char* name : {"BlobResourceContents", "CallToolResult", "EmbeddedResource", "ImageContent",
                                 "TextContent", "TextResourceContents"}) {
            g[name] = types.attr(name);
        }
    }
    g["Blob"] = kit::import_attr("langchain_core.documents.base", "Blob");
    g["StructuredTool"] = kit::import_attr("langchain_core.tools", "StructuredTool");
    g["ToolException"] = kit::import_attr("langchain_core.tools", "ToolException");
    g["MCPClient"] = kit::import_attr("vorn_tools.mcp.client", "MCPClient");
    g["MCPConfiguration"] = kit::import_attr("vorn_tools.mcp.client.config", "MCPConfiguration");
    g["create_session"] = kit::import_attr("vorn_tools.mcp.client.session", "create_session");
    g["MCPTool"] = kit::import_attr("vorn_tools.mcp.client.tool", "MCPTool");

    // The `|` operator on the two classes builds a union type of them.
    g["NonTextContent"] = py::object(g["ImageContent"]) | py::object(g["EmbeddedResource"]);

    py::object base = g["MCPClient"];
    // The class derives from `MCPClient` and adds the three methods defined below.
    kit::ClassBuilder b(g, "LangchainMCPClient", py::make_tuple(base),
                        "MCP client presenting tools as LangChain structured tools and read resources as blobs.");
    b.attr("RESOURCE_FETCH_TIMEOUT", py::int_(10));
    b.def<&process_tool>("_process_tool", "(self, tool, config)",
                         "A LangChain structured tool that calls this MCP tool, over a session of its own per run.");
    b.def<&process_resource>("_process_resource", "(self, resource, config)",
                             "A LangChain blob holding the resource's content, read again over a session of its own "
                             "within `RESOURCE_FETCH_TIMEOUT` seconds.");
    b.def<&convert_call_tool_result>(
        "_convert_call_tool_result", "(self, call_tool_result)",
        "The (content, artifact) pair of a tool result: the text part and the non-text items, or `ToolException` "
        "for an error result.");
    b.build(py::type::handle_of(base));
}
