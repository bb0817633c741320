// Small helpers shared by the sandbox backend modules. Every name is read
// from the calling module's globals `g` when the helper runs.
#pragma once

#include "runtime/aio.hpp"
#include "runtime/kit.hpp"

namespace vt::backend {

namespace py = pybind11;

// A module-level name, read at call time.
inline py::object G(py::handle g, const char* name) { return kit::global(g, name); }

// A member of one of the module's tables (`Field`, `ExecutionStatus`, `SpanAttr`, ...).
inline py::object member(py::handle g, const char* table, const char* name) { return G(g, table).attr(name); }

// The Python exception object of the exception being handled.
inline py::object caught_exception() { return aio::exception_object(std::current_exception()); }

// Whether an exception belongs to the host's ordinary `Exception` family.
inline bool is_ordinary(py::handle exc) { return aio::is_instance(exc, PyExc_Exception); }

inline py::object status(py::handle g, const char* name) { return member(g, "ExecutionStatus", name); }

// Sets one `SpanAttr` attribute on the current span.
inline void set_span_attribute(py::handle g, const char* key, py::handle value) {
    py::dict attrs;
    attrs[member(g, "SpanAttr", key)] = value;
    G(g, "set_current_span_attributes")(**attrs);
}

inline void set_span_status(py::handle g, py::handle status) {
    set_span_attribute(g, "STATUS", status.attr("value"));
}

}  // namespace vt::backend
