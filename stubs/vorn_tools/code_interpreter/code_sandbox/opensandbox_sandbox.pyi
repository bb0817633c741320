import logging
from collections.abc import Callable
from datetime import timedelta
from typing import Any, Self

from vorn_inference.schema import Attachment
from vorn_tools.code_interpreter.code_sandbox.code_interpreter_sandbox import CodeInterpreterSandbox
# Constants the module imports (not re-exported); named so stubtest knows they are not its own.
from vorn_tools.code_interpreter.code_sandbox.constants import (
    DEFAULT_DOWNLOAD_TIMEOUT,
    DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS,
    DEFAULT_SANDBOX_RESOURCE_REQUESTS,
    DOWNLOAD_TIMEOUT_MESSAGE,
)
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult

logger: logging.Logger

class OpenSandbox(CodeInterpreterSandbox):
    def __init__(self, language: str = ..., additional_packages: list[str] | None = None) -> None: ...
    @classmethod
    def _is_transient_create_error(cls, exc: BaseException) -> bool: ...
    # Further keyword arguments go to the SDK's sandbox creation (``env`` is merged
    # into the start-up environment, ``timeout`` is the older name of sandbox_timeout).
    @classmethod
    async def create(
        cls,
        api_key: str | None = None,
        domain: str = "localhost:8080",
        protocol: str = "http",
        image: str = "opensandbox/code-interpreter:v1.0.2",
        use_server_proxy: bool = True,
        ready_timeout: int = 60,
        language: str = ...,
        snapshot_id: str | None = None,
        snapshot_name: str | None = None,
        entrypoint: list[str] | None = None,
        additional_packages: list[str] | None = None,
        sandbox_timeout: float | timedelta | None = None,
        create_retries: int = 3,
        create_backoff: float = 2.0,
        **kwargs: Any,
    ) -> Self: ...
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
    # A no-op: the server-side lifetime is fixed at creation.
    async def set_timeout(self, seconds: int) -> None: ...
    @property
    def sandbox_id(self) -> str | None: ...
    async def terminate(self, *, timeout: float = 10) -> None: ...
    async def download_file(self, file_path: str, *, timeout: float | None = 30) -> bytes | None: ...
