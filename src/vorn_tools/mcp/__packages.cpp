// The packages of the MCP client: vorn_tools.mcp and vorn_tools.mcp.client.
#include "runtime/kit.hpp"

namespace py = pybind11;

// This package module holds only its docstring.
VT_MODULE("vorn_tools.mcp", true) {
    g["__doc__"] = "Model Context Protocol support.";
}

VT_MODULE("vorn_tools.mcp.client", true) {
    g["__doc__"] = "Client of Model Context Protocol servers.";
    // MCPClient is imported when the package is imported, and __all__ limits star-imports to that
    // one name.
    g["MCPClient"] = vt::kit::import_attr("vorn_tools.mcp.client.client", "MCPClient");
    py::list all;
    all.append(py::str("MCPClient"));
    g["__all__"] = all;
}

VT_MODULE("vorn_tools.mcp.client.langchain", true) {
    g["__doc__"] = "LangChain adapter of the MCP client.";
    // The adapter module is imported with this package, and only LangchainMCPClient is exported.
    g["LangchainMCPClient"] = vt::kit::import_attr("vorn_tools.mcp.client.langchain.client", "LangchainMCPClient");
    py::list all;
    all.append(py::str("LangchainMCPClient"));
    g["__all__"] = all;
}
