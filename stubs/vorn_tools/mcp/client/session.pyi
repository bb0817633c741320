import logging
from collections.abc import Callable, Mapping
from contextlib import AbstractAsyncContextManager
from datetime import timedelta
from typing import Any, Final

from mcp import ClientSession
# Constants the module imports (not re-exported); named so stubtest knows they are not its own.
from vorn_tools.mcp.client.config import SSE_TRANSPORT, STDIO_TRANSPORT

DEFAULT_ENCODING: Final = "utf-8"
DEFAULT_ENCODING_ERROR_HANDLER: Final = "strict"
DEFAULT_HTTP_TIMEOUT: Final = 5
DEFAULT_SSE_READ_TIMEOUT: Final = 300
DEFAULT_STREAMABLE_HTTP_TIMEOUT: Final[timedelta]
DEFAULT_STREAMABLE_HTTP_SSE_READ_TIMEOUT: Final[timedelta]

logger: logging.Logger

# Entered, gives an uninitialised ClientSession to the server the configuration
# describes: "command" (or transport "stdio") opens a stdio session, else "url" with
# transport "sse" an SSE session, else "url" a streamable HTTP session; anything else
# raises ValueError. The shapes of vorn_tools.mcp.client.config list the keys.
def create_session(config: Mapping[str, Any]) -> AbstractAsyncContextManager[ClientSession]: ...

# The SDK's streamable HTTP transport with its HTTP client, as one context; entered,
# it gives the read stream, the write stream and a session-id getter.
def streamablehttp_client(
    url: str,
    headers: Mapping[str, str] | None = None,
    timeout: float | timedelta = 30,
    sse_read_timeout: float | timedelta = 300,
    terminate_on_close: bool = True,
    httpx_client_factory: Callable[..., Any] | None = None,
    auth: Any = None,
) -> AbstractAsyncContextManager[tuple[Any, Any, Callable[[], str | None]]]: ...
