from langchain_core.tools import BaseTool
from vorn_inference.schema import Attachment
from vorn_tools.code_interpreter.code_sandbox.code_interpreter_sandbox import CodeInterpreterSandbox
from vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import PydanticExecutorSandbox

# The LangChain tool "execute_code_tool" (arguments: code, timeout=30) bound to the
# sandbox; each completed run appends its text to execution_outputs.
def create_execute_code_tool(
    sandbox: CodeInterpreterSandbox | PydanticExecutorSandbox,
    execution_outputs: list[str],
    files: list[Attachment] | None = None,
) -> BaseTool: ...

# The module's names, including those made on first read.
def __dir__() -> list[str]: ...
