// vorn_tools.mcp.client.config: transport names and the shapes of MCP server
// configurations. Configurations are plain mappings; the shapes are typed
// dictionaries that document them and are never checked at run time.
#include "runtime/kit.hpp"

namespace py = pybind11;
namespace kit = vt::kit;

namespace {

// One value gives Literal["stdio"]; several give Literal["a", "b", ...].
py::object literal(std::initializer_list<const char*> values) {
    py::tuple items(values.size());
    size_t i = 0;
    for (const char* v : values) items[i++] = py::str(v);
    py::object lit = kit::import_attr("typing", "Literal");
    return items.size() == 1 ? lit[items[0]] : lit[items];
}

// Builds `type | None`.
py::object optional(py::handle type) { return py::reinterpret_borrow<py::object>(type) | py::none(); }

// Builds dict[key, value] by subscripting the built-in dict type; list_of builds list[item] the
// same way.
py::object dict_of(py::handle key, py::handle value) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))[py::make_tuple(key, value)];
}

py::object list_of(py::handle item) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyList_Type))[item];
}

// class <name>(<base>): <annotations>, through the typed-dictionary metaclass.
py::object typed_dict(py::dict g, const char* name, py::handle base, bool orig_typeddict, py::dict annotations,
                      const char* doc) {
    // The class is built with the metaclass of its base. For the hidden TypedDict base and for
    // subclasses of MCPConfiguration, that metaclass is the typed-dictionary one, which also
    // merges inherited annotations. Only the root gets __orig_bases__, matching a plain `class
    // X(TypedDict)`.
    py::module_ typing = py::module_::import("typing");
    kit::ClassBuilder b(g, name, py::make_tuple(base), doc);
    b.ns()["__annotations__"] = annotations;
    if (orig_typeddict) b.ns()["__orig_bases__"] = py::make_tuple(typing.attr("TypedDict"));
    return b.build(py::type::handle_of(base));
}

}  // namespace

VT_MODULE("vorn_tools.mcp.client.config", false) {
    g["__doc__"] = "Transport names and configuration shapes of MCP servers.";
    py::module_ typing = py::module_::import("typing");
    py::object str_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object float_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type));
    py::object any_t = typing.attr("Any");

    g["Any"] = any_t;
    g["Literal"] = typing.attr("Literal");
    g["TypedDict"] = typing.attr("TypedDict");

    g["STDIO_TRANSPORT"] = py::str("stdio");
    g["SSE_TRANSPORT"] = py::str("sse");
    g["STREAMABLE_HTTP_TRANSPORT"] = py::str("streamable_http");

    // These are the codec error handler names allowed for a stdio server's output decoding.
    g["EncodingErrorHandler"] = literal({"strict", "ignore", "replace"});

    // `class MCPConfiguration(TypedDict)`: the mro entry of TypedDict is its
    // hidden base class, which carries the typed-dictionary metaclass.
    py::object typeddict_base =
        py::module_::import("types").attr("resolve_bases")(py::make_tuple(typing.attr("TypedDict")))[py::int_(0)];
    // Holds MCPConfiguration so that each transport shape below subclasses it.
    py::object base;
    {
        py::dict ann;
        // The base allows all three transport names; each subclass narrows `transport` to its own
        // literal.
        ann["transport"] = literal({"stdio", "sse", "streamable_http"});
        ann["session_kwargs"] = optional(dict_of(str_t, any_t));
        base = typed_dict(g, "MCPConfiguration", typeddict_base, true, ann,
                          "Configuration of one MCP server: the transport and the options of its client session.\n\n"
                          "The common base of the transport shapes; not meant to be used directly.");
    }
    {
        py::dict ann;
        ann["transport"] = literal({"stdio"});
        ann["command"] = str_t;
        ann["args"] = list_of(str_t);
        ann["env"] = dict_of(str_t, str_t);
        ann["cwd"] = str_t;
        ann["encoding"] = str_t;
        ann["encoding_error_handler"] = g["EncodingErrorHandler"];
        typed_dict(g, "StdioConfiguration", base, false, ann,
                   "A server started as a local child process, spoken to over its standard input and output.");
    }
    // SSE and streamable HTTP shapes share every field and differ only in their transport literal
    // and docstring.
    auto http_shape = [&](const char* name, const char* transport, const char* doc) {
        py::dict ann;
        ann["transport"] = literal({transport});
        ann["url"] = str_t;
        // Header values may be None, and the whole headers mapping may be None.
        ann["headers"] = optional(dict_of(str_t, optional(str_t)));
        ann["timeout"] = optional(float_t);
        ann["sse_read_timeout"] = optional(float_t);
        typed_dict(g, name, base, false, ann, doc);
    };
    http_shape("SseConfiguration", "sse", "A server reached over HTTP with Server-Sent Events.");
    http_shape("StreamConfiguration", "streamable_http", "A server reached over streamable HTTP.");
}
