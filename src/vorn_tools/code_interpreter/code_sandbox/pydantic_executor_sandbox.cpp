// vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox: the
// deprecated backend that runs Python on the local machine through the MCP
// run-python server, a child process spoken to in JSON-RPC 2.0, one JSON
// message per line over its standard input and output.
//
// The constructor's handshake waits for its answer blocking the calling
// thread; the asynchronous operations wait on the event loop (the pipes are
// watched by the loop only while an answer or the child's exit is awaited),
// so other tasks run meanwhile. No thread of its own ever reads the child.
// Every answer is matched to its request by id: an answer to an earlier
// request (one that failed or was abandoned) is dropped, and lines that came
// before a request was written are dropped before it goes out. The child's
// standard error is drained and discarded whenever an answer is awaited.
// Servers still running when the host exits are stopped then.
#include <cstring>
#include <exception>

#include "runtime/kit.hpp"
#include "vorn_tools/code_interpreter/code_sandbox/backend_support.hpp"
#include "vt_embedded.hpp"

namespace py = pybind11;
namespace kit = vt::kit;
using kit::truthy;
using vt::aio::Task;
using namespace pybind11::literals;

namespace {

using vt::backend::G;


py::object builtin_type(PyTypeObject* t) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t)); }

py::str embedded_text(std::string_view src) {
    PyObject* text = PyUnicode_DecodeUTF8(src.data(), static_cast<Py_ssize_t>(src.size()), "strict");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

[[noreturn]] void raise_error(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// `CPython's` rendering of a callable in its call errors: "module.Qualname()".
py::str callable_text(py::handle fn) {
    py::object module = py::getattr(fn, "__module__", py::none());
    py::object qualname = py::getattr(fn, "__qualname__", py::str(""));
    if (module.is_none() || equals(module, py::str("builtins"))) return py::str(qualname) + py::str("()");
    return py::str(module) + py::str(".") + py::str(qualname) + py::str("()");
}

// `fn(**fixed, **extra)` with the host's error for a keyword given twice.
py::object call_with_extra(py::handle fn, py::handle args, py::dict fixed, py::dict extra) {
    for (auto item : extra) {
        if (fixed.contains(item.first)) {
            raise_error(PyExc_TypeError, kit::format(py::str("{} got multiple values for keyword argument '{}'"),
                                                     callable_text(fn), item.first));
        }
        fixed[item.first] = item.second;
    }
    PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), fixed.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void close_quietly(py::handle stream) {
    if (stream.is_none()) return;
    try {
        stream.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// ---------------------------------------------------------------- the pipes

// The conversation with one server process is kept in a dict on the instance
// (`_channel`), so that the synchronous handshake and the later awaited calls
// read one stream: the three pipe descriptors (non-blocking), the encodings
// of the text streams, the bytes of standard output read but not yet taken
// as lines, whether each output pipe has ended, whether a wait on the event
// loop is watching the descriptors and whether the pipes were released
// meanwhile (they are then closed when that wait ends). No thread reads the
// child: bytes are read only while an exchange waits for them.

py::object stream_codec(py::handle stream) {
    py::object encoding = py::getattr(stream, "encoding", py::none());
    if (encoding.is_none()) encoding = py::module_::import("locale").attr("getpreferredencoding")(false);
    return py::make_tuple(encoding, py::getattr(stream, "errors", py::str("strict")));
}

py::dict open_channel(py::handle g, py::handle self, py::handle process) {
    py::object os = G(g, "os");
    py::dict channel;
    channel["process"] = process;
    for (const char* name : {"stdin", "stdout", "stderr"}) {
        py::object stream = py::getattr(process, name, py::none());
        py::object fd = py::none();
        if (!stream.is_none()) {
            fd = stream.attr("fileno")();
            os.attr("set_blocking")(fd, false);
        }
        channel[name] = fd;
    }
    channel["encoding"] = stream_codec(process.attr("stdin"));
    channel["decoding"] = stream_codec(process.attr("stdout"));
    channel["buffer"] = py::bytearray();
    channel["out_eof"] = py::bool_(false);
    channel["err_eof"] = py::bool_(channel["stderr"].is_none());
    channel["waiting"] = py::bool_(false);
    channel["released"] = py::bool_(false);
    self.attr("_channel") = channel;
    return channel;
}

// The channel of `process`, opened on first use (and again when the process
// handle was replaced).
py::dict channel_of(py::handle g, py::handle self, py::handle process) {
    py::object channel = py::getattr(self, "_channel", py::none());
    if (PyDict_Check(channel.ptr())) {
        py::dict existing = py::reinterpret_borrow<py::dict>(channel);
        if (existing["process"].ptr() == process.ptr()) return existing;
    }
    return open_channel(g, self, process);
}

void close_pipes(py::handle process) {
    for (const char* name : {"stdin", "stdout", "stderr"}) close_quietly(py::getattr(process, name, py::none()));
}

// Closes the pipes of a stopped server, or leaves that to the wait that is
// still watching them.
void release_pipes(py::handle g, py::handle self, py::handle process) {
    py::object channel = self.is_none() ? py::none() : py::getattr(self, "_channel", py::none());
    if (PyDict_Check(channel.ptr())) {
        py::dict ch = py::reinterpret_borrow<py::dict>(channel);
        if (ch["process"].ptr() == process.ptr()) {
            ch["released"] = py::bool_(true);
            if (truthy(ch["waiting"])) return;
        }
    }
    close_pipes(process);
}

// Reads once from an output pipe (`which` is "stdout" or "stderr"): standard
// output's bytes are kept for the lines, standard error's are dropped.
// Returns the bytes that came (a null object when none did); the end of the
// pipe is recorded.
py::object read_pipe(py::handle g, py::dict channel, const char* which) {
    bool is_out = std::strcmp(which, "stdout") == 0;
    const char* eof = is_out ? "out_eof" : "err_eof";
    if (truthy(channel[eof])) return py::object();
    py::object chunk;
    try {
        chunk = G(g, "os").attr("read")(channel[which], 65536);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_BlockingIOError)) return py::object();
        // Standard error carries nothing of the protocol: a pipe that cannot
        // be read is simply no longer watched.
        if (is_out || !e.matches(PyExc_OSError)) throw;
        channel[eof] = py::bool_(true);
        return py::object();
    }
    if (PyBytes_GET_SIZE(chunk.ptr()) == 0) {
        channel[eof] = py::bool_(true);
        return py::object();
    }
    if (is_out) {
        PyObject* joined = PySequence_InPlaceConcat(py::object(channel["buffer"]).ptr(), chunk.ptr());
        if (!joined) throw py::error_already_set();
        Py_DECREF(joined);
    }
    return chunk;
}

bool holds_line_end(py::handle bytes) {
    const char* data = PyBytes_AS_STRING(bytes.ptr());
    return std::memchr(data, '\n', static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))) != nullptr;
}

