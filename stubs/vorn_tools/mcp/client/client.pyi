import logging
from abc import ABC
from collections.abc import Awaitable, Mapping
from typing import Any, Protocol, TypeAlias, TypeVar, type_check_only

from mcp.types import BlobResourceContents, TextResourceContents
from vorn_tools.mcp.client.resource import MCPResource
from vorn_tools.mcp.client.tool import MCPTool

# The first item of a read-resource result.
_ResourceContents: TypeAlias = TextResourceContents | BlobResourceContents

_T_co = TypeVar("_T_co", covariant=True)
_T = TypeVar("_T")

# What get_tools and get_resource give is what the client's hooks make of each
# item: MCPClient passes the SDK's items through, subclasses convert them.
@type_check_only
class _ToolHook(Protocol[_T_co]):
    def _process_tool(self, tool: MCPTool, config: Mapping[str, Any], /) -> _T_co: ...

@type_check_only
class _ResourceHook(Protocol[_T_co]):
    def _process_resource(self, resource: _ResourceContents, config: Mapping[str, Any], /) -> Awaitable[_T_co]: ...

logger: logging.Logger

class MCPClient(ABC):
    # Server name to configuration; the caller's mapping itself, read afresh by every call.
    servers: Mapping[str, Mapping[str, Any]]
    # Raises ValueError "No MCP servers provided." for no or an empty mapping.
    def __init__(self, servers: Mapping[str, Mapping[str, Any]] | None = None) -> None: ...
    def get_servers(self) -> list[str]: ...
    # The tools of one server, or of every server (in the mapping's order) when server is None.
    async def get_tools(self: _ToolHook[_T], server: str | None = None) -> list[_T]: ...
    async def get_resources(self, server: str | None = None) -> list[MCPResource]: ...
    async def get_resource(self: _ResourceHook[_T], server: str, resource_uri: str) -> _T: ...
    def _process_tool(self, tool: MCPTool, config: Mapping[str, Any]) -> MCPTool: ...
    async def _process_resource(self, resource: _ResourceContents, config: Mapping[str, Any]) -> _ResourceContents: ...
