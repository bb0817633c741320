import logging
from collections.abc import Callable, Mapping
from typing import Any, TypeVar, overload

from mcp.types import ToolAnnotations

_T = TypeVar("_T")

logger: logging.Logger

class MCPTool:
    name: str
    description: str | None
    # The tool's input JSON Schema, as the server lists it.
    parameters: dict[str, Any]
    annotations: ToolAnnotations | None
    def __init__(
        self,
        *,
        name: str,
        description: str | None = None,
        parameters: dict[str, Any],
        annotations: ToolAnnotations | None = None,
    ) -> None: ...

@overload
async def load_mcp_tools(*, config: Mapping[str, Any], tool_adapter: None = None) -> list[MCPTool]: ...
@overload
async def load_mcp_tools(
    *, config: Mapping[str, Any], tool_adapter: Callable[[MCPTool, Mapping[str, Any]], _T]
) -> list[_T]: ...