// The next complete line of standard output (bytes, line end included); after
// the end of the pipe the bytes left, then b"" for good; a null object when
// more must be read first.
py::object take_line(py::dict channel) {
    py::object buffer = channel["buffer"];
    const char* data = PyByteArray_AS_STRING(buffer.ptr());
    Py_ssize_t size = PyByteArray_GET_SIZE(buffer.ptr());
    const void* end = std::memchr(data, '\n', static_cast<size_t>(size));
    Py_ssize_t length;
    if (end) {
        length = static_cast<const char*>(end) - data + 1;
    } else if (truthy(channel["out_eof"])) {
        length = size;
    } else {
        return py::object();
    }
    py::bytes line(data, static_cast<size_t>(length));
    if (PySequence_DelSlice(buffer.ptr(), 0, length) < 0) throw py::error_already_set();
    return line;
}

py::object decode_line(py::dict channel, py::handle line) {
    py::tuple codec = channel["decoding"];
    return line.attr("decode")(codec[0], codec[1]);
}

// Drops the lines that arrived before a request is written: none of them can
// answer it (leftovers of an earlier call that failed or was abandoned).
void drop_stale_lines(py::handle g, py::dict channel, py::handle request_id) {
    while (read_pipe(g, channel, "stdout")) {
    }
    for (;;) {
        py::object line = take_line(channel);
        if (!line || PyBytes_GET_SIZE(line.ptr()) == 0) break;
        G(g, "logger").attr("debug")(py::str("Dropped a line of the MCP server that came before request ") +
                                     py::str(request_id));
    }
}

// Writes as much of `data[offset:]` as standard input takes now.
Py_ssize_t write_now(py::handle g, py::dict channel, py::handle view, Py_ssize_t offset) {
    PyObject* slice = PySequence_GetSlice(view.ptr(), offset, PY_SSIZE_T_MAX);
    if (!slice) throw py::error_already_set();
    py::object rest = py::reinterpret_steal<py::object>(slice);
    try {
        return G(g, "os").attr("write")(channel["stdin"], rest).cast<Py_ssize_t>();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_BlockingIOError)) return 0;
        throw;
    }
}

py::bytes encode_line(py::dict channel, py::handle text) {
    py::tuple codec = channel["encoding"];
    return text.attr("encode")(codec[0], codec[1]);
}

// ---- blocking waits (the constructor's handshake and `_send_mcp_request`)

bool expired(py::handle g, py::handle deadline) {
    return !deadline.is_none() && !(G(g, "time").attr("monotonic")() < py::reinterpret_borrow<py::object>(deadline));
}

// Blocks until a watched pipe can be used or `deadline` (time.monotonic(),
// None: none) passes, reading the output pipes that hold bytes; standard
// input is watched too when `writing`.
void poll_pipes(py::handle g, py::dict channel, py::handle deadline, bool writing) {
    py::object select = G(g, "select");
    py::object poller = select.attr("poll")();
    py::object in_event = select.attr("POLLIN");
    if (!truthy(channel["out_eof"])) poller.attr("register")(channel["stdout"], in_event);
    if (!truthy(channel["err_eof"])) poller.attr("register")(channel["stderr"], in_event);
    if (writing) poller.attr("register")(channel["stdin"], select.attr("POLLOUT"));
    py::object wait_ms = py::none();
    if (!deadline.is_none()) {
        py::object left = py::reinterpret_borrow<py::object>(deadline) - G(g, "time").attr("monotonic")();
        wait_ms = G(g, "math").attr("ceil")(G(g, "max")(left, 0) * py::int_(1000));
    }
    for (py::handle event : poller.attr("poll")(wait_ms)) {
        py::object fd = py::tuple(py::reinterpret_borrow<py::object>(event))[0];
        if (equals(fd, channel["stdout"])) read_pipe(g, channel, "stdout");
        else if (equals(fd, channel["stderr"])) read_pipe(g, channel, "stderr");
    }
}

// Writes all of `data`; returns the number of bytes written, fewer when
// `deadline` passed first.
Py_ssize_t write_blocking(py::handle g, py::dict channel, py::bytes data, py::handle deadline) {
    py::object view = py::memoryview(data);
    Py_ssize_t total = PyBytes_GET_SIZE(data.ptr()), done = 0;
    for (;;) {
        done += write_now(g, channel, view, done);
        if (done == total || expired(g, deadline)) return done;
        poll_pipes(g, channel, deadline, true);
    }
}

// The next line of standard output, decoded; a null object when `deadline`
// passed first.
py::object next_line_blocking(py::handle g, py::dict channel, py::handle deadline) {
    for (;;) {
        py::object line = take_line(channel);
        if (line) return decode_line(channel, line);
        if (expired(g, deadline)) return py::object();
        poll_pipes(g, channel, deadline, false);
    }
}

// ---- waits on the event loop (`execute_code`, `terminate`)

// Loop callback: standard output can be read. `waiter` (None while a
// request is being written) is finished once a line can be taken.
// (The wait began with no whole line in the buffer: only new bytes can
// complete one.)
void on_output(py::dict g, py::dict channel, py::object waiter) {
    py::object failure, chunk;
    try {
        chunk = read_pipe(g, channel, "stdout");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.value();
    }
    if (waiter.is_none() || truthy(waiter.attr("done")())) return;
    if (failure) {
        waiter.attr("set_exception")(failure);
    } else if ((chunk && holds_line_end(chunk)) || truthy(channel["out_eof"])) {
        waiter.attr("set_result")(py::none());
    }
}

// Loop callback: standard error can be read; its bytes are dropped.
void on_errors(py::dict g, py::dict channel) {
    read_pipe(g, channel, "stderr");
    if (truthy(channel["err_eof"])) G(g, "asyncio").attr("get_running_loop")().attr("remove_reader")(channel["stderr"]);
}

// Loop callback: what `waiter` waits for has happened.
void wake(py::dict g, py::object waiter) {
    if (!truthy(waiter.attr("done")())) waiter.attr("set_result")(py::none());
}

