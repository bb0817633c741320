// vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter: the
// code interpreter, a tool-calling conversation with the host's model that
// runs the model's code in a sandbox.
#include "runtime/kit.hpp"

namespace py = pybind11;
namespace kit = vt::kit;
using vt::aio::Task;

namespace {

// Only tool calls with this name count as code runs. Every other call is skipped when running
// tools, matching runs and building results.
constexpr const char* kToolName = "execute_code_tool";

using kit::truthy;

// Calls `mapping.get(key, fallback)` with interned strings, so any object with a dict-style get
// works, not only dicts.
py::object lookup(py::handle mapping, const char* key, py::handle fallback) {
    return mapping.attr(kit::interned("get"))(kit::interned(key), fallback);
}

bool is_code_call(py::handle call) {
    py::object name = call.attr(kit::interned("name"));
    return name.equal(kit::interned(kToolName));
}

// Only the invoker's type is checked; the sandbox is stored as given.
void sci_init(py::dict g, py::object self, py::object sandbox, py::object lm_invoker) {
    if (!vt::aio::is_instance(lm_invoker, kit::global(g, "BaseLMInvoker"))) {
        throw py::type_error("lm_invoker must be a BaseLMInvoker instance");
    }
    self.attr("sandbox") = sandbox;
    self.attr("lm_invoker") = lm_invoker;
}

// The text of a caught error for the model, the answer or a log line:
// masked or as it is. An error whose text cannot be rendered is named by its
// type, so that reporting a failure never raises a failure of its own.
py::object error_text(py::dict g, py::object error, bool masked) {
    try {
        return masked ? kit::global(g, "redacted_message")(error) : py::object(py::str(error));
    } catch (py::error_already_set& e) {
        // A BaseException that is not an Exception, such as a cancellation, still propagates.
        if (!e.matches(PyExc_Exception)) throw;
    }
    return kit::global(g, "qualified_type")(error);
}

py::object new_output(py::dict g, py::object text) {
    py::object out = kit::global(g, "LMOutput")();
    out.attr("add_text")(text);
    return out;
}

// Per-conversation record of which "execute_code_tool" run produced which
// output text (None for a run that raised), kept in a context variable so
// that the overridable steps keep their signatures.
py::object new_run_log(py::object execution_outputs) { return py::make_tuple(execution_outputs, py::list()); }

// The outputs matched to the conversation's code calls, one per call, when
// every call's run was recorded; None otherwise.
py::object outputs_by_call(py::object run_log, py::object tool_calls) {
    // Pairs recorded runs with code calls only when their counts match. For example, two code
    // calls with runs ["out", None] give ["out", ""]. If only one run was recorded for two calls,
    // the result is None and execute falls back to the raw execution_outputs list.
    py::list runs = run_log[py::int_(1)];
    size_t calls = 0;
    for (py::handle call : tool_calls)
        if (is_code_call(call)) ++calls;
    if (runs.size() != calls) return py::none();
    py::list aligned;
    for (py::handle text : runs) aligned.append(text.is_none() ? py::object(py::str("")) : py::reinterpret_borrow<py::object>(text));
    return aligned;
}

// Binds a fresh run log to _RUN_LOG for the whole conversation. Every Exception is turned into a
// text answer; other throws are re-raised, but only after the variable is reset. The steps run in
// a fixed order: conversation, downloads, matching outputs to calls, then the answer with its code
// results.
Task execute(py::dict g, py::object self, py::object message, py::object files, py::dict kwargs) {
    py::list execution_outputs;
    py::object run_log = new_run_log(execution_outputs);
    py::object var = kit::global(g, "_RUN_LOG");
    // The token is needed to restore the variable's previous value afterwards.
    py::object token = var.attr("set")(run_log);
    py::object answer;
    py::object failure;
    std::exception_ptr other;
    try {
        py::object pair = co_await self.attr("_invoke_lm_and_parse_response")(message, files, execution_outputs,
                                                                              **kwargs);
        py::object final_output = pair[py::int_(0)];
        py::object paths = pair[py::int_(1)];
        py::object downloaded = co_await self.attr("_download_output_files")(paths);
        py::object tool_calls = final_output.attr("tool_calls");
        py::object outputs = outputs_by_call(run_log, tool_calls);
        // With unmatched counts, the raw list is used, and convert_tool_calls pairs it by
        // position.
        if (outputs.is_none()) outputs = execution_outputs;
        py::object results = self.attr("_convert_tool_calls_to_code_exec_results")(tool_calls, outputs, downloaded);
        answer = new_output(g, final_output.attr("text"));
        answer.attr("add_code_exec_result")(results);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) {
            failure = e.value();
        } else {
            // Cancellations and other non-Exception errors are deferred, not swallowed, so the
            // reset below still runs.
            other = std::current_exception();
        }
    } catch (...) {
        vt::aio::pass_unwind();
        other = std::current_exception();
    }
    // Resets on every path, success or failure; otherwise the run log would stay bound in the
    // caller's context.
    try {
        var.attr("reset")(token);
    } catch (py::error_already_set&) {
        // Driven from another context: nothing of ours is left to undo there.
    }
    if (other) std::rethrow_exception(other);
    if (!failure) co_return answer;

