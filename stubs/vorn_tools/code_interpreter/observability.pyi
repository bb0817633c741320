import types
from collections.abc import Callable
from typing import Any, Final, TypeVar

_F = TypeVar("_F", bound=Callable[..., Any])

# The OpenTelemetry ``trace`` module, or None when the tracing API is not installed.
trace: types.ModuleType | None

class SpanName:
    TEMPLATE_BUILD: Final = "qx_sandbox.template.build"
    CREATE: Final = "qx_sandbox.sandbox.create"
    EXECUTE_CODE: Final = "qx_sandbox.execute_code"
    EXECUTE_COMMAND: Final = "qx_sandbox.execute_command"
    UPLOAD: Final = "qx_sandbox.file.upload"
    DOWNLOAD: Final = "qx_sandbox.file.download"
    TERMINATE: Final = "qx_sandbox.sandbox.terminate"

class SpanAttr:
    BACKEND: Final = "qx_sandbox.backend"
    SANDBOX_ID: Final = "qx_sandbox.sandbox_id"
    TEMPLATE_ID: Final = "qx_sandbox.template_id"
    FILE_PATH: Final = "qx_sandbox.file_path"
    FILE_COUNT: Final = "qx_sandbox.file_count"
    TOTAL_BYTES: Final = "qx_sandbox.total_bytes"
    STATUS: Final = "qx_sandbox.status"

# The wrapper presents the wrapped function (functools.wraps) and is a coroutine
# function exactly when the wrapped one is.
def traced(name: str, **static_attrs: Any) -> Callable[[_F], _F]: ...
def set_current_span_attributes(**attrs: Any) -> None: ...
