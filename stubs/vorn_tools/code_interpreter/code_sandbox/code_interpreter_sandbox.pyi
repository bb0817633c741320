import logging
from abc import abstractmethod
from collections.abc import Callable
from typing import Any, ClassVar

from vorn_inference.schema import Attachment
from vorn_tools.code_interpreter.code_sandbox.base_sandbox import BaseSandbox
# Constants the module imports (not re-exported); named so stubtest knows they are not its own.
from vorn_tools.code_interpreter.code_sandbox.constants import DEFAULT_INSTALL_TIMEOUT, DEFAULT_UPLOAD_DIR
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult

logger: logging.Logger

class CodeInterpreterSandbox(BaseSandbox):
    # Backend label of spans and upload errors; empty means the class name.
    _BACKEND: ClassVar[str]
    # Directory attachments go to when no upload_dir is given; None writes bare file names.
    _DEFAULT_UPLOAD_DIR: ClassVar[str | None]
    language: str
    additional_packages: list[str]
    def __init__(
        self, language: str = ..., additional_packages: list[str] | None = None, **kwargs: Any
    ) -> None: ...
    async def _setup_python_channels(self) -> None: ...
    async def _install_additional_packages(self) -> None: ...
    async def _upload_files(self, files: list[Attachment], upload_dir: str | None = None) -> None: ...
    async def _write_files(self, entries: list[tuple[str, bytes]]) -> None: ...
    @abstractmethod
    async def execute_code(
        self,
        code: str,
        timeout: int | None = None,
        files: list[Attachment] | None = None,
        upload_dir: str | None = None,
        on_stdout: Callable[[str], object] | None = None,
        on_stderr: Callable[[str], object] | None = None,
        **kwargs: Any,
    ) -> ExecutionResult: ...
    @abstractmethod
    async def execute_command(
        self, cmd: str, *, env: dict[str, str] | None = None, timeout: float | None = None
    ) -> ExecutionResult: ...
    @abstractmethod
    async def set_timeout(self, seconds: int) -> None: ...
    @property
    @abstractmethod
    def sandbox_id(self) -> str | None: ...