    py::object logger = kit::global(g, "logger");
    // A CodeInterpreterError's own text is shown to the caller unmasked. It is logged with its
    // stage as the error_code extra.
    if (vt::aio::is_instance(failure, kit::global(g, "CodeInterpreterError"))) {
        py::str text(failure);
        py::dict extra;
        extra["error_code"] = failure.attr("stage");
        py::dict kw;
        kw["exc_info"] = failure;
        kw["extra"] = extra;
        logger.attr("error")(text, **kw);
        co_return new_output(g, text);
    }
    // Other failures show only masked text to the caller, while the log gets the full text. Both
    // go through error_text, so rendering the error cannot raise again.
    py::object shown = error_text(g, failure, true);
    py::dict kw;
    kw["exc_info"] = failure;
    logger.attr("error")(kit::format(py::str("Full error details: {}"), error_text(g, failure, false)), **kw);
    co_return new_output(g, kit::format(py::str("LM invocation failed: {}"), shown));
}

// Wraps any non-LMOutput answer, for example a plain string, into an LMOutput carrying str(answer)
// as its text.
py::object normalise(py::dict g, py::object answer) {
    if (vt::aio::is_instance(answer, kit::global(g, "LMOutput"))) return answer;
    return new_output(g, py::str(answer));
}

// Loops until the model answers with no tool calls. Each round appends an assistant message
// holding the calls, runs the tools, appends their result messages and invokes again. The final
// output keeps the last round's text and the tool calls of every round. For example, rounds with
// 2, 1 and 0 calls give 3 calls in all.
Task invoke_lm_and_parse_response(py::dict g, py::object self, py::object message, py::object files,
                                  py::object execution_outputs, py::dict kwargs) {
    py::object uploaded = self.attr(kit::interned("_prepare_uploaded_files"))(files);
    py::object system_message = self.attr(kit::interned("_build_system_message"))(uploaded);
    py::dict builder_kw;
    builder_kw["system_template"] = system_message;
    builder_kw["user_template"] = message;
    py::object builder = kit::global(g, "PromptBuilder")(**builder_kw);
    // The tool is handed `execution_outputs`; invoke_tools reads the length of that same list
    // before and after each run to learn what the run added.
    py::object tool = kit::global(g, "create_execute_code_tool")(self.attr(kit::interned("sandbox")), execution_outputs, files);
    py::object invoker = self.attr(kit::interned("lm_invoker"));
    py::list tools;
    tools.append(tool);
    // Tools are set on the shared invoker before the first invoke, replacing any set earlier.
    invoker.attr(kit::interned("set_tools"))(tools);
    py::dict tool_dict;
    tool_dict[tool.attr(kit::interned("name"))] = tool;
    py::object prompt = builder.attr(kit::interned("format"))(py::dict());
    py::object answer = normalise(g, co_await invoker.attr(kit::interned("invoke"))(prompt, **kwargs));
    py::list all_tool_calls;
    py::object pending = answer.attr(kit::interned("tool_calls"));
    // A copy, so the formatted prompt itself is never extended by the loop.
    py::object messages = prompt.attr(kit::interned("copy"))();
    while (truthy(pending)) {
        all_tool_calls.attr(kit::interned("extend"))(pending);
        messages.attr(kit::interned("append"))(self.attr(kit::interned("_build_tool_call_message"))(answer));
        py::object results = co_await self.attr(kit::interned("_invoke_tools"))(pending, tool_dict);
        messages.attr(kit::interned("extend"))(self.attr(kit::interned("_build_tool_result_messages"))(results));
        answer = normalise(g, co_await invoker.attr(kit::interned("invoke"))(messages, **kwargs));
        pending = answer.attr(kit::interned("tool_calls"));
    }
    py::object final_output = kit::global(g, "LMOutput")();
    final_output.attr(kit::interned("add_text"))(answer.attr(kit::interned("text")));
    final_output.attr(kit::interned("add_tool_call"))(all_tool_calls);
    // Output file paths are parsed from the last answer's text only.
    py::object paths = self.attr(kit::interned("_parse_output_files_from_response"))(answer.attr(kit::interned("text")));
    co_return py::make_tuple(final_output, paths);
}

