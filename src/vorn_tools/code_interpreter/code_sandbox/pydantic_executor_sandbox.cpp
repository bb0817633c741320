// vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox: the
// deprecated backend that runs Python on the local machine through the MCP
// run-python server, a child process spoken to in JSON-RPC 2.0, one JSON
// message per line over its standard input and output.
//
// Every exchange is a blocking call on the calling thread; the asynchronous
// operations never suspend. The child's standard output is read by a daemon
// thread that queues each line, so a reply can be awaited with a deadline and
// lines that arrived before a request was written (they cannot answer it) are
// dropped before the request goes out. The child's standard error is drained
// and discarded so the child never blocks on a full pipe.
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

// ---------------------------------------------------------------- reading the child

// A read error after which the stream can still be read: undecodable bytes
// are lost with the chunk that held them, and the reading goes on after them.
bool is_recoverable(py::handle error) { return vt::aio::is_instance(error, PyExc_UnicodeDecodeError); }

// Body of a daemon thread reading one stream of the child line by line. With
// a queue, every line (the empty text at end of file) and every read error is
// handed over; the reading ends at end of file or at an error it cannot read
// past. Without a queue the stream's bytes are read undecoded and dropped
// until end of file. The stream is closed once the reading ends.
void pump_lines(py::dict g, py::object stream, py::object sink) {
    if (sink.is_none()) {
        py::object raw = py::getattr(stream, "buffer", stream);
        try {
            while (truthy(raw.attr("read")(65536))) {
            }
        } catch (py::error_already_set&) {
        }
        close_quietly(stream);
        return;
    }
    bool after_error = false;
    for (;;) {
        py::object line;
        try {
            line = stream.attr("readline")();
        } catch (py::error_already_set& e) {
            py::object error = e.value();
            sink.attr("put")(error);
            if (is_recoverable(error)) {
                if (!after_error) {
                    after_error = true;
                    continue;
                }
                // Failing again at once: the decoder is stuck (end of file
                // inside an incomplete character), so the reading ends.
                sink.attr("put")(py::str(""));
            }
            close_quietly(stream);
            return;
        }
        after_error = false;
        sink.attr("put")(line);
        if (!truthy(line)) {
            close_quietly(stream);
            return;
        }
    }
}

void start_pump(py::handle g, py::handle stream, py::handle sink, const char* name) {
    py::object thread = G(g, "threading").attr("Thread")("target"_a = G(g, "_pump_lines"),
                                                         "args"_a = py::make_tuple(stream, sink),
                                                         "name"_a = py::str(name), "daemon"_a = true);
    thread.attr("start")();
}

// The end of the reading (end of file or a read error it cannot go past)
// stays at the head of the queue for every later exchange.
bool is_final(py::handle item) {
    if (PyExceptionInstance_Check(item.ptr())) return !is_recoverable(item);
    return !truthy(item);
}

// The queue of reply lines of the child's current standard output, started on
// first use (and again when the process handle was replaced).
py::object reply_queue(py::handle g, py::handle self, py::handle stdout_) {
    py::object reader = py::getattr(self, "_reply_reader", py::none());
    if (!reader.is_none()) {
        py::tuple pair = reader;
        if (py::object(pair[0]).ptr() == stdout_.ptr()) return pair[1];
    }
    py::object queue = G(g, "queue").attr("SimpleQueue")();
    start_pump(g, stdout_, queue, "mcp-run-python-stdout");
    self.attr("_reply_reader") = py::make_tuple(stdout_, queue);
    return queue;
}

// Drops the lines that arrived before a request is written: none of them can
// be its answer (leftovers of an earlier, garbled exchange).
void drop_stale_lines(py::handle g, py::handle queue) {
    py::object empty = G(g, "queue").attr("Empty");
    for (;;) {
        py::object item;
        try {
            item = queue.attr("get_nowait")();
        } catch (py::error_already_set& e) {
            if (e.matches(empty)) return;
            throw;
        }
        if (is_final(item)) {
            queue.attr("put")(item);
            return;
        }
    }
}

// The next line, or a null object when `timeout` (seconds, None: no limit)
// passed first. A read error of the pump is raised here.
py::object next_line(py::handle g, py::handle queue, py::handle timeout) {
    py::object item;
    if (timeout.is_none()) {
        item = queue.attr("get")();
    } else {
        try {
            item = queue.attr("get")("timeout"_a = timeout);
        } catch (py::error_already_set& e) {
            if (e.matches(G(g, "queue").attr("Empty"))) return py::object();
            throw;
        }
    }
    if (is_final(item)) queue.attr("put")(item);
    if (PyExceptionInstance_Check(item.ptr())) vt::aio::rethrow(item);
    return item;
}

