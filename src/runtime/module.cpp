// Entry point of the extension: the top package `vorn_tools`.
#include <pybind11/pybind11.h>

#include "runtime/aio.hpp"
#include "runtime/kit.hpp"

namespace py = pybind11;

// Giving the module a __path__ list lets Python import submodules under it as a package.
PYBIND11_MODULE(vorn_tools, m, py::mod_gil_used()) {
    vt::aio::init(m);
    vt::kit::init(m);
    py::list path;
    path.append(vt::kit::path_entry("vorn_tools"));
    m.attr("__path__") = path;
    // A spec's submodule_search_locations is kept equal to __path__, so both report the same
    // search locations.
    if (py::hasattr(m, "__spec__") && !m.attr("__spec__").is_none()) {
        m.attr("__spec__").attr("submodule_search_locations") = path;
    }
}