// None or an empty list gives an empty list without touching the sandbox. With no
// `_DEFAULT_UPLOAD_DIR` on the sandbox, "a.csv" maps to {"filename": "a.csv", "file_path":
// "/files/a.csv"}. Otherwise the path comes from build_upload_path(name, None, dir).
py::object prepare_uploaded_files(py::dict g, py::object self, py::object files) {
    py::list uploaded;
    if (!truthy(files)) return uploaded;
    py::object sandbox = self.attr("sandbox");
    // One read of the sandbox's upload directory; only a missing attribute
    // means "no directory declared", any other error propagates.
    PyObject* dir = nullptr;
    // Returns 1 when found, 0 when missing (the AttributeError is cleared) and -1 on any other
    // error. A missing attribute therefore leaves `dir` null, and the steal below holds an empty
    // object.
    int declares_dir = PyObject_GetOptionalAttrString(sandbox.ptr(), "_DEFAULT_UPLOAD_DIR", &dir);
    if (declares_dir < 0) throw py::error_already_set();
    py::object default_dir = py::reinterpret_steal<py::object>(dir);
    py::object build_path = kit::global(g, "build_upload_path");
    for (py::handle f : files) {
        py::object name = f.attr("filename");
        py::dict item;
        item["filename"] = name;
        item["file_path"] = declares_dir ? build_path(name, py::none(), default_dir)
                                         : py::object(py::str("/files/") + py::str(name));
        uploaded.append(item);
    }
    return uploaded;
}

py::object build_system_message(py::dict g, py::object self, py::object uploaded_files) {
    // The base message, with its files section, comes first; the download-link instructions go
    // after it.
    py::object base = kit::super_(self).attr("_build_system_message")(uploaded_files);
    return base + kit::global(g, "_FORMAT_INSTRUCTIONS");
}

py::object build_tool_call_message(py::dict g, py::object self, py::object lm_output) {
    py::list contents;
    py::object text = lm_output.attr(kit::interned("text"));
    // Empty or None text is left out, so the message may hold tool calls only.
    if (truthy(text)) contents.append(text);
    for (py::handle call : lm_output.attr(kit::interned("tool_calls"))) contents.append(call);
    return kit::global(g, "Message").attr(kit::interned("assistant"))(contents);
}

// Returns one (call id, text) pair per code call. Calls with other names get no result at all, and
// `timeout` defaults to 30 when the model omits it. When a run log is bound, each run records the
// first entry it appended to the outputs list, or None if it appended nothing. For example, if the
// list held 1 entry and the run added one, then outputs[1] is recorded.
Task invoke_tools(py::dict g, py::object self, py::object tool_calls, py::object tool_dict) {
    py::list results;
    // Outside execute no log is bound and this yields None. Runs then go unrecorded, and `before`
    // stays 0 unused.
    py::object run_log = kit::global(g, "_RUN_LOG").attr(kit::interned("get"))(py::none());
    for (py::handle call_h : tool_calls) {
        py::object call = py::reinterpret_borrow<py::object>(call_h);
        if (!is_code_call(call)) continue;
        py::object args = call.attr(kit::interned("args"));
        py::dict input;
        input["code"] = lookup(args, "code", py::none());
        input["timeout"] = lookup(args, "timeout", py::int_(30));
        py::object outputs = run_log.is_none() ? py::object(py::none()) : py::object(run_log[py::int_(0)]);
        Py_ssize_t before = outputs.is_none() ? 0 : PyObject_Length(outputs.ptr());
        py::object failure;
        py::object text;
        try {
            // An unknown tool name raises KeyError here, inside the try, so it becomes an error
            // text for the model, not a failure of the round.
            py::object tool = tool_dict[call.attr(kit::interned("name"))];
            py::object r = co_await tool.attr(kit::interned("ainvoke"))(input);
            text = py::str(r);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failure = e.value();
        }
        if (failure) {
            // The model sees only masked error text.
            text = kit::format(py::str("Error executing tool: {}"), error_text(g, failure, true));
        }
        results.append(py::make_tuple(call.attr(kit::interned("id")), text));
        if (!outputs.is_none()) {
            Py_ssize_t after = PyObject_Length(outputs.ptr());
            py::list runs = run_log[py::int_(1)];
            runs.append(after > before ? py::object(outputs[py::int_(before)]) : py::object(py::none()));
        }
    }
    co_return results;
}