// Stops the child: terminate signal, up to `timeout` seconds for it to exit,
// else a kill and a wait without limit; then its input pipe is closed.
void stop_process(py::handle g, py::handle process, py::handle timeout) {
    process.attr("terminate")();
    try {
        process.attr("wait")("timeout"_a = timeout);
    } catch (py::error_already_set& e) {
        if (!e.matches(G(g, "subprocess").attr("TimeoutExpired"))) throw;
        process.attr("kill")();
        process.attr("wait")();
    }
    close_quietly(py::getattr(process, "stdin", py::none()));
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
        py::object stderr_ = py::getattr(process, "stderr", py::none());
        if (!stderr_.is_none()) start_pump(g, stderr_, py::none(), "mcp-run-python-stderr");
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
        process.attr("terminate")();
        close_quietly(py::getattr(process, "stdin", py::none()));
        self.attr("mcp_process") = py::none();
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

py::object send_mcp_request(py::dict g, py::object self, py::object method, py::object params,
                            py::object bypass_init_check, py::object timeout) {
    py::object process = self.attr("mcp_process");
    if (process.is_none()) raise_error(PyExc_RuntimeError, py::str("MCP server process not started"));
    if (!truthy(bypass_init_check) && !truthy(self.attr("initialized"))) {
        raise_error(PyExc_RuntimeError, py::str("MCP server not initialized"));
    }
    py::object request_id = self.attr("_get_next_request_id")();
    py::object request = G(g, "MCPRequest")("jsonrpc"_a = "2.0", "id"_a = request_id, "method"_a = method,
                                            "params"_a = params);
    py::object line = request.attr("model_dump_json")() + py::str("\n");

    py::object queue = reply_queue(g, self, process.attr("stdout"));
    drop_stale_lines(g, queue);
    py::object stdin_ = process.attr("stdin");
    stdin_.attr("write")(line);
    stdin_.attr("flush")();

    py::object reply = next_line(g, queue, timeout);
    if (!reply) {
        // The answer may still come, after the next request was written: the
        // output can no longer be matched to requests, so the server goes.
        self.attr("mcp_process") = py::none();
        self.attr("initialized") = py::bool_(false);
        stop_process(g, process, G(g, "_MCP_EXIT_TIMEOUT"));
        raise_error(PyExc_TimeoutError,
                    kit::format(py::str("No response from MCP server within {} seconds"), timeout));
    }
    py::object text = reply.attr("strip")();
    if (!truthy(text)) raise_error(PyExc_RuntimeError, py::str("No response from MCP server"));
    py::object value = G(g, "json").attr("loads")(text);
    py::object response = G(g, "MCPResponse").attr("model_validate")(value);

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
    self.attr("_send_mcp_request")("initialize", params, "bypass_init_check"_a = true,
                                   "timeout"_a = G(g, "_MCP_INIT_TIMEOUT"));

    py::dict notification;
    notification["jsonrpc"] = "2.0";
    notification["method"] = "notifications/initialized";
    notification["params"] = py::dict();
    py::object stdin_ = self.attr("mcp_process").attr("stdin");
    stdin_.attr("write")(G(g, "json").attr("dumps")(notification) + py::str("\n"));
    stdin_.attr("flush")();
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
                py::object stdin_ = process.attr("stdin");
                stdin_.attr("write")(G(g, "json").attr("dumps")(notification) + py::str("\n"));
                stdin_.attr("flush")();
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                failure = e.value();
            }
            if (failure) {
                vt::aio::Handling handling(failure);
                G(g, "logger").attr("warning")(py::str("Error during MCP shutdown: ") + py::str(failure));
            }
        }
        stop_process(g, process, timeout);
        self.attr("mcp_process") = py::none();
    }
    self.attr("initialized") = py::bool_(false);
    co_return py::none();
}

// ---------------------------------------------------------------- the answer text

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
    py::object message = py::str("Error parsing response: ") + py::str(failure);
    return result_t.attr("create")(statuses.attr("ERROR"), code, "stdout"_a = "", "stderr"_a = message,
                                   "error"_a = message, "duration_ms"_a = duration_ms);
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
        py::object result =
            self.attr("_send_mcp_request")("tools/call", params, "timeout"_a = effective_timeout);
        py::object duration = G(g, "calculate_duration_ms")(start_time);

        if (truthy(result.attr("get")("isError", false))) {
            py::list missing;
            missing.append(py::dict());
            py::object content = result.attr("get")("content", missing);
            error_text = content[py::int_(0)].attr("get")("text", "Unknown error");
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
    py::object statuses = G(g, "ExecutionStatus");
    co_return G(g, "ExecutionResult")("status"_a = timed_out ? statuses.attr("TIMEOUT") : statuses.attr("ERROR"),
                                      "code"_a = code, "error"_a = error_text, "text"_a = error_text,
                                      "exit_code"_a = 1,
                                      "duration_ms"_a = G(g, "calculate_duration_ms")(start_time));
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
    for (const char* name : {"base64", "json", "math", "numbers", "queue", "subprocess", "threading", "time",
                             "warnings"}) {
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
        g["get_redacting_logger"] = kit::import_attr("vorn_tools.code_interpreter.redaction", "get_redacting_logger");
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
    kit::def<&pump_lines>(g, "_pump_lines", "(stream, sink)",
                          "Read `stream` line by line into `sink` (a queue, or None to discard) until it ends.");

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
        b.build(model_meta);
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
        b.build(model_meta);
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
        b.build(model_meta);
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
    b.def<&send_initialize_request>("_send_initialize_request", "(self) -> None",
                                    "The MCP handshake: initialize, then the initialized notification.");
    b.def<&prepare_code_with_files>(
        "_prepare_code_with_files", "(self, code: str, files: ?, start_time: float, upload_dir: ? = None) -> str",
        "The code preceded by a prelude writing every attachment into the upload directory.", kit::None,
        {files_t, str_t | none});
    b.build(py::type::handle_of(g["BaseSandbox"]));
}
