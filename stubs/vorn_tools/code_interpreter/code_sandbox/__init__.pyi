from vorn_tools.code_interpreter.code_sandbox.base_sandbox import BaseSandbox as BaseSandbox
from vorn_tools.code_interpreter.code_sandbox.code_interpreter_sandbox import (
    CodeInterpreterSandbox as CodeInterpreterSandbox,
)
from vorn_tools.code_interpreter.code_sandbox.models import (
    ExecutionResult as ExecutionResult,
    ExecutionStatus as ExecutionStatus,
    FailureDetail as FailureDetail,
)
from vorn_tools.code_interpreter.errors import (
    CodeInterpreterError as CodeInterpreterError,
    SandboxExecutionError as SandboxExecutionError,
    SandboxNotInitializedError as SandboxNotInitializedError,
    SandboxStartError as SandboxStartError,
    SandboxTerminateError as SandboxTerminateError,
    Stage as Stage,
    TemplateBuildError as TemplateBuildError,
)

__all__ = [
    "BaseSandbox",
    "CodeInterpreterSandbox",
    "ExecutionResult",
    "ExecutionStatus",
    "FailureDetail",
    "CodeInterpreterError",
    "SandboxExecutionError",
    "SandboxNotInitializedError",
    "SandboxStartError",
    "SandboxTerminateError",
    "Stage",
    "TemplateBuildError",
]