py::object build_tool_result_messages(py::dict g, py::object self, py::object tool_results) {
    py::list messages;
    py::object Message = kit::global(g, "Message");
    py::object ToolResult = kit::global(g, "ToolResult");
    // Each (id, text) pair becomes its own user message holding one ToolResult.
    for (py::handle pair : tool_results) {
        py::dict kw;
        kw["id"] = pair[py::int_(0)];
        kw["output"] = pair[py::int_(1)];
        messages.append(Message.attr(kit::interned("user"))(ToolResult(**kw)));
    }
    return messages;
}

// With one capture group, findall returns just the paths. For example, "[Download
// a.csv](sandbox:/files/a.csv)" gives ["/files/a.csv"]. Any Exception, such as non-string text, is
// logged and yields an empty list, so a bad response never stops the answer.
py::object parse_output_files(py::dict g, py::object self, py::object response_text) {
    try {
        return kit::global(g, "re").attr("findall")(kit::global(g, "_MARKDOWN_LINK_PATTERN"), response_text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object logger = kit::global(g, "logger");
        logger.attr("warning")(kit::format(py::str("Failed to parse output files from response: {}"), e.value()));
        logger.attr("debug")(kit::format(py::str("Response text: {}"), response_text));
        return py::list();
    }
}

// Paths are downloaded one at a time in order. A failure is logged with the full error text and
// the loop moves on to the next path. A path with an empty basename, such as one ending in "/", is
// skipped, and so is a None or empty download.
Task download_output_files(py::dict g, py::object self, py::object output_files_data) {
    py::list attachments;
    for (py::handle path_h : output_files_data) {
        py::object path = py::reinterpret_borrow<py::object>(path_h);
        py::object failure;
        try {
            py::object name = kit::global(g, "os").attr("path").attr("basename")(path);
            if (!truthy(name) || !truthy(path)) continue;
            py::object data = co_await self.attr("sandbox").attr("download_file")(path);
            if (!data.is_none() && truthy(data)) {
                py::dict kw;
                kw["bytes"] = data;
                kw["filename"] = name;
                attachments.append(kit::global(g, "Attachment").attr("from_bytes")(**kw));
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failure = e.value();
        }
        if (failure) {
            kit::global(g, "logger").attr("warning")(
                kit::format(py::str("Error downloading file {}: {}"), path, error_text(g, failure, false)));
        }
    }
    co_return attachments;
}

// Pairs code calls with outputs by position, counting code calls only. For example, with calls
// [code A, other, code B], outputs ["x", ""] and downloads [f], A gets ["x"] and B gets [f],
// because empty text is dropped. A code call beyond the recorded outputs gets no text.
py::object convert_tool_calls(py::dict g, py::object self, py::object tool_calls, py::object execution_outputs,
                              py::object downloaded_files) {
    py::list calls(tool_calls);
    // Produced files go with the conversation's last code call.
    Py_ssize_t last_code_call = -1;
    for (size_t i = 0; i < calls.size(); ++i)
        if (is_code_call(calls[i])) last_code_call = static_cast<Py_ssize_t>(i);
    // PyObject_Length gives -1 with an error set for objects without a length.
    Py_ssize_t recorded = PyObject_Length(execution_outputs.ptr());
    if (recorded < 0) throw py::error_already_set();
    py::list results;
    Py_ssize_t run_index = 0;
    py::object CodeExecResult = kit::global(g, "CodeExecResult");
    for (size_t i = 0; i < calls.size(); ++i) {
        py::object call = calls[i];
        if (!is_code_call(call)) continue;
        py::object code = lookup(call.attr("args"), "code", py::none());
        py::list output;
        if (run_index < recorded) {
            py::object text = execution_outputs[py::int_(run_index)];
            if (truthy(text)) output.append(text);
        }
        // Every downloaded file is attached to the last code call only; with no code call, the
        // files are dropped.
        if (static_cast<Py_ssize_t>(i) == last_code_call) {
            for (py::handle f : downloaded_files) output.append(f);
        }
        py::dict kw;
        kw["id"] = call.attr("id");
        kw["code"] = code;
        kw["output"] = output;
        results.append(CodeExecResult(**kw));
        ++run_index;
    }
    return results;
}

}  // namespace

// Every dependency is imported once, when the module loads. The methods fetch them by name from
// `g` when called.
VT_MODULE("vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter", false) {
    g["__doc__"] = "Code interpreter that runs the language model's code in a sandbox.";
    g["os"] = py::module_::import("os");
    g["re"] = py::module_::import("re");
    g["contextvars"] = py::module_::import("contextvars");
    g["BaseLMInvoker"] = kit::import_attr("vorn_inference.lm_invoker.lm_invoker", "BaseLMInvoker");
    g["PromptBuilder"] = kit::import_attr("vorn_inference.prompt_builder.prompt_builder", "PromptBuilder");
    {
        py::module_ schema = py::module_::import("vorn_inference.schema");
        for (const char* n : {"Attachment", "CodeExecResult", "LMOutput", "Message", "ToolCall", "ToolResult"})
            g[n] = schema.attr(n);
    }
    g["BaseCodeInterpreter"] =
        kit::import_attr("vorn_tools.code_interpreter.code_interpreter.code_interpreter", "BaseCodeInterpreter");
    g["create_execute_code_tool"] =
        kit::import_attr("vorn_tools.code_interpreter.code_interpreter.tools", "create_execute_code_tool");
    g["CodeInterpreterSandbox"] =
        kit::import_attr("vorn_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", "CodeInterpreterSandbox");
    g["build_upload_path"] = kit::import_attr("vorn_tools.code_interpreter.code_sandbox.utils", "build_upload_path");
    g["CodeInterpreterError"] = kit::import_attr("vorn_tools.code_interpreter.errors", "CodeInterpreterError");
    {
        py::module_ redaction = py::module_::import("vorn_tools.code_interpreter.redaction");
        g["get_redacting_logger"] = redaction.attr("get_redacting_logger");
        g["redacted_message"] = redaction.attr("redacted_message");
        g["qualified_type"] = redaction.attr("qualified_type");
    }
    // The module's logger comes from the redaction module and is named after this module.
    g["logger"] = g["get_redacting_logger"](g["__name__"]);
    g["_FORMAT_INSTRUCTIONS"] = py::str(
        "\n\nIf you create any files during code execution, provide download links in this format:\n"
        "[Download filename.csv](sandbox:/files/filename.csv)\n\nOnly include files you actually created or "
        "modified.");
    // Captures the absolute path after "sandbox:" up to the closing parenthesis. For example,
    // "[x](sandbox:/files/x.csv)" yields "/files/x.csv".
    g["_MARKDOWN_LINK_PATTERN"] = py::str(R"(\[[^\]]+\]\(sandbox:(/[^\)]+)\))");
    // Has no default, which is why invoke_tools reads it with get(None).
    g["_RUN_LOG"] = g["contextvars"].attr("ContextVar")(py::str("_RUN_LOG"));

    kit::ClassBuilder b(g, "SandboxCodeInterpreter", py::make_tuple(g["BaseCodeInterpreter"]),
                        "Answers a request by letting the language model run code in a sandbox.");
    py::object files_t = py::object(py::module_::import("builtins").attr("list")[g["Attachment"]]) | py::none();
    // The two types are given in the order of the sandbox and lm_invoker ? marks.
    b.def<&sci_init>("__init__", "(self, sandbox: ?, lm_invoker: ?)", nullptr, kit::None,
                     {g["CodeInterpreterSandbox"], g["BaseLMInvoker"]});
    b.def<&execute>("execute", "(self, message: str, files: ? = None, **kwargs) -> ?",
                    "Answer `message`, running the model's code in the sandbox; never raises an Exception.", kit::None,
                    {files_t, g["LMOutput"]});
    b.def<&invoke_lm_and_parse_response>("_invoke_lm_and_parse_response",
                                         "(self, message, files, execution_outputs, **kwargs)");
    b.def<&prepare_uploaded_files>("_prepare_uploaded_files", "(self, files)");
    b.def<&build_system_message>("_build_system_message", "(self, uploaded_files=None)");
    b.def<&build_tool_call_message>("_build_tool_call_message", "(self, lm_output)");
    b.def<&invoke_tools>("_invoke_tools", "(self, tool_calls, tool_dict)");
    b.def<&build_tool_result_messages>("_build_tool_result_messages", "(self, tool_results)");
    b.def<&parse_output_files>("_parse_output_files_from_response", "(self, response_text)");
    b.def<&download_output_files>("_download_output_files", "(self, output_files_data)");
    b.def<&convert_tool_calls>("_convert_tool_calls_to_code_exec_results",
                               "(self, tool_calls, execution_outputs, downloaded_files)");
    // The class is built with the type of BaseCodeInterpreter as its metaclass.
    b.build(py::type::handle_of(g["BaseCodeInterpreter"]));
}
