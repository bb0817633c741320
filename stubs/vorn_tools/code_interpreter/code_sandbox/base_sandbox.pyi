import logging
from abc import ABC, abstractmethod
from collections.abc import Awaitable
from typing import Any

# Constants the module imports (not re-exported); named so stubtest knows they are not its own.
from vorn_tools.code_interpreter.code_sandbox.constants import (
    DEFAULT_DOWNLOAD_TIMEOUT,
    DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS,
)

logger: logging.Logger

class BaseSandbox(ABC):
    def __init__(self, **kwargs: Any) -> None: ...
    @classmethod
    def _is_transient_create_error(cls, exc: BaseException) -> bool: ...
    @staticmethod
    async def _shielded_rollback(teardown: Awaitable[object], *, timeout: float = 10) -> None: ...
    @abstractmethod
    async def terminate(self, *, timeout: float = 10) -> None: ...
    @abstractmethod
    async def download_file(self, file_path: str, *, timeout: float = 30) -> bytes | None: ...
