from enum import StrEnum
from typing import Final

DEFAULT_UPLOAD_DIR: Final = "/files"
DEFAULT_EXECUTION_TIMEOUT: Final = 30
DEFAULT_INSTALL_TIMEOUT: Final = 300
DEFAULT_SANDBOX_TIMEOUT: Final = 600
DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS: Final = 10
DEFAULT_DOWNLOAD_TIMEOUT: Final = 30
DOWNLOAD_TIMEOUT_MESSAGE: Final = "Download of {} exceeded timeout of {} seconds"
DEFAULT_SANDBOX_IMAGE: Final = "opensandbox/code-interpreter:v1.0.2"
DEFAULT_SANDBOX_CPU_CORES: Final = 0.2
DEFAULT_SANDBOX_MEMORY_MB: Final = 1024
DEFAULT_SANDBOX_RESOURCE_REQUESTS: Final[dict[str, str]]
DEFAULT_SANDBOX_CPU_COUNT: Final = 1

class Language(StrEnum):
    PYTHON = "python"

class PackageInstallErrorMessage:
    UNSUPPORTED_LANGUAGE: Final = "`additional_packages` cannot install packages for language '{}': automatic installs cover Python (pip) only. The sandbox still executes '{}' normally — install packages yourself via `execute_command(...)`."
    INSTALL_FAILED: Final = "Failed to install additional packages {}: {}"
    NON_PYTHON_SKIPPED: Final = "Skipping automatic Python setup for language '{}': `additional_packages` installs cover Python (pip) only. {}The sandbox still executes '{}' normally — install packages yourself via `execute_command(...)`."
    PACKAGES_DROPPED: Final = "{} was NOT installed. "
    PIP_UNAVAILABLE: Final = "pip is not available in the sandbox interpreter '{}'. Automatic installs of `additional_packages` require pip — use a sandbox image that ships pip, or install packages yourself via `execute_command(...)`."

class UploadErrorMessage:
    UPLOAD_FAILED: Final = "Failed to upload {} file(s) to sandbox backend '{}': {}"
    WRITE_FILES_NOT_IMPLEMENTED: Final = "{} does not implement _write_files"
    PARTIAL_WRITE: Final = "Provider confirmed only {} of {} file(s) were written"

class E2BConfig:
    DEFAULT_TEMPLATE_ALIAS: Final = "qxsandbox-base"

class BedrockClientConfig:
    AWS_SERVICE_NAME: Final = "bedrock-agentcore"
    CODE_INTERPRETER_ID: Final = "aws.codeinterpreter.v1"
    DEFAULT_REGION: Final = "us-east-1"
    SESSION_NAME_PREFIX: Final = "bedrock-sandbox-"

class BedrockAgentCoreSandboxOperation:
    EXECUTE_CODE: Final = "executeCode"
    WRITE_FILES: Final = "writeFiles"
    READ_FILES: Final = "readFiles"

class BedrockAgentCoreSandboxField:
    STREAM: Final = "stream"
    RESULT: Final = "result"
    SESSION_ID: Final = "sessionId"
    IS_ERROR: Final = "isError"
    CONTENT: Final = "content"
    TYPE: Final = "type"
    TEXT: Final = "text"
    DATA: Final = "data"
    BLOB: Final = "blob"
    RESOURCE: Final = "resource"
    PATHS: Final = "paths"
    PATH: Final = "path"
    LANGUAGE: Final = "language"
    CODE: Final = "code"
    STRUCTURED_CONTENT: Final = "structuredContent"
    STDOUT: Final = "stdout"
    STDERR: Final = "stderr"

class BedrockAgentCoreSandboxContentType(StrEnum):
    TEXT = "text"
    IMAGE = "image"
    RESOURCE = "resource"
    BLOB = "blob"

class OpenSandboxConfig:
    DEFAULT_IMAGE: Final = "opensandbox/code-interpreter:v1.0.2"
    DEFAULT_DOMAIN: Final = "localhost:8080"
    DEFAULT_PROTOCOL: Final = "http"
    DEFAULT_READY_TIMEOUT: Final = 60
    UPLOAD_DIR: Final = "/tmp/files"
    DEFAULT_CI_ENTRYPOINT: Final[list[str]]
    @staticmethod
    def pool_extension(pool_ref: str) -> dict[str, str]: ...

class OpenSandboxErrorMessage:
    SANDBOX_NOT_INITIALIZED: Final = "Sandbox is not initialized"
    SANDBOX_START_FAILED: Final = "Failed to start OpenSandbox: {}"
    SANDBOX_TERMINATE_FAILED: Final = "Failed to terminate OpenSandbox: {}"
    EXECUTION_TIMEOUT: Final = "Execution exceeded timeout of {} seconds"
    EXECD_NOT_REACHABLE: Final = "Image '{}' does not appear to have the OpenSandbox execd daemon, or ships one too old to serve the filesystem API. Use an image that includes an up-to-date opensandbox runtime (e.g. opensandbox/code-interpreter:v1.0.2)."
    EXECUTION_INCOMPLETE: Final = "The execution ended before the sandbox reported its completion, so whether the code ran to its end is unknown"

class OpenSandboxLiteConfig:
    NOOP_ENTRYPOINT: Final[list[str]]
    RUNTIME_PREFIX: Final = "/tmp/.qx_lite"
    INTERRUPT_GRACE_SECONDS: Final = 5
    STREAM_GRACE_SECONDS: Final = 5

class OpenSandboxLiteErrorMessage:
    UNSUPPORTED_LANGUAGE: Final = "OpenSandboxLite only supports Python, got: {}"
    SESSION_BUSY: Final = "RUNTIME_ERROR: error running codes session is busy"
    INTERPRETER_DIED: Final = "The Python interpreter exited while running this code. It was restarted, so variables and imports from earlier calls are gone."
    INTERPRETER_START_FAILED: Final = "The Python interpreter failed to start: {}"
    INTERPRETER_FAILED: Final = "The Python interpreter failed while running this code: {}"
    RELAY_FAILED: Final = "OpenSandboxLite could not run the code (exit code {}): {}"
    STATE_LOST_AFTER_TIMEOUT: Final = " The code did not stop when interrupted, so the interpreter was restarted; variables and imports from earlier calls are gone."

class BedrockAgentCoreSandboxErrorMessage:
    EXECUTION_FAILED: Final = "Execution failed"
    UNSUPPORTED_LANGUAGE: Final = "Bedrock AgentCore only supports Python, got: {}"
    SESSION_START_FAILED: Final = "Failed to start Bedrock session: {}"
    SESSION_NOT_STARTED: Final = "Sandbox is not started"
    SESSION_STOP_FAILED: Final = "Error stopping session: {}"
    EXECUTION_TIMEOUT: Final = "Execution exceeded timeout of {} seconds"
