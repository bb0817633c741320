import logging
from collections.abc import Callable
from typing import Any

from vorn_inference.schema import Attachment
from vorn_tools.code_interpreter.code_sandbox.code_interpreter_sandbox import CodeInterpreterSandbox
# Constants the module imports (not re-exported); named so stubtest knows they are not its own.
from vorn_tools.code_interpreter.code_sandbox.constants import (
    DEFAULT_DOWNLOAD_TIMEOUT,
    DEFAULT_INSTALL_TIMEOUT,
    DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS,
    DEFAULT_SANDBOX_TIMEOUT,
    DOWNLOAD_TIMEOUT_MESSAGE,
)
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult

logger: logging.Logger

class BedrockAgentCoreSandbox(CodeInterpreterSandbox):
    region: str
    # The AWS SDK's asynchronous session (aioboto3.Session); the SDK ships no type information.
    aioboto3_session: Any
    # Server-side lifetime in seconds of every session this object starts.
    session_timeout: int
    def __init__(
        self,
        region: str = "us-east-1",
        aws_access_key_id: str | None = None,
        aws_secret_access_key: str | None = None,
        language: str = ...,
        session_timeout: float | None = None,
        sandbox_timeout: float | None = None,
        aioboto3_session_kwargs: dict[str, Any] | None = None,
        additional_packages: list[str] | None = None,
    ) -> None: ...
    # The service returns output only when the run completes: on_stdout and on_stderr are
    # accepted for parity with the other backends and never called.
    async def execute_code(
        self,
        code: str,
        timeout: float | None = None,
        files: list[Attachment] | None = None,
        upload_dir: str | None = None,
        on_stdout: Callable[[str], object] | None = None,
        on_stderr: Callable[[str], object] | None = None,
        **kwargs: Any,
    ) -> ExecutionResult: ...
    async def execute_command(
        self, cmd: str, *, env: dict[str, str] | None = None, timeout: float | None = None
    ) -> ExecutionResult: ...
    # A no-op that logs a warning: the session lifetime is fixed by the constructor.
    async def set_timeout(self, seconds: int) -> None: ...
    @property
    def sandbox_id(self) -> str | None: ...
    async def download_file(self, file_path: str, *, timeout: float | None = 30) -> bytes | None: ...
    async def terminate(self, *, timeout: float = 10) -> None: ...
