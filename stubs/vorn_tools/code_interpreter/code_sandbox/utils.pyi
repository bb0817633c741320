import logging
from collections.abc import Awaitable, Callable, MutableMapping
from datetime import timedelta
from typing import Any, TypeVar

# Constants the module imports (not re-exported); named so stubtest knows they are not its own.
from vorn_tools.code_interpreter.code_sandbox.constants import (
    DEFAULT_EXECUTION_TIMEOUT,
    DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS,
    DEFAULT_SANDBOX_TIMEOUT,
)

_T = TypeVar("_T")

logger: logging.Logger

class BoundedOutputSink:
    def __init__(self) -> None: ...
    def append(self, line: str) -> None: ...
    def render(self) -> str: ...

# None gives ``default``; 0 or less gives None (no limit); anything else is returned unchanged.
def resolve_timeout(timeout: float | None, default: float = 30) -> float | None: ...
def resolve_sandbox_timeout(
    sandbox_timeout: float | timedelta | None = None,
    *,
    legacy_timeout: float | timedelta | None = None,
    kwargs: MutableMapping[str, Any] | None = None,
    legacy_key: str = "timeout",
    default: int = 600,
) -> int: ...
def calculate_duration_ms(start_time: float) -> int: ...
def build_upload_path(filename: str, upload_dir: str | None, default_dir: str | None) -> str: ...
def supports_automatic_install(language: str) -> bool: ...
def get_install_code(language: str, packages: list[str]) -> str: ...
async def create_with_retry(
    create: Callable[[], Awaitable[_T]],
    *,
    is_transient: Callable[[BaseException], object],
    attempts: int = 3,
    backoff: float = 2.0,
    total_timeout: float | None = None,
) -> _T: ...
async def kill_with_retry(
    kill: Callable[[], Awaitable[object]], *, attempts: int = 3, backoff: float = 0.5, total_timeout: float = 10
) -> None: ...
async def terminate_with_retry(
    kill: Callable[[], Awaitable[object]], *, timeout: float, error_message: str
) -> None: ...
