// vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots: resolving an
// OpenSandbox snapshot name to the snapshots that carry it.
//
// The server generates snapshot identifiers, while templates refer to their
// snapshot by a stable name that a rebuild reuses. Names are matched here,
// on the client, by scanning the server's whole snapshot list page by page;
// the newest match wins. Both operations block the calling thread, one
// request per page, and keep nothing between calls.
#include <exception>

#include "runtime/kit.hpp"
#include "vorn_tools/code_interpreter/code_sandbox/backend_support.hpp"

namespace py = pybind11;
namespace kit = vt::kit;
using namespace pybind11::literals;

namespace {

using vt::backend::G;


// `a == b` judged by the truth of the comparison's result, as an `if` does.
bool equals(py::handle a, py::handle b) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return kit::truthy(py::reinterpret_steal<py::object>(r));
}

// Scans every page of the manager's snapshot list and returns the records
// named `name`, newest first. A failed scan is logged and gives an empty list.
py::object list_snapshots_named(py::dict g, py::object manager, py::object name, py::object ready_only,
                                py::object page_size) {
    py::object states = py::none();
    if (kit::truthy(ready_only)) {
        py::list ready;
        ready.append(G(g, "SNAPSHOT_READY_STATE"));
        states = ready;
    }

    py::list matches;
    py::object failure;
    try {
        // The server filters by state only; names are compared here.
        for (long page = 1;; ++page) {
            py::object filter = G(g, "SnapshotFilter")("states"_a = states, "page_size"_a = page_size, "page"_a = py::int_(page));
            py::object result = manager.attr("list_snapshots")(filter);
            py::object infos = result.attr("snapshot_infos");
            if (!infos.is_none()) {
                for (py::handle info : infos) {
                    if (equals(info.attr("name"), name)) matches.append(info);
                }
            }
            py::object pagination = result.attr("pagination");
            if (pagination.is_none() || !kit::truthy(pagination.attr("has_next_page"))) break;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.value();
    }
    if (failure) {
        vt::aio::Handling handling(failure);
        py::str message = kit::format(py::str("OpenSandbox snapshot lookup failed for {}: {}"), py::repr(name),
                                      py::str(failure));
        G(g, "logger").attr("warning")(message);
        return py::list();
    }

    // Newest first; Python's sort keeps equal creation times in listing order
    // even when reversed. Incomparable creation times raise to the caller.
    matches.attr("sort")("key"_a = py::module_::import("operator").attr("attrgetter")("created_at"),
                         "reverse"_a = true);
    return matches;
}

void close_manager(py::handle manager) {
    py::object close = py::getattr(manager, "close", py::none());
    if (!close.is_none()) close();
}

// The identifier of the newest "Ready" snapshot named `name`, or None. Each
// call works on a manager of its own, closed when the call ends so that its
// HTTP transport is released.
py::object newest_ready_snapshot_id(py::dict g, py::object name, py::object connection_config, py::object page_size) {
    py::object manager = G(g, "SandboxManagerSync").attr("create")("connection_config"_a = connection_config);
    py::object snapshots;
    try {
        snapshots = G(g, "list_snapshots_named")(manager, name, "ready_only"_a = true, "page_size"_a = page_size);
    } catch (py::error_already_set& e) {
        {
            vt::aio::Handling handling(e.value());
            close_manager(manager);
        }
        throw;
    }
    close_manager(manager);
    if (py::len(snapshots) == 0) return py::none();
    return snapshots[py::int_(0)].attr("id");
}

}  // namespace

VT_MODULE("vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots", false) {
    g["__doc__"] = "Lookup of OpenSandbox snapshots by name: the newest \"Ready\" snapshot of a template name.";

    // The OpenSandbox SDK is optional for the package as a whole, required here.
    try {
        g["SandboxManagerSync"] = kit::import_attr("opensandbox", "SandboxManagerSync");
        g["ConnectionConfigSync"] = kit::import_attr("opensandbox.config", "ConnectionConfigSync");
        py::module_ sandboxes = py::module_::import("opensandbox.models.sandboxes");
        g["SnapshotFilter"] = sandboxes.attr("SnapshotFilter");
        g["SnapshotInfo"] = sandboxes.attr("SnapshotInfo");
    } catch (py::error_already_set& e) {
        kit::raise_missing_dependency(
            e,
            "opensandbox is required for OpenSandbox snapshot lookup. Install it with: "
            "pip install 'vorn-tools[opensandbox]'");
    }

    g["logger"] = kit::import_attr("vorn_tools.code_interpreter.redaction", "get_redacting_logger")(g["__name__"]);

    g["SNAPSHOT_READY_STATE"] = py::str("Ready");
    // Terminal state of a failed snapshot, for callers that wait for readiness.
    g["SNAPSHOT_FAILED_STATE"] = py::str("Failed");
    g["SNAPSHOT_LIST_PAGE_SIZE"] = py::int_(100);

    kit::def<&list_snapshots_named>(
        g, "list_snapshots_named", "(manager, name, *, ready_only, page_size=?)",
        "Return the snapshots named ``name`` on the manager's server, newest first.\n\n"
        "Reads every page of the snapshot list (only \"Ready\" snapshots when ``ready_only``) and\n"
        "compares names exactly. A failed listing is logged as a warning and gives an empty list.",
        {g["SNAPSHOT_LIST_PAGE_SIZE"]});
    kit::def<&newest_ready_snapshot_id>(
        g, "newest_ready_snapshot_id", "(name, *, connection_config, page_size=?)",
        "Return the id of the newest \"Ready\" snapshot named ``name``, or None when there is none.\n\n"
        "Creates its own manager from ``connection_config`` and closes it before returning.",
        {g["SNAPSHOT_LIST_PAGE_SIZE"]});
}
