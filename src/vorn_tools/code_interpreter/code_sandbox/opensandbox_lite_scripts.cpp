// vorn_tools.code_interpreter.code_sandbox.opensandbox_lite_scripts: the two
// programs that OpenSandboxLite writes into each container, as plain text.
#include "runtime/kit.hpp"
#include "vt_embedded.hpp"

namespace py = pybind11;

VT_MODULE("vorn_tools.code_interpreter.code_sandbox.opensandbox_lite_scripts", false) {
    g["__doc__"] = "Source texts of the OpenSandboxLite interpreter daemon and of its relay.";
    g["DAEMON_SOURCE"] = py::str(vt::embedded::lite_daemon_py.data(), vt::embedded::lite_daemon_py.size());
    g["CLIENT_SOURCE"] = py::str(vt::embedded::lite_relay_py.data(), vt::embedded::lite_relay_py.size());
}
