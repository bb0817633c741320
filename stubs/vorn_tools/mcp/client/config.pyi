from typing import Any, Final, Literal, TypeAlias, TypedDict

STDIO_TRANSPORT: Final = "stdio"
SSE_TRANSPORT: Final = "sse"
STREAMABLE_HTTP_TRANSPORT: Final = "streamable_http"

EncodingErrorHandler: TypeAlias = Literal["strict", "ignore", "replace"]

# The declared shapes of a server configuration. Nothing checks a configuration
# against them: the session factory reads a plain mapping by its keys (see
# create_session), so the operations that take a configuration accept any
# mapping with text keys.
class MCPConfiguration(TypedDict):
    transport: Literal["stdio", "sse", "streamable_http"]
    session_kwargs: dict[str, Any] | None

# Each transport shape narrows ``transport`` to its own value.
class StdioConfiguration(MCPConfiguration):
    transport: Literal["stdio"]  # type: ignore[misc]
    command: str
    args: list[str]
    env: dict[str, str]
    cwd: str
    encoding: str
    encoding_error_handler: EncodingErrorHandler

class SseConfiguration(MCPConfiguration):
    transport: Literal["sse"]  # type: ignore[misc]
    url: str
    headers: dict[str, str | None] | None
    timeout: float | None
    sse_read_timeout: float | None

class StreamConfiguration(MCPConfiguration):
    transport: Literal["streamable_http"]  # type: ignore[misc]
    url: str
    headers: dict[str, str | None] | None
    timeout: float | None
    sse_read_timeout: float | None