// Awaits `awaitable` for at most until `deadline` (loop time, None: no
// limit); returns false when the deadline passed first.
Task wait_until(py::dict g, py::object awaitable, py::object deadline) {
    py::object timeout = py::none();
    if (!deadline.is_none()) {
        py::object now = G(g, "asyncio").attr("get_running_loop")().attr("time")();
        timeout = G(g, "max")(py::object(deadline) - now, 0);
    }
    try {
        py::object waiting = G(g, "asyncio").attr("wait_for")(awaitable, timeout);
        co_await waiting;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TimeoutError)) throw;
        co_return py::bool_(false);
    }
    co_return py::bool_(true);
}

// Waits on the event loop until `waiter` is done or `deadline` passes,
// watching the output pipes (and standard input when `writing`) meanwhile;
// returns false on expiry. The descriptors are watched during the wait only.
Task watch_pipes(py::dict g, py::dict channel, py::object waiter, bool writing, py::object deadline) {
    if (truthy(channel["released"])) {
        // The server was stopped meanwhile (by `terminate`): its output has
        // ended and its input takes nothing more.
        channel["out_eof"] = py::bool_(true);
        channel["err_eof"] = py::bool_(true);
        if (writing) {
            raise_error(PyExc_BrokenPipeError, py::make_tuple(G(g, "errno").attr("EPIPE"),
                                                              py::str("the MCP server was stopped")));
        }
        co_return py::bool_(true);
    }
    py::object loop = waiter.attr("get_loop")();
    bool out = !truthy(channel["out_eof"]), err = !truthy(channel["err_eof"]);
    if (out) loop.attr("add_reader")(channel["stdout"], G(g, "_on_output"), channel, writing ? py::none() : waiter);
    if (err) loop.attr("add_reader")(channel["stderr"], G(g, "_on_errors"), channel);
    if (writing) loop.attr("add_writer")(channel["stdin"], G(g, "_wake"), waiter);
    channel["waiting"] = py::bool_(true);
    py::object failure;
    bool in_time = false;
    try {
        py::object done = co_await wait_until(g, waiter, deadline);
        in_time = truthy(done);
    } catch (py::error_already_set& e) {
        failure = e.value();  // cancellation included: the descriptors are let go first
    }
    if (out) loop.attr("remove_reader")(channel["stdout"]);
    if (err) loop.attr("remove_reader")(channel["stderr"]);
    if (writing) loop.attr("remove_writer")(channel["stdin"]);
    channel["waiting"] = py::bool_(false);
    if (truthy(channel["released"])) close_pipes(channel["process"]);
    if (failure) vt::aio::rethrow(failure);
    co_return py::bool_(in_time);
}

// Writes all of `data` without blocking the loop; returns the number of
// bytes written, fewer when `deadline` passed first. A request cut short by
// a failure (cancellation included) is recorded in the channel: the server
// can no longer tell where the next message begins.
Task write_awaited(py::dict g, py::dict channel, py::bytes data, py::object deadline) {
    py::object view = py::memoryview(data);
    Py_ssize_t total = PyBytes_GET_SIZE(data.ptr()), done = 0;
    py::object failure;
    try {
        for (;;) {
            done += write_now(g, channel, view, done);
            if (done == total) break;
            py::object waiter = G(g, "asyncio").attr("get_running_loop")().attr("create_future")();
            py::object in_time = co_await watch_pipes(g, channel, waiter, true, deadline);
            if (!truthy(in_time)) break;
        }
    } catch (py::error_already_set& e) {
        failure = e.value();
    }
    if (done > 0 && done < total) channel["torn"] = py::bool_(true);
    if (failure) vt::aio::rethrow(failure);
    co_return py::int_(done);
}

// The next line of standard output, decoded, waited for on the event loop;
// None when `deadline` passed first.
Task next_line_awaited(py::dict g, py::dict channel, py::object deadline) {
    for (;;) {
        py::object line = take_line(channel);
        if (line) co_return decode_line(channel, line);
        py::object waiter = G(g, "asyncio").attr("get_running_loop")().attr("create_future")();
        py::object in_time = co_await watch_pipes(g, channel, waiter, false, deadline);
        if (!truthy(in_time)) co_return py::none();
    }
}

// ---------------------------------------------------------------- stopping the child

// Servers started and not yet stopped; those still running when the host
// exits are stopped then (registered on the first start).
void track_server(py::handle g, py::handle process) {
    G(g, "_RUNNING_SERVERS").attr("add")(process);
    py::dict globals = py::reinterpret_borrow<py::dict>(g);
    if (!globals.contains("_EXIT_HOOK_REGISTERED")) {
        G(g, "atexit").attr("register")(G(g, "_stop_servers_at_exit"));
        globals["_EXIT_HOOK_REGISTERED"] = py::bool_(true);
    }
}

void forget_server(py::handle g, py::handle process) { G(g, "_RUNNING_SERVERS").attr("discard")(process); }

// Stops the child: terminate signal, up to `timeout` seconds for it to exit,
// else a kill and a wait without limit; then its pipes are released.
void stop_process(py::handle g, py::handle self, py::handle process, py::handle timeout) {
    process.attr("terminate")();
    try {
        process.attr("wait")("timeout"_a = timeout);
    } catch (py::error_already_set& e) {
        if (!e.matches(G(g, "subprocess").attr("TimeoutExpired"))) throw;
        process.attr("kill")();
        process.attr("wait")();
    }
    forget_server(g, process);
    release_pipes(g, self, process);
}

// Whether the child exited (and was reaped) within `timeout` seconds (None:
// no limit), waited for on the event loop through a process descriptor, or
// by looking at the child now and then where there is none.
Task wait_exit(py::dict g, py::object process, py::object timeout) {
    if (!process.attr("poll")().is_none()) co_return py::bool_(true);
    py::object asyncio = G(g, "asyncio");
    py::object loop = asyncio.attr("get_running_loop")();
    py::object deadline = timeout.is_none() ? py::none() : py::object(loop.attr("time")()) + timeout;
    py::object pidfd = py::none();
    try {
        pidfd = G(g, "os").attr("pidfd_open")(process.attr("pid"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_OSError)) throw;
    }
    if (pidfd.is_none()) {
        while (process.attr("poll")().is_none()) {
            if (!deadline.is_none() && !(py::object(loop.attr("time")()) < deadline)) co_return py::bool_(false);
            py::object pause = asyncio.attr("sleep")(G(g, "_EXIT_POLL_INTERVAL"));
            co_await pause;
        }
        co_return py::bool_(true);
    }
    py::object waiter = loop.attr("create_future")();
    loop.attr("add_reader")(pidfd, G(g, "_wake"), waiter);
    py::object failure;
    bool exited = false;
    try {
        py::object done = co_await wait_until(g, waiter, deadline);
        exited = truthy(done);
    } catch (py::error_already_set& e) {
        failure = e.value();
    }
    loop.attr("remove_reader")(pidfd);
    G(g, "os").attr("close")(pidfd);
    if (failure) vt::aio::rethrow(failure);
    if (exited) process.attr("wait")();  // it has exited: reaped at once
    co_return py::bool_(exited);
}

