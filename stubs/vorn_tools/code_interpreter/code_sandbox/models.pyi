from enum import Enum
from typing import Self

from pydantic import BaseModel

class ExecutionStatus(Enum):
    SUCCESS = "success"
    ERROR = "error"
    TIMEOUT = "timeout"
    UNKNOWN = "unknown"

class FailureDetail(BaseModel):
    exception_type: str
    retry_safe: bool

class ExecutionResult(BaseModel):
    status: ExecutionStatus
    code: str = ""
    stdout: str = ""
    stderr: str = ""
    text: str = ""
    error: str = ""
    exit_code: int = 0
    duration_ms: int | None = None
    failure: FailureDetail | None = None
    @classmethod
    def create(
        cls,
        status: ExecutionStatus,
        code: str,
        stdout: str = "",
        stderr: str = "",
        error: str | BaseException = "",
        duration_ms: int | None = None,
        failure: FailureDetail | None = None,
    ) -> Self: ...
