import logging
import subprocess
from typing import Any
from warnings import deprecated

from pydantic import BaseModel
from vorn_inference.schema import Attachment
from vorn_tools.code_interpreter.code_sandbox.base_sandbox import BaseSandbox
# Constants the module imports (not re-exported); named so stubtest knows they are not its own.
from vorn_tools.code_interpreter.code_sandbox.constants import DEFAULT_DOWNLOAD_TIMEOUT, DEFAULT_UPLOAD_DIR
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult

logger: logging.Logger

class MCPRequest(BaseModel):
    jsonrpc: str = "2.0"
    id: int
    method: str
    params: dict[str, Any]

class MCPResponse(BaseModel):
    jsonrpc: str
    id: int
    result: dict[str, Any] | None = None
    error: dict[str, Any] | None = None

class CodeExecutionRequest(BaseModel):
    code: str
    language: str = "python"
    timeout: float = 30
    max_output_length: int = 10000

@deprecated(
    "Its upstream run-python engine is archived; use E2BSandbox, OpenSandbox or BedrockAgentCoreSandbox instead."
)
class PydanticExecutorSandbox(BaseSandbox):
    language: str
    initialized: bool
    mcp_process: subprocess.Popen[str] | None
    request_id: int
    mcp_server_path: str
    mcp_args: list[str]
    # Starts the local run-python server and completes the handshake; further keyword
    # arguments go to subprocess.Popen. sandbox_timeout has no effect.
    def __init__(
        self,
        mcp_server_path: str | None = None,
        language: str = ...,
        sandbox_timeout: int | None = None,
        **kwargs: Any,
    ) -> None: ...
    async def execute_code(
        self,
        code: str,
        timeout: int | None = None,
        files: list[Attachment] | None = None,
        upload_dir: str | None = None,
        **kwargs: Any,
    ) -> ExecutionResult: ...
    async def terminate(self, *, timeout: float = 5) -> None: ...
    # Always None: the local runner offers no file download.
    async def download_file(self, file_path: str, *, timeout: float = 30) -> bytes | None: ...
