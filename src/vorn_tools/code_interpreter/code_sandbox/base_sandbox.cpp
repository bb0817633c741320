// vorn_tools.code_interpreter.code_sandbox.base_sandbox: the lifecycle
// contract every sandbox honours.
#include "runtime/kit.hpp"

namespace py = pybind11;
namespace kit = vt::kit;
using vt::aio::Task;

namespace {

// Accepts any keyword arguments but forwards none of them: the next class in the method order has
// its `__init__` called with no arguments at all.
void base_init(py::dict g, py::object self, py::dict kwargs) {
    kit::super_(self).attr("__init__")();
}

// Class method: a builtin TimeoutError or ConnectionError, or any subclass of either, counts as
// transient; any other failure does not. Neither `cls` nor `g` is read.
bool is_transient_create_error(py::dict g, py::object cls, py::object exc) {
    return vt::aio::is_instance(exc, py::make_tuple(py::handle(PyExc_TimeoutError),
                                                    py::handle(PyExc_ConnectionError)));
}

Task shielded_rollback(py::dict g, py::object teardown, py::object timeout) {
    py::object asyncio = kit::global(g, "asyncio");
    try {
        // `shield` keeps the teardown running if this coroutine is cancelled, and `wait_for` stops
        // waiting after `timeout` seconds while the shielded teardown goes on by itself.
        py::object shielded = asyncio.attr("shield")(teardown);
        py::dict kw;
        kw["timeout"] = timeout;
        co_await asyncio.attr("wait_for")(shielded, **kw);
    } catch (py::error_already_set& e) {
        // Ordinary errors, including the wait's own timeout, and cancellation are swallowed so a
        // rollback never hides the failure it follows; any other BaseException still propagates.
        if (!e.matches(PyExc_Exception) && !e.matches(asyncio.attr("CancelledError"))) throw;
    }
    co_return py::none();
}

Task terminate(py::dict g, py::object self, py::object timeout) {
    // Abstract: it only raises NotImplementedError, so each backend must supply its own teardown.
    kit::raise_not_implemented();
    co_return py::none();
}

Task download_file(py::dict g, py::object self, py::object file_path, py::object timeout) {
    kit::raise_not_implemented();
    co_return py::none();
}

}  // namespace

VT_MODULE("vorn_tools.code_interpreter.code_sandbox.base_sandbox", false) {
    g["__doc__"] = "Lifecycle contract shared by every sandbox.";
    g["asyncio"] = py::module_::import("asyncio");
    py::module_ abc = py::module_::import("abc");
    g["ABC"] = abc.attr("ABC");
    py::module_ constants = py::module_::import("vorn_tools.code_interpreter.code_sandbox.constants");
    g["DEFAULT_DOWNLOAD_TIMEOUT"] = constants.attr("DEFAULT_DOWNLOAD_TIMEOUT");
    g["DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"] = constants.attr("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS");
    py::object get_logger = kit::import_attr("vorn_tools.code_interpreter.redaction", "get_redacting_logger");
    g["get_redacting_logger"] = get_logger;
    g["logger"] = get_logger(g["__name__"]);

    // The class is built with ABCMeta as its metaclass, and `terminate` and `download_file` are
    // registered with the Abstract flag.
    kit::ClassBuilder b(g, "BaseSandbox", py::make_tuple(g["ABC"]),
                        "Abstract sandbox: teardown, file download, and the rules for failed creations.");
    b.def<&base_init>("__init__", "(self, **kwargs)");
    b.def<&is_transient_create_error>("_is_transient_create_error", "(cls, exc)",
                                      "Whether a creation failure is worth retrying (a timeout or a connection error).",
                                      kit::ClassMethod);
    // Static: `teardown` is any awaitable, and `timeout` defaults to
    // DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS, which fills the `?` in the signature.
    b.def<&shielded_rollback>("_shielded_rollback", "(teardown, *, timeout=?)",
                              "Run a teardown that cancellation cannot interrupt, waiting at most `timeout` seconds.",
                              kit::StaticMethod, {g["DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"]});
    b.def<&terminate>("terminate", "(self, *, timeout=?)", "Tear the sandbox down and release its resources.",
                      kit::Abstract, {g["DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"]});
    // The download timeout defaults to DEFAULT_DOWNLOAD_TIMEOUT, the value that fills the `?`
    // mark.
    b.def<&download_file>("download_file", "(self, file_path, *, timeout=?)",
                          "Content of a file in the sandbox, or None when the download fails.", kit::Abstract,
                          {g["DEFAULT_DOWNLOAD_TIMEOUT"]});
    b.build(abc.attr("ABCMeta"));
}