// `stop_process` on the event loop.
Task stop_process_awaited(py::dict g, py::object self, py::object process, py::object timeout) {
    process.attr("terminate")();
    py::object exited = co_await wait_exit(g, process, timeout);
    if (!truthy(exited)) {
        process.attr("kill")();
        py::object no_limit = py::none();
        co_await wait_exit(g, process, no_limit);
    }
    forget_server(g, process);
    release_pipes(g, self, process);
    co_return py::none();
}

// Stops the servers still running when the host exits.
void stop_servers_at_exit(py::dict g) {
    py::list running(G(g, "_RUNNING_SERVERS"));
    for (py::handle process : running) {
        try {
            stop_process(g, py::none(), process, G(g, "_MCP_EXIT_TIMEOUT"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

// ---------------------------------------------------------------- construction

void sandbox_init(py::dict g, py::object self, py::object mcp_server_path, py::object language,
                  py::object sandbox_timeout, py::dict kwargs) {
    // A native constructor has no frame of its own: the innermost frame is
    // already the caller's, which the warning is attributed to.
    G(g, "warnings").attr("warn")(G(g, "_DEPRECATION_MESSAGE"), py::handle(PyExc_DeprecationWarning),
                                  "stacklevel"_a = 1);
    kit::super_(self).attr("__init__")();
    self.attr("language") = language;
    self.attr("initialized") = py::bool_(false);
    self.attr("mcp_process") = py::none();
    self.attr("request_id") = py::int_(0);
    self.attr("mcp_server_path") = truthy(mcp_server_path) ? mcp_server_path : py::str("deno");
    self.attr("mcp_args") = py::list(G(g, "_MCP_SERVER_ARGS"));

    if (!equals(language.attr("lower")(), G(g, "Language").attr("PYTHON"))) {
        raise_error(PyExc_ValueError, py::str("PydanticCodeExecutor only supports Python language"));
    }

    py::object failure;
    try {
        py::object subprocess = G(g, "subprocess");
        py::list command;
        command.append(self.attr("mcp_server_path"));
        for (py::handle arg : self.attr("mcp_args")) command.append(arg);
        py::dict options;
        options["stdin"] = subprocess.attr("PIPE");
        options["stdout"] = subprocess.attr("PIPE");
        options["stderr"] = subprocess.attr("PIPE");
        options["text"] = py::bool_(true);
        options["bufsize"] = py::int_(0);
        py::object process = call_with_extra(subprocess.attr("Popen"), py::make_tuple(command), options, kwargs);
        self.attr("mcp_process") = process;
        track_server(g, process);
        open_channel(g, self, process);
        self.attr("_send_initialize_request")();
        self.attr("initialized") = py::bool_(true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.value();
    }
    if (!failure) return;

    vt::aio::Handling handling(failure);
    py::object process = self.attr("mcp_process");
    if (!process.is_none()) {
        self.attr("mcp_process") = py::none();
        try {
            stop_process(g, self, process, G(g, "_MCP_EXIT_TIMEOUT"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    py::object message = py::str("Failed to initialize MCP server: ") + py::str(failure);
    vt::aio::raise_from(G(g, "SandboxStartError")(message, "stage"_a = G(g, "Stage").attr("PROCESS_START")), failure);
}

// ---------------------------------------------------------------- the exchange

py::object get_next_request_id(py::dict g, py::object self) {
    py::object next = py::object(self.attr("request_id")) + py::int_(1);
    self.attr("request_id") = next;
    return next;
}

// One request on its way: the server, its channel, the request's id and its
// line as bytes.
struct Outgoing {
    py::object process;
    py::dict channel;
    py::object id;
    py::bytes line;
};

Outgoing begin_request(py::handle g, py::handle self, py::handle method, py::handle params,
                       py::handle bypass_init_check) {
    py::object process = self.attr("mcp_process");
    if (process.is_none()) raise_error(PyExc_RuntimeError, py::str("MCP server process not started"));
    if (!truthy(bypass_init_check) && !truthy(self.attr("initialized"))) {
        raise_error(PyExc_RuntimeError, py::str("MCP server not initialized"));
    }
    py::object request_id = self.attr("_get_next_request_id")();
    py::object request = G(g, "MCPRequest")("jsonrpc"_a = "2.0", "id"_a = request_id, "method"_a = method,
                                            "params"_a = params);
    py::dict channel = channel_of(g, self, process);
    py::bytes line = encode_line(channel, request.attr("model_dump_json")() + py::str("\n"));
    drop_stale_lines(g, channel, request_id);
    return Outgoing{process, channel, request_id, line};
}

// Judges one line read while request `request_id` waits: the result of its
// answer, or a null object for an answer to an earlier request, which is
// dropped (that call failed or was abandoned before its answer came).
py::object judge_line(py::handle g, py::handle method, py::handle request_id, py::handle line) {
    py::object text = line.attr("strip")();
    if (!truthy(text)) raise_error(PyExc_RuntimeError, py::str("No response from MCP server"));
    py::object value = G(g, "json").attr("loads")(text);
    py::object response = G(g, "MCPResponse").attr("model_validate")(value);

    py::object answered = response.attr("id");
    if (!equals(answered, request_id)) {
        if (py::object(answered) < py::object(py::reinterpret_borrow<py::object>(request_id))) {
            G(g, "logger").attr("debug")(kit::format(
                py::str("Dropped the MCP server's late answer to request {} (waiting for {})"), answered, request_id));
            return py::object();
        }
        raise_error(PyExc_RuntimeError,
                    kit::format(py::str("MCP server answered request {}, which was never sent (waiting for {})"),
                                answered, request_id));
    }
    py::object error = response.attr("error");
    if (!error.is_none() && truthy(error)) {
        const char* what = equals(method, py::str("initialize")) ? "initialization" : "communication";
        raise_error(PyExc_RuntimeError,
                    py::str("MCP ") + py::str(what) + py::str(" error: ") + py::str(error));
    }
    py::object result = response.attr("result");
    if (result.is_none() || !truthy(result)) return py::dict();
    return result;
}

// The wait for an answer expired: it may still come, after the next request
// was written, and the output could no longer be told apart, so the server
// goes (stopped by the caller).
void give_up_server(py::handle self) {
    self.attr("mcp_process") = py::none();
    self.attr("initialized") = py::bool_(false);
}

[[noreturn]] void raise_no_answer(py::handle timeout) {
    raise_error(PyExc_TimeoutError, kit::format(py::str("No response from MCP server within {} seconds"), timeout));
}

py::object send_mcp_request(py::dict g, py::object self, py::object method, py::object params,
                            py::object bypass_init_check, py::object timeout) {
    Outgoing out = begin_request(g, self, method, params, bypass_init_check);
    py::object deadline =
        timeout.is_none() ? py::none() : py::object(G(g, "time").attr("monotonic")()) + timeout;
    bool in_time = write_blocking(g, out.channel, out.line, deadline) == PyBytes_GET_SIZE(out.line.ptr());
    while (in_time) {
        py::object line = next_line_blocking(g, out.channel, deadline);
        if (!line) break;
        py::object result = judge_line(g, method, out.id, line);
        if (result) return result;
    }
    give_up_server(self);
    stop_process(g, self, out.process, G(g, "_MCP_EXIT_TIMEOUT"));
    raise_no_answer(timeout);
}

// The lock that keeps the exchanges of one instance from interleaving, one
// per event loop.
py::object exchange_lock(py::handle g, py::handle self) {
    py::object loop = G(g, "asyncio").attr("get_running_loop")();
    py::object held = py::getattr(self, "_exchange_lock", py::none());
    if (!held.is_none()) {
        py::tuple pair = held;
        if (py::object(pair[0]).ptr() == loop.ptr()) return pair[1];
    }
    py::object lock = G(g, "asyncio").attr("Lock")();
    self.attr("_exchange_lock") = py::make_tuple(loop, lock);
    return lock;
}

Task send_mcp_request_async(py::dict g, py::object self, py::object method, py::object params,
                            py::object bypass_init_check, py::object timeout) {
    py::object lock = exchange_lock(g, self);
    py::object acquiring = lock.attr("acquire")();
    co_await acquiring;
    py::object failure, result;
    Outgoing out;
    bool started = false, gave_up = false;
    try {
        out = begin_request(g, self, method, params, bypass_init_check);
        started = true;
        py::object loop = G(g, "asyncio").attr("get_running_loop")();
        py::object deadline = timeout.is_none() ? py::none() : py::object(loop.attr("time")()) + timeout;
        py::object written = co_await write_awaited(g, out.channel, out.line, deadline);
        gave_up = !equals(written, py::int_(py::len(out.line)));
        while (!gave_up) {
            py::object line = co_await next_line_awaited(g, out.channel, deadline);
            if (line.is_none()) {
                gave_up = true;
            } else {
                result = judge_line(g, method, out.id, line);
                if (result) break;
            }
        }
    } catch (py::error_already_set& e) {
        failure = e.value();
    }
    // A request cut short leaves the server's input unframed: it goes too.
    if (started && failure && out.channel.contains("torn")) gave_up = true;
    py::object stop_failure;
    if (gave_up) {
        give_up_server(self);
        try {
            py::object exit_timeout = G(g, "_MCP_EXIT_TIMEOUT");
            co_await stop_process_awaited(g, self, out.process, exit_timeout);
        } catch (py::error_already_set& e) {
            stop_failure = e.value();
        }
    }
    lock.attr("release")();
    if (stop_failure) vt::aio::rethrow(stop_failure);
    if (failure) vt::aio::rethrow(failure);
    if (gave_up) raise_no_answer(timeout);
    co_return result;
}

void send_initialize_request(py::dict g, py::object self) {
    py::dict capabilities;
    capabilities["tools"] = py::dict();
    py::dict client_info;
    client_info["name"] = "pydantic-code-executor";
    client_info["version"] = "1.0.0";
    py::dict params;
    params["protocolVersion"] = "2024-11-05";
    params["capabilities"] = capabilities;
    params["clientInfo"] = client_info;
    py::object timeout = G(g, "_MCP_INIT_TIMEOUT");
    self.attr("_send_mcp_request")("initialize", params, "bypass_init_check"_a = true, "timeout"_a = timeout);

    py::dict notification;
    notification["jsonrpc"] = "2.0";
    notification["method"] = "notifications/initialized";
    notification["params"] = py::dict();
    py::object process = self.attr("mcp_process");
    py::dict channel = channel_of(g, self, process);
    py::bytes line = encode_line(channel, G(g, "json").attr("dumps")(notification) + py::str("\n"));
    py::object deadline = py::object(G(g, "time").attr("monotonic")()) + timeout;
    if (write_blocking(g, channel, line, deadline) != PyBytes_GET_SIZE(line.ptr())) {
        give_up_server(self);
        stop_process(g, self, process, G(g, "_MCP_EXIT_TIMEOUT"));
        raise_no_answer(timeout);
    }
}

// ---------------------------------------------------------------- termination

Task terminate(py::dict g, py::object self, py::object timeout) {
    bool valid = vt::aio::is_instance(timeout, G(g, "numbers").attr("Real")) &&
                 truthy(G(g, "math").attr("isfinite")(timeout)) && (timeout > py::int_(0));
    if (!valid) raise_error(PyExc_ValueError, py::str("`timeout` must be positive and finite"));

    py::object process = self.attr("mcp_process");
    if (!process.is_none()) {
        if (truthy(self.attr("initialized"))) {
            py::object failure;
            try {
                py::dict notification;
                notification["jsonrpc"] = "2.0";
                notification["method"] = "notifications/cancelled";
                notification["params"] = py::dict();
                py::dict channel = channel_of(g, self, process);
                py::bytes line = encode_line(channel, G(g, "json").attr("dumps")(notification) + py::str("\n"));
                // One short line goes into the pipe whole or not at all; a
                // full pipe is not waited for.
                py::object written = G(g, "os").attr("write")(channel["stdin"], line);
                if (!equals(written, py::int_(py::len(line)))) {
                    raise_error(PyExc_BlockingIOError, py::str("the server's input pipe is full"));
                }
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                failure = e.value();
            }
            if (failure) {
                vt::aio::Handling handling(failure);
                G(g, "logger").attr("warning")(py::str("Error during MCP shutdown: ") + py::str(failure));
            }
        }
        co_await stop_process_awaited(g, self, process, timeout);
        self.attr("mcp_process") = py::none();
    }
    self.attr("initialized") = py::bool_(false);
    co_return py::none();
}

// ---------------------------------------------------------------- the answer text

// A failure's result, `build(code=code, **fields)` (`build` makes an
// `ExecutionResult`). The record holds text only: a `code` it refuses is
// left out (empty), so that reporting a failure never fails itself.
py::object error_result(py::handle g, py::handle build, py::handle code, py::dict fields) {
    fields["code"] = code;
    try {
        return build(**fields);
    } catch (py::error_already_set& e) {
        if (!e.matches(G(g, "ValidationError")) || PyUnicode_Check(code.ptr())) throw;
    }
    fields["code"] = py::str("");
    return build(**fields);
}

py::object extract_xml_tag_content(py::dict g, py::object self, py::object xml_text, py::object tag) {
    py::object opening = py::str("<") + py::str(tag) + py::str(">");
    py::object closing = py::str("</") + py::str(tag) + py::str(">");
    py::object start = xml_text.attr("find")(opening);
    if (equals(start, py::int_(-1))) return py::str("");
    start = start + py::int_(py::len(opening));
    py::object end = xml_text.attr("find")(closing, start);
    if (equals(end, py::int_(-1))) return py::str("");
    PyObject* slice = PySlice_New(start.ptr(), end.ptr(), nullptr);
    if (!slice) throw py::error_already_set();
    py::object s = py::reinterpret_steal<py::object>(slice);
    return xml_text[s];
}

py::object parse_xml_response(py::dict g, py::object self, py::object xml_text, py::object code,
                              py::object duration_ms) {
    py::object result_t = G(g, "ExecutionResult");
    py::object statuses = G(g, "ExecutionStatus");
    py::object failure;
    try {
        py::object status = self.attr("_extract_xml_tag_content")(xml_text, "status");
        py::object output = self.attr("_extract_xml_tag_content")(xml_text, "output");
        py::object return_value = self.attr("_extract_xml_tag_content")(xml_text, "return_value");
        py::object error = self.attr("_extract_xml_tag_content")(xml_text, "error");
        if (equals(status, py::str("success"))) {
            py::object stdout_ = output;
            if (truthy(return_value) && !equals(return_value, py::str("None"))) {
                stdout_ = truthy(stdout_) ? stdout_ + py::str("\n") + return_value : return_value;
            }
            return result_t.attr("create")(statuses.attr("SUCCESS"), code, "stdout"_a = stdout_,
                                           "duration_ms"_a = duration_ms);
        }
        py::object error_text =
            truthy(error) ? error : py::str("Execution failed with status: ") + py::str(status);
        return result_t.attr("create")(statuses.attr("ERROR"), code, "stdout"_a = output, "stderr"_a = error_text,
                                       "error"_a = error_text, "duration_ms"_a = duration_ms);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.value();
    }
    vt::aio::Handling handling(failure);
    py::object message = G(g, "redact")(py::str("Error parsing response: ") + py::str(failure));
    return error_result(g, result_t.attr("create"), code,
                        py::dict("status"_a = statuses.attr("ERROR"), "stdout"_a = "", "stderr"_a = message,
                                 "error"_a = message, "duration_ms"_a = duration_ms));
}

// ---------------------------------------------------------------- the upload prelude

// A file name the prelude may write: relative, and without a ".." component
// that would climb out of the upload directory (or, with an empty directory,
// out of the run's working directory).
void check_file_name(py::handle filename) {
    if (!PyUnicode_Check(filename.ptr())) return;  // the path builder reports other types
    py::str name = py::reinterpret_borrow<py::str>(filename);
    bool unsafe = truthy(name.attr("startswith")("/"));
    for (py::handle part : name.attr("split")("/")) {
        if (equals(part, py::str(".."))) unsafe = true;
    }
    if (unsafe) {
        raise_error(PyExc_ValueError,
                    py::str("attachment file names must be relative paths inside the upload directory"));
    }
}

py::object prepare_code_with_files(py::dict g, py::object self, py::object code, py::object files,
                                   py::object start_time, py::object upload_dir) {
    if (files.is_none() || !truthy(files)) return code;
    py::str file_template = embedded_text(vt::embedded::pydantic_upload_file_py_tmpl);
    py::list parts;
    parts.append(embedded_text(vt::embedded::pydantic_upload_prelude_py_tmpl));
    size_t index = 0;
    for (py::handle attachment : files) {
        py::object failure;
        try {
            py::object filename = attachment.attr("filename");
            check_file_name(filename);
            py::object destination =
                G(g, "build_upload_path")(filename, upload_dir, G(g, "DEFAULT_UPLOAD_DIR"));
            py::object content = G(g, "base64").attr("b64encode")(attachment.attr("data")).attr("decode")("ascii");
            py::str variable = py::str("content_") + py::str(py::int_(index));
            parts.append(file_template.attr("format")("variable"_a = variable, "content"_a = content,
                                                      "path"_a = py::repr(destination)));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failure = e.value();
        }
        if (failure) {
            vt::aio::Handling handling(failure);
            py::object filename = py::getattr(attachment, "filename", py::none());
            py::object message = py::str("Failed to process file ") + py::str(filename) + py::str(": ") +
                                 py::str(failure);
            vt::aio::raise_from(py::handle(PyExc_RuntimeError)(message), failure);
        }
        ++index;
    }
    return py::str("").attr("join")(parts) + code;
}

// ---------------------------------------------------------------- execution

Task execute_code(py::dict g, py::object self, py::object code, py::object timeout, py::object files,
                  py::object upload_dir, py::dict kwargs) {
    if (!truthy(self.attr("initialized"))) raise_error(PyExc_RuntimeError, py::str("Executor is not initialized"));
    py::object start_time = G(g, "time").attr("time")();
    py::object effective_timeout = G(g, "resolve_timeout")(timeout);

    py::object error_text;
    bool timed_out = false;
    py::object failure;
    try {
        py::object final_code = self.attr("_prepare_code_with_files")(code, files, start_time, upload_dir);
        py::dict fields;
        fields["code"] = final_code;
        fields["language"] = self.attr("language").attr("lower")();
        fields["timeout"] = effective_timeout.is_none() ? py::object(py::int_(0)) : effective_timeout;
        py::object request = call_with_extra(G(g, "CodeExecutionRequest"), py::tuple(), fields, kwargs);

        py::dict arguments;
        arguments["python_code"] = request.attr("code");
        py::dict params;
        params["name"] = "run_python_code";
        params["arguments"] = arguments;
        py::object sending =
            self.attr("_send_mcp_request_async")("tools/call", params, "timeout"_a = effective_timeout);
        py::object result = co_await sending;
        py::object duration = G(g, "calculate_duration_ms")(start_time);

        if (truthy(result.attr("get")("isError", false))) {
            py::list missing;
            missing.append(py::dict());
            py::object content = result.attr("get")("content", missing);
            error_text = content[py::int_(0)].attr("get")("text");
            if (error_text.is_none()) {
                error_text = py::str("Unknown error");
            } else if (!PyUnicode_Check(error_text.ptr())) {
                raise_error(PyExc_TypeError,
                            py::str("the text of the MCP error answer is not a string but ") +
                                py::str(py::type::handle_of(error_text).attr("__name__")));
            }
        } else {
            py::object content = result.attr("get")("content", py::list());
            py::list texts;
            for (py::handle item : content) {
                if (equals(item.attr("get")("type"), py::str("text"))) texts.append(item.attr("get")("text", ""));
            }
            py::object joined = py::str("").attr("join")(texts);
            if (!truthy(joined.attr("strip")())) {
                error_text = py::str("Empty XML response from MCP server");
            } else {
                co_return self.attr("_parse_xml_response")(joined, code, duration);
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.value();
    }
    if (failure) {
        vt::aio::Handling handling(failure);
        py::object text = py::str(failure);
        // Only the expiry of the wait for the answer, which stops the server
        // (the instance is no longer initialised), is a time-out.
        if (vt::aio::is_instance(failure, PyExc_TimeoutError) && !effective_timeout.is_none() &&
            !truthy(self.attr("initialized"))) {
            timed_out = true;
            error_text = kit::format(G(g, "_EXECUTION_TIMEOUT_MESSAGE"), effective_timeout);
        } else if (vt::aio::is_instance(failure, PyExc_RuntimeError)) {
            error_text = text;
        } else if (vt::aio::is_instance(failure, G(g, "ValidationError"))) {
            error_text = py::str("Validation error: ") + text;
        } else if (vt::aio::is_instance(failure, py::make_tuple(py::handle(PyExc_BrokenPipeError),
                                                                py::handle(PyExc_EOFError),
                                                                py::handle(PyExc_ConnectionResetError)))) {
            error_text = py::str("MCP server connection lost: ") + text;
        } else {
            error_text = py::str("Execution failed: ") + text;
        }
    }
    // The texts come from the server and from exceptions: they are masked
    // like every failure text of the package.
    error_text = G(g, "redact")(error_text);
    py::object statuses = G(g, "ExecutionStatus");
    co_return error_result(g, G(g, "ExecutionResult"), code,
                           py::dict("status"_a = timed_out ? statuses.attr("TIMEOUT") : statuses.attr("ERROR"),
                                    "error"_a = error_text, "text"_a = error_text, "exit_code"_a = 1,
                                    "duration_ms"_a = G(g, "calculate_duration_ms")(start_time)));
}

Task download_file(py::dict g, py::object self, py::object file_path, py::object timeout) {
    G(g, "logger").attr("warning")(py::str("File download not supported for Pydantic MCP sandbox: ") +
                                   py::str(file_path));
    co_return py::none();
}

}  // namespace

VT_MODULE("vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox", false) {
    g["__doc__"] =
        "Deprecated sandbox backend running Python locally through the MCP run-python server (a child process "
        "spoken to in JSON-RPC over standard input and output).";
    for (const char* name : {"asyncio", "atexit", "base64", "errno", "json", "math", "numbers", "os", "select",
                             "subprocess", "time", "warnings", "weakref"}) {
        g[name] = py::module_::import(name);
    }
    g["Any"] = kit::import_attr("typing", "Any");
    {
        py::module_ pydantic = py::module_::import("pydantic");
        for (const char* name : {"BaseModel", "Field", "ValidationError"}) g[name] = pydantic.attr(name);
        g["Attachment"] = kit::import_attr("vorn_inference.schema", "Attachment");
        g["BaseSandbox"] = kit::import_attr("vorn_tools.code_interpreter.code_sandbox.base_sandbox", "BaseSandbox");
        py::module_ constants = py::module_::import("vorn_tools.code_interpreter.code_sandbox.constants");
        for (const char* name : {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_UPLOAD_DIR", "Language"}) {
            g[name] = constants.attr(name);
        }
        py::module_ errors = py::module_::import("vorn_tools.code_interpreter.errors");
        g["SandboxStartError"] = errors.attr("SandboxStartError");
        g["Stage"] = errors.attr("Stage");
        py::module_ models = py::module_::import("vorn_tools.code_interpreter.code_sandbox.models");
        g["ExecutionResult"] = models.attr("ExecutionResult");
        g["ExecutionStatus"] = models.attr("ExecutionStatus");
        py::module_ utils = py::module_::import("vorn_tools.code_interpreter.code_sandbox.utils");
        for (const char* name : {"build_upload_path", "calculate_duration_ms", "resolve_timeout"}) {
            g[name] = utils.attr(name);
        }
        py::module_ redaction = py::module_::import("vorn_tools.code_interpreter.redaction");
        g["get_redacting_logger"] = redaction.attr("get_redacting_logger");
        g["redact"] = redaction.attr("redact");
    }
    g["logger"] = g["get_redacting_logger"](g["__name__"]);

    g["_MCP_EXIT_TIMEOUT"] = py::int_(5);
    // Bound on the wait for the server's answer to initialize (its first start
    // may fetch packages).
    g["_MCP_INIT_TIMEOUT"] = py::int_(120);
    // Arguments after the executable: Deno running the run-python server over stdio.
    g["_MCP_SERVER_ARGS"] = py::make_tuple("run", "-N", "-R=node_modules", "-W=node_modules",
                                           "--node-modules-dir=auto", "jsr:@pydantic/mcp-run-python", "stdio");
    g["_DEPRECATION_MESSAGE"] = py::str(
        "PydanticExecutorSandbox is deprecated: its upstream engine 'jsr:@pydantic/mcp-run-python' was archived "
        "read-only on 2026-01-30. Use E2BSandbox, OpenSandbox, or BedrockAgentCoreSandbox instead. "
        "See docs/deprecations.md#pydanticexecutorsandbox.");
    g["_EXECUTION_TIMEOUT_MESSAGE"] = py::str("Execution exceeded timeout of {} seconds");
    // Seconds between looks at a stopping server where the platform has no
    // process descriptors to wait on.
    g["_EXIT_POLL_INTERVAL"] = py::float_(0.05);
    if (!g.contains("_RUNNING_SERVERS")) g["_RUNNING_SERVERS"] = g["weakref"].attr("WeakSet")();
    kit::def<&on_output>(g, "_on_output", "(channel, waiter)",
                         "Event-loop callback: read the server's standard output; finish `waiter` once a line is in.");
    kit::def<&on_errors>(g, "_on_errors", "(channel)",
                         "Event-loop callback: read and drop the server's standard error.");
    kit::def<&wake>(g, "_wake", "(waiter)", "Event-loop callback: finish `waiter`.");
    kit::def<&stop_servers_at_exit>(g, "_stop_servers_at_exit", "()",
                                    "Stop the servers still running (registered with atexit on the first start).");

    py::object str_t = builtin_type(&PyUnicode_Type);
    py::object int_t = builtin_type(&PyLong_Type);
    py::object float_t = builtin_type(&PyFloat_Type);
    py::object bool_t = builtin_type(&PyBool_Type);
    py::object dict_t = builtin_type(&PyDict_Type);
    py::object list_t = builtin_type(&PyList_Type);
    py::object none = py::none();
    py::object json_object_t = dict_t[py::make_tuple(str_t, g["Any"])];
    py::object base_model = g["BaseModel"];
    py::object model_meta = py::type::handle_of(base_model).cast<py::object>();
    py::object Field = g["Field"];

    {
        kit::ClassBuilder b(g, "MCPRequest", py::make_tuple(base_model), "Model for MCP server requests.");
        py::dict ann;
        ann["jsonrpc"] = str_t;
        ann["id"] = int_t;
        ann["method"] = str_t;
        ann["params"] = json_object_t;
        b.ns()["__annotations__"] = ann;
        b.ns()["jsonrpc"] = py::str("2.0");
        kit::build_model(b, model_meta);
    }
    {
        kit::ClassBuilder b(g, "MCPResponse", py::make_tuple(base_model), "Model for MCP server responses.");
        py::dict ann;
        ann["jsonrpc"] = str_t;
        ann["id"] = int_t;
        ann["result"] = json_object_t | none;
        ann["error"] = json_object_t | none;
        b.ns()["__annotations__"] = ann;
        b.ns()["result"] = none;
        b.ns()["error"] = none;
        kit::build_model(b, model_meta);
    }
    {
        kit::ClassBuilder b(g, "CodeExecutionRequest", py::make_tuple(base_model),
                            "Pydantic model for validating code execution requests.");
        py::dict ann;
        ann["code"] = str_t;
        ann["language"] = str_t;
        ann["timeout"] = float_t;
        ann["max_output_length"] = int_t;
        py::dict& ns = b.ns();
        ns["__annotations__"] = ann;
        ns["code"] = Field(py::ellipsis(), "min_length"_a = 1, "description"_a = "Python code to execute");
        ns["language"] = Field("python", "pattern"_a = "^python$", "description"_a = "Programming language");
        ns["timeout"] = Field(30, "ge"_a = 0, "le"_a = 300, "description"_a = "Execution timeout in seconds (advisory)");
        ns["max_output_length"] = Field(10000, "ge"_a = 1, "description"_a = "Maximum output length");
        kit::build_model(b, model_meta);
    }

    py::object result_t = g["ExecutionResult"];
    py::object files_t = py::object(list_t[g["Attachment"]]) | none;
    kit::ClassBuilder b(g, "PydanticExecutorSandbox", py::make_tuple(g["BaseSandbox"]),
                        "Deprecated sandbox running Python code on the local machine through the MCP run-python "
                        "server, started as a child process and spoken to in JSON-RPC over its standard input "
                        "and output.");
    b.def<&sandbox_init>("__init__",
                         "(self, mcp_server_path: ? = None, language: str = ?, sandbox_timeout: ? = None, **kwargs)",
                         "Start the server process and complete the MCP handshake.", kit::None,
                         {str_t | none, g["Language"].attr("PYTHON"), int_t | none});
    b.def<&execute_code>("execute_code",
                         "(self, code: str, timeout: ? = None, files: ? = None, upload_dir: ? = None, **kwargs) -> ?",
                         "Run Python code in the server and return an ExecutionResult.", kit::None,
                         {int_t | none, files_t, str_t | none, result_t});
    b.def<&terminate>("terminate", "(self, *, timeout: float = ?) -> None",
                      "Stop the server process, killing it when it outlives `timeout` seconds.", kit::None,
                      {g["_MCP_EXIT_TIMEOUT"]});
    b.def<&download_file>("download_file", "(self, file_path: str, *, timeout: float = ?) -> ?",
                          "Not supported by this backend: logs a warning and returns None.", kit::None,
                          {g["DEFAULT_DOWNLOAD_TIMEOUT"], py::object(builtin_type(&PyBytes_Type) | none)});
    b.def<&extract_xml_tag_content>("_extract_xml_tag_content", "(self, xml_text: str, tag: str) -> str",
                                    "Text between the first opening tag and the next closing tag, or ''.");
    b.def<&parse_xml_response>("_parse_xml_response", "(self, xml_text: str, code: str, duration_ms: int) -> ?",
                               "Turn the server's answer text into an ExecutionResult.", kit::None, {result_t});
    b.def<&get_next_request_id>("_get_next_request_id", "(self) -> int", "Advance and return the request id.");
    b.def<&send_mcp_request>(
        "_send_mcp_request", "(self, method: str, params: ?, bypass_init_check: bool = False, *, timeout: ? = None) -> ?",
        "Send one request and return the result of its answer; `timeout` bounds the wait (None: no limit).",
        kit::None, {dict_t, float_t | none, dict_t});
    b.def<&send_mcp_request_async>(
        "_send_mcp_request_async",
        "(self, method: str, params: ?, bypass_init_check: bool = False, *, timeout: ? = None) -> ?",
        "`_send_mcp_request` awaited on the event loop, one exchange of the instance at a time.", kit::None,
        {dict_t, float_t | none, dict_t});
    b.def<&send_initialize_request>("_send_initialize_request", "(self) -> None",
                                    "The MCP handshake: initialize, then the initialized notification.");
    b.def<&prepare_code_with_files>(
        "_prepare_code_with_files", "(self, code: str, files: ?, start_time: float, upload_dir: ? = None) -> str",
        "The code preceded by a prelude writing every attachment into the upload directory.", kit::None,
        {files_t, str_t | none});
    b.build(py::type::handle_of(g["BaseSandbox"]));
}
