import logging
from typing import Any, TypeAlias

from langchain_core.tools import BaseTool
from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorn_inference.schema import Attachment, CodeExecResult, LMOutput, Message, ToolCall
from vorn_tools.code_interpreter.code_interpreter.code_interpreter import BaseCodeInterpreter
from vorn_tools.code_interpreter.code_sandbox.code_interpreter_sandbox import CodeInterpreterSandbox
from vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import PydanticExecutorSandbox

# Every backend: the CodeInterpreterSandbox ones and the deprecated local executor.
_Sandbox: TypeAlias = CodeInterpreterSandbox | PydanticExecutorSandbox

logger: logging.Logger

class SandboxCodeInterpreter(BaseCodeInterpreter):
    sandbox: _Sandbox
    lm_invoker: BaseLMInvoker
    # Raises TypeError when lm_invoker is not a BaseLMInvoker.
    def __init__(self, sandbox: _Sandbox, lm_invoker: BaseLMInvoker) -> None: ...
    # Returns the model's final answer and one code-execution result per run; errors
    # never escape (they become the answer text). Keyword arguments go to every invoke.
    async def execute(  # type: ignore[override]
        self, message: str, files: list[Attachment] | None = None, **kwargs: Any
    ) -> LMOutput: ...
    # The steps of execute, in the order they run; subclasses may override each.
    async def _invoke_lm_and_parse_response(
        self, message: str, files: list[Attachment] | None, execution_outputs: list[str], **kwargs: Any
    ) -> tuple[LMOutput, list[str]]: ...
    def _prepare_uploaded_files(self, files: list[Attachment] | None) -> list[dict[str, str]]: ...
    def _build_system_message(self, uploaded_files: list[dict[str, Any]] | None = None) -> str: ...
    def _build_tool_call_message(self, lm_output: LMOutput) -> Message: ...
    async def _invoke_tools(
        self, tool_calls: list[ToolCall], tool_dict: dict[str, BaseTool]
    ) -> list[tuple[str, str]]: ...
    def _build_tool_result_messages(self, tool_results: list[tuple[str, str]]) -> list[Message]: ...
    def _parse_output_files_from_response(self, response_text: str) -> list[str]: ...
    async def _download_output_files(self, output_files_data: list[str]) -> list[Attachment]: ...
    def _convert_tool_calls_to_code_exec_results(
        self, tool_calls: list[ToolCall], execution_outputs: list[str], downloaded_files: list[Attachment]
    ) -> list[CodeExecResult]: ...
