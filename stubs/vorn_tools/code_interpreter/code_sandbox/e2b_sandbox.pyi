import logging
from collections.abc import Callable
from datetime import timedelta
from typing import Any, Self
from warnings import deprecated

from e2b import AsyncSandbox
from e2b.sandbox_async.commands.command import Commands
from e2b.sandbox_async.filesystem.filesystem import Filesystem
from vorn_inference.schema import Attachment
from vorn_tools.code_interpreter.code_sandbox.code_interpreter_sandbox import CodeInterpreterSandbox
# Constants the module imports (not re-exported); named so stubtest knows they are not its own.
from vorn_tools.code_interpreter.code_sandbox.constants import (
    DEFAULT_DOWNLOAD_TIMEOUT,
    DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS,
    DEFAULT_UPLOAD_DIR,
    DOWNLOAD_TIMEOUT_MESSAGE,
)
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult

logger: logging.Logger

class E2BSandbox(CodeInterpreterSandbox):
    # The provider's sandbox (at run time the code-interpreter SDK's subclass of
    # e2b.AsyncSandbox) and its file and command interfaces: all None before
    # create and after a successful terminate.
    sandbox: AsyncSandbox | None
    files: Filesystem | None
    commands: Commands | None
    def __init__(self, language: str = ..., additional_packages: list[str] | None = None) -> None: ...
    @classmethod
    def _is_transient_create_error(cls, exc: BaseException) -> bool: ...
    @classmethod
    async def create(
        cls,
        api_key: str,
        domain: str | None = None,
        template: str | None = None,
        language: str = ...,
        additional_packages: list[str] | None = None,
        sandbox_timeout: float | timedelta | None = None,
        create_retries: int = 3,
        create_backoff: float = 2.0,
        ensure_default_template: bool = False,
        **kwargs: Any,
    ) -> Self: ...
    # ``env`` stands where the base operation has ``on_stdout``: pass the
    # arguments after ``code`` by keyword.
    async def execute_code(  # type: ignore[override]
        self,
        code: str,
        timeout: float | None = None,
        files: list[Attachment] | None = None,
        upload_dir: str | None = None,
        env: dict[str, str] | None = None,
        on_stdout: Callable[[str], object] | None = None,
        on_stderr: Callable[[str], object] | None = None,
        **kwargs: Any,
    ) -> ExecutionResult: ...
    async def execute_command(
        self, cmd: str, *, env: dict[str, str] | None = None, timeout: float | None = None
    ) -> ExecutionResult: ...
    async def set_timeout(self, seconds: int) -> None: ...
    @property
    def sandbox_id(self) -> str | None: ...
    @staticmethod
    @deprecated("A no-op scheduled for removal: there is no transport state to reset.")
    def reset_transport_singleton() -> None: ...
    @deprecated("A no-op scheduled for removal: there is no transport state to reset.")
    def reset_transport(self) -> None: ...
    async def terminate(self, *, timeout: float = 10) -> None: ...
    async def download_file(self, file_path: str, *, timeout: float | None = 30) -> bytes | None: ...
