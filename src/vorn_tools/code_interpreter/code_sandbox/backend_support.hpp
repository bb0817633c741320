// Small helpers shared by the sandbox backend modules. Every name is read
// from the calling module's globals `g` when the helper runs.
#pragma once

#include "runtime/aio.hpp"
#include "runtime/kit.hpp"

#include <initializer_list>
#include <stdexcept>

namespace vt::backend {

namespace py = pybind11;

// A module-level name, read at call time.
inline py::object G(py::handle g, const char* name) { return kit::global(g, name); }

// `obj.name`, looked up by the interned name: no string is made or hashed per call.
inline py::object get_attr(py::handle obj, const char* name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), kit::interned(name).ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// A member of one of the module's tables (`Field`, `ExecutionStatus`, `SpanAttr`, ...).
inline py::object member(py::handle g, const char* table, const char* name) { return get_attr(G(g, table), name); }

// A tuple of interned keyword names, for `vcall`. Made once per call site and
// kept for the life of the process:
//     static PyObject* const names = keyword_names({"status", "code"});
inline PyObject* keyword_names(std::initializer_list<const char*> names) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!tuple) throw py::error_already_set();
    Py_ssize_t i = 0;
    for (const char* name : names) PyTuple_SET_ITEM(tuple, i++, Py_NewRef(kit::interned(name).ptr()));
    return tuple;
}

// `fn(*positional, **keywords)` through the host's vectorcall protocol: the
// last len(names) of `values` are passed by the names of `keyword_names`,
// the ones before them by position.
inline py::object vcall(py::handle fn, std::initializer_list<py::handle> values, PyObject* names = nullptr) {
    constexpr size_t kMax = 16;
    PyObject* args[kMax + 1];
    size_t n = 0;
    for (py::handle v : values) {
        if (n == kMax) throw std::logic_error("vcall: too many arguments");
        args[1 + n++] = v.ptr();
    }
    size_t keywords = names ? static_cast<size_t>(PyTuple_GET_SIZE(names)) : 0;
    if (keywords > n) throw std::logic_error("vcall: more keyword names than values");
    PyObject* r = PyObject_Vectorcall(fn.ptr(), args + 1, (n - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `fn(**kwargs)` through the host's call protocol.
inline py::object call_with_dict(py::handle fn, py::dict kwargs) { return kit::call(fn, py::handle(), kwargs); }

// The Python exception object of the exception being handled.
inline py::object caught_exception() { return aio::exception_object(std::current_exception()); }

// Whether an exception belongs to the host's ordinary `Exception` family.
inline bool is_ordinary(py::handle exc) { return aio::is_instance(exc, PyExc_Exception); }

inline py::object status(py::handle g, const char* name) { return member(g, "ExecutionStatus", name); }

// Sets one `SpanAttr` attribute on the current span.
inline void set_span_attribute(py::handle g, const char* key, py::handle value) {
    py::dict attrs;
    attrs[member(g, "SpanAttr", key)] = value;
    call_with_dict(G(g, "set_current_span_attributes"), attrs);
}

// An enum member's value. `member.value` runs the enum module's Python
// property, which only reads `_value_`; that is read directly where it is.
inline py::object enum_value(py::handle member) {
    PyObject* v = nullptr;
    if (PyObject_GetOptionalAttr(member.ptr(), kit::interned("_value_").ptr(), &v) < 0) throw py::error_already_set();
    if (v) return py::reinterpret_steal<py::object>(v);
    return get_attr(member, "value");
}

inline void set_span_status(py::handle g, py::handle status) { set_span_attribute(g, "STATUS", enum_value(status)); }

}  // namespace vt::backend
