// vorn_tools.code_interpreter.code_sandbox.constants: sandbox defaults, the
// language enumeration, and the per-backend configuration and message tables.
#include "runtime/kit.hpp"

namespace py = pybind11;
namespace kit = vt::kit;

namespace {

// Static helper returning {"poolRef": pool_ref}. It builds a new dict on each call, so a caller
// may change it freely.
py::object pool_extension(py::dict, py::object pool_ref) {
    py::dict d;
    d["poolRef"] = pool_ref;
    return d;
}

// Turns C string literals into a Python list of str, used for the entrypoint argument lists below.
py::list strings(std::initializer_list<const char*> items) {
    py::list l;
    for (const char* s : items) l.append(py::str(s));
    return l;
}

}  // namespace

VT_MODULE("vorn_tools.code_interpreter.code_sandbox.constants", false) {
    g["__doc__"] = "Defaults, language enumeration and configuration and message tables of the sandboxes.";
    py::module_ builtins = py::module_::import("builtins");
    py::module_ math = py::module_::import("math");

    // In-sandbox destination for attachments when the caller gives none.
    // CodeInterpreterSandbox._DEFAULT_UPLOAD_DIR is bound to it.
    g["DEFAULT_UPLOAD_DIR"] = py::str("/files");
    // The install timeout replaces this one when _install_additional_packages runs its install
    // code, so installs get 300 where an ordinary run gets 30.
    g["DEFAULT_EXECUTION_TIMEOUT"] = py::int_(30);
    g["DEFAULT_INSTALL_TIMEOUT"] = py::int_(300);
    g["DEFAULT_SANDBOX_TIMEOUT"] = py::int_(600);
    g["DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"] = py::int_(10);
    g["DEFAULT_DOWNLOAD_TIMEOUT"] = py::int_(30);
    // Placeholders in order: the file path, then the effective timeout, as download_file fills
    // them.
    g["DOWNLOAD_TIMEOUT_MESSAGE"] = py::str("Download of {} exceeded timeout of {} seconds");
    // Deployment setting: the image sandboxes and templates start from.
    g["DEFAULT_SANDBOX_IMAGE"] = py::str("opensandbox/code-interpreter:v1.0.2");
    // Cores may be fractional; here a fifth of a core.
    g["DEFAULT_SANDBOX_CPU_CORES"] = py::float_(0.2);
    g["DEFAULT_SANDBOX_MEMORY_MB"] = py::int_(1024);
    {
        py::object cores = g["DEFAULT_SANDBOX_CPU_CORES"];
        // round() with no digits returns an int, so 0.2 × 1000 gives 200 and the text reads
        // "200m", not "200.0m". Memory gives "1024Mi".
        py::object millicores = builtins.attr("round")(cores * py::float_(1000.0));
        py::dict requests;
        requests["cpu"] = kit::format(py::str("{}m"), millicores);
        requests["memory"] = kit::format(py::str("{}Mi"), g["DEFAULT_SANDBOX_MEMORY_MB"]);
        g["DEFAULT_SANDBOX_RESOURCE_REQUESTS"] = requests;
        // Whole-CPU count: ceil rounds a fraction up, and max keeps it at least 1. For example,
        // 0.2 gives 1 and 1.5 gives 2.
        g["DEFAULT_SANDBOX_CPU_COUNT"] = builtins.attr("max")(py::int_(1), math.attr("ceil")(cores));
    }

    // A StrEnum with one member, so Language.PYTHON compares equal to the plain string "python".
    kit::make_enum(g, "Language", "StrEnum", {{"PYTHON", py::str("python")}},
                   "Programming languages supported by code sandbox.");

    // Placeholder order is fixed by the callers. NON_PYTHON_SKIPPED takes the language, the
    // optional dropped sentence, then the language again. PACKAGES_DROPPED ends in a space so it
    // runs straight into the sentence after it. INSTALL_FAILED takes the packages, then the detail
    // text.
    kit::make_namespace(
        g, "PackageInstallErrorMessage",
        "Error messages used when installing `additional_packages` into a running sandbox.",
        {
            {"UNSUPPORTED_LANGUAGE",
             py::str("`additional_packages` cannot install packages for language '{}': automatic installs cover "
                     "Python (pip) only. The sandbox still executes '{}' normally \u2014 install packages yourself "
                     "via `execute_command(...)`.")},
            {"INSTALL_FAILED", py::str("Failed to install additional packages {}: {}")},
            {"NON_PYTHON_SKIPPED",
             py::str("Skipping automatic Python setup for language '{}': `additional_packages` installs cover "
                     "Python (pip) only. {}The sandbox still executes '{}' normally \u2014 install packages "
                     "yourself via `execute_command(...)`.")},
            {"PACKAGES_DROPPED", py::str("{} was NOT installed. ")},
            {"PIP_UNAVAILABLE",
             py::str("pip is not available in the sandbox interpreter '{}'. Automatic installs of "
                     "`additional_packages` require pip \u2014 use a sandbox image that ships pip, or install "
                     "packages yourself via `execute_command(...)`.")},
        });

    // UPLOAD_FAILED takes the file count, the backend label and the error text, in that order.
    // PARTIAL_WRITE takes the confirmed count, then the sent count. WRITE_FILES_NOT_IMPLEMENTED
    // takes the class name.
    kit::make_namespace(g, "UploadErrorMessage",
                        "Error messages used when uploading attachments before code execution.",
                        {
                            {"UPLOAD_FAILED", py::str("Failed to upload {} file(s) to sandbox backend '{}': {}")},
                            {"WRITE_FILES_NOT_IMPLEMENTED", py::str("{} does not implement _write_files")},
                            {"PARTIAL_WRITE", py::str("Provider confirmed only {} of {} file(s) were written")},
                        });

    // Alias of the shared default template.
    kit::make_namespace(g, "E2BConfig", "Configuration defaults for E2B.",
                        {{"DEFAULT_TEMPLATE_ALIAS", py::str("qxsandbox-base")}});

    kit::make_namespace(g, "BedrockClientConfig", "Configuration for Bedrock client.",
                        {
                            {"AWS_SERVICE_NAME", py::str("bedrock-agentcore")},
                            {"CODE_INTERPRETER_ID", py::str("aws.codeinterpreter.v1")},
                            {"DEFAULT_REGION", py::str("us-east-1")},
                            {"SESSION_NAME_PREFIX", py::str("bedrock-sandbox-")},
                        });

    kit::make_namespace(g, "BedrockAgentCoreSandboxOperation", "Operations supported by Bedrock AgentCore sandbox.",
                        {
                            {"EXECUTE_CODE", py::str("executeCode")},
                            {"WRITE_FILES", py::str("writeFiles")},
                            {"READ_FILES", py::str("readFiles")},
                        });

    // Maps constant names to the exact keys of the wire format, which are camelCase where they
    // have two words (SESSION_ID → "sessionId", IS_ERROR → "isError").
    kit::make_namespace(g, "BedrockAgentCoreSandboxField", "Fields used by Bedrock AgentCore sandbox.",
                        {
                            {"STREAM", py::str("stream")},
                            {"RESULT", py::str("result")},
                            {"SESSION_ID", py::str("sessionId")},
                            {"IS_ERROR", py::str("isError")},
                            {"CONTENT", py::str("content")},
                            {"TYPE", py::str("type")},
                            {"TEXT", py::str("text")},
                            {"DATA", py::str("data")},
                            {"BLOB", py::str("blob")},
                            {"RESOURCE", py::str("resource")},
                            {"PATHS", py::str("paths")},
                            {"PATH", py::str("path")},
                            {"LANGUAGE", py::str("language")},
                            {"CODE", py::str("code")},
                            {"STRUCTURED_CONTENT", py::str("structuredContent")},
                            {"STDOUT", py::str("stdout")},
                            {"STDERR", py::str("stderr")},
                        });

    // A StrEnum, so each member compares equal to its plain string value, for example TEXT ==
    // "text".
    kit::make_enum(g, "BedrockAgentCoreSandboxContentType", "StrEnum",
                   {
                       {"TEXT", py::str("text")},
                       {"IMAGE", py::str("image")},
                       {"RESOURCE", py::str("resource")},
                       {"BLOB", py::str("blob")},
                   },
                   "Content types used by Bedrock AgentCore sandbox.");

    {
        // This is a real class rather than a namespace because it carries a static method
        // alongside its constants. DEFAULT_IMAGE reuses DEFAULT_SANDBOX_IMAGE, so the two cannot
        // drift apart.
        kit::ClassBuilder b(g, "OpenSandboxConfig", py::tuple(), "Configuration defaults for OpenSandbox.");
        b.attr("DEFAULT_IMAGE", g["DEFAULT_SANDBOX_IMAGE"]);
        b.attr("DEFAULT_DOMAIN", py::str("localhost:8080"));
        b.attr("DEFAULT_PROTOCOL", py::str("http"));
        b.attr("DEFAULT_READY_TIMEOUT", py::int_(60));
        // This upload directory is separate from DEFAULT_UPLOAD_DIR and belongs to this
        // configuration only.
        b.attr("UPLOAD_DIR", py::str("/tmp/files"));
        // An argument list: the program, then its script path.
        b.attr("DEFAULT_CI_ENTRYPOINT", strings({"bash", "/opt/opensandbox/code-interpreter.sh"}));
        b.def<&pool_extension>("pool_extension", "(pool_ref)",
                               "Extension entry that takes the sandbox from the pool `pool_ref`.",
                               kit::StaticMethod);
        b.build();
    }

    // Of these, START_FAILED, TERMINATE_FAILED and EXECUTION_TIMEOUT each take one placeholder,
    // and EXECD_NOT_REACHABLE takes the image name.
    kit::make_namespace(
        g, "OpenSandboxErrorMessage", "Error messages used by OpenSandbox.",
        {
            {"SANDBOX_NOT_INITIALIZED", py::str("Sandbox is not initialized")},
            {"SANDBOX_START_FAILED", py::str("Failed to start OpenSandbox: {}")},
            {"SANDBOX_TERMINATE_FAILED", py::str("Failed to terminate OpenSandbox: {}")},
            {"EXECUTION_TIMEOUT", py::str("Execution exceeded timeout of {} seconds")},
            {"EXECD_NOT_REACHABLE",
             py::str("Image '{}' does not appear to have the OpenSandbox execd daemon, or ships one too old to "
                     "serve the filesystem API. Use an image that includes an up-to-date opensandbox runtime "
                     "(e.g. opensandbox/code-interpreter:v1.0.2).")},
            {"EXECUTION_INCOMPLETE",
             py::str("The execution ended before the sandbox reported its completion, so whether the code ran "
                     "to its end is unknown")},
        });

    // NOOP_ENTRYPOINT runs tail -f /dev/null, which never exits, so the container stays up without
    // running any real process.
    kit::make_namespace(g, "OpenSandboxLiteConfig", "Configuration defaults for OpenSandboxLite.",
                        {
                            {"NOOP_ENTRYPOINT", strings({"tail", "-f", "/dev/null"})},
                            {"RUNTIME_PREFIX", py::str("/tmp/.qx_lite")},
                            {"INTERRUPT_GRACE_SECONDS", py::int_(5)},
                            {"STREAM_GRACE_SECONDS", py::int_(5)},
                        });

    // STATE_LOST_AFTER_TIMEOUT starts with a space, so it can be appended to another message.
    // RELAY_FAILED takes the exit code, then the text.
    kit::make_namespace(
        g, "OpenSandboxLiteErrorMessage", "Error messages used by OpenSandboxLite.",
        {
            {"UNSUPPORTED_LANGUAGE", py::str("OpenSandboxLite only supports Python, got: {}")},
            {"SESSION_BUSY", py::str("RUNTIME_ERROR: error running codes session is busy")},
            {"INTERPRETER_DIED",
             py::str("The Python interpreter exited while running this code. It was restarted, so variables and "
                     "imports from earlier calls are gone.")},
            {"INTERPRETER_START_FAILED", py::str("The Python interpreter failed to start: {}")},
            {"INTERPRETER_FAILED", py::str("The Python interpreter failed while running this code: {}")},
            {"RELAY_FAILED", py::str("OpenSandboxLite could not run the code (exit code {}): {}")},
            {"STATE_LOST_AFTER_TIMEOUT",
             py::str(" The code did not stop when interrupted, so the interpreter was restarted; variables and "
                     "imports from earlier calls are gone.")},
        });

    // Only UNSUPPORTED_LANGUAGE, SESSION_START_FAILED, SESSION_STOP_FAILED and EXECUTION_TIMEOUT
    // take a placeholder.
    kit::make_namespace(g, "BedrockAgentCoreSandboxErrorMessage", "Error messages used by Bedrock AgentCore sandbox.",
                        {
                            {"EXECUTION_FAILED", py::str("Execution failed")},
                            {"UNSUPPORTED_LANGUAGE", py::str("Bedrock AgentCore only supports Python, got: {}")},
                            {"SESSION_START_FAILED", py::str("Failed to start Bedrock session: {}")},
                            {"SESSION_NOT_STARTED", py::str("Sandbox is not started")},
                            {"SESSION_STOP_FAILED", py::str("Error stopping session: {}")},
                            {"EXECUTION_TIMEOUT", py::str("Execution exceeded timeout of {} seconds")},
                        });
}
