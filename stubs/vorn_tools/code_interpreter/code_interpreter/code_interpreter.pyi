from abc import ABC, abstractmethod
from typing import Any
from warnings import deprecated

from vorn_inference.schema import Attachment
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult

# Defining a subclass warns (DeprecationWarning).
@deprecated("BaseCodeInterpreter will be merged into SandboxCodeInterpreter; subclass or use SandboxCodeInterpreter.")
class BaseCodeInterpreter(ABC):
    def __init_subclass__(cls, **kwargs: Any) -> None: ...
    # Declared as the pair of the answer text and the execution results; the one
    # implementation, SandboxCodeInterpreter, returns the host library's LMOutput.
    @abstractmethod
    async def execute(
        self, message: str, files: list[Attachment] | None = None, **kwargs: Any
    ) -> tuple[str, list[ExecutionResult]]: ...
    # A file item maps "filename" to the file's name; every other key is shown as metadata.
    def _build_system_message(self, uploaded_files: list[dict[str, Any]] | None = None) -> str: ...
    def _format_single_file(self, file_item: dict[str, Any]) -> str: ...
    def _format_files_section(self, file_info: list[str]) -> str: ...
