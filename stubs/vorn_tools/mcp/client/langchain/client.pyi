from collections.abc import Mapping
from typing import Any, TypeAlias

from langchain_core.documents.base import Blob
from langchain_core.tools import StructuredTool
from mcp.types import BlobResourceContents, CallToolResult, EmbeddedResource, ImageContent, TextResourceContents
from vorn_tools.mcp.client.client import MCPClient
from vorn_tools.mcp.client.tool import MCPTool

NonTextContent: TypeAlias = ImageContent | EmbeddedResource

# get_tools gives LangChain structured tools (response format "content_and_artifact",
# coroutine only) and get_resource a LangChain Blob; get_resources is unchanged.
class LangchainMCPClient(MCPClient):
    # Seconds allowed for the content read of get_resource.
    RESOURCE_FETCH_TIMEOUT: int
    def _process_tool(self, tool: MCPTool, config: Mapping[str, Any]) -> StructuredTool: ...  # type: ignore[override]
    async def _process_resource(  # type: ignore[override]
        self, resource: TextResourceContents | BlobResourceContents, config: Mapping[str, Any]
    ) -> Blob: ...
    # The text part (no text item: "", one: its text, several: the list) and the
    # non-text items (None when there are none); raises ToolException for an error result.
    def _convert_call_tool_result(
        self, call_tool_result: CallToolResult
    ) -> tuple[str | list[str], list[NonTextContent] | None]: ...
