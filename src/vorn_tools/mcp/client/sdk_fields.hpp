// Small helpers shared by the MCP client modules.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/aio.hpp"

namespace vt::mcp {

namespace py = pybind11;

// Reads a field of an MCP SDK record. Current SDK releases name fields in
// snake_case (`input_schema`, `mime_type`, `is_error`); older ones used the
// protocol's camelCase spelling, which is tried when the first is missing.
inline py::object sdk_field(py::handle record, const char* snake_name, const char* camel_name) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttrString(record.ptr(), snake_name, &value) < 0) throw py::error_already_set();
    if (value) return py::reinterpret_steal<py::object>(value);
    return record.attr(camel_name);
}

// Python truth value of `obj`.
inline bool truthy(py::handle obj) {
    int truth = PyObject_IsTrue(obj.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

[[noreturn]] inline void raise(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// Leaves an inner asynchronous context from the `__aexit__` of an outer one,
// the way a generator-based context manager wrapping it would: a true result
// when the inner context handled the error in flight, false when that same
// error passes through it (the caller then re-raises it), and any other error
// raised on the way out propagates.
inline aio::Task leave_inner(py::object exit, py::object exc_type, py::object exc, py::object tb) {
    py::object outcome;
    py::object raised;
    try {
        outcome = co_await exit(exc_type, exc, tb);
    } catch (py::error_already_set& e) {
        raised = e.value();
    }
    if (raised) {
        if (!exc.is_none() && raised.is(exc)) {
            py::setattr(exc, "__traceback__", tb);
            co_return py::bool_(false);
        }
        aio::rethrow(raised);
    }
    if (exc.is_none()) co_return py::bool_(false);
    co_return py::bool_(truthy(outcome));
}

}  // namespace vt::mcp
