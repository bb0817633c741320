import logging
from collections.abc import Mapping
from typing import Any

from mcp.types import Annotations

logger: logging.Logger

class MCPResource:
    name: str
    description: str | None
    # The URI as the MCP SDK delivers it (text).
    uri: str | None
    mime_type: str | None
    size: int | None
    annotations: Annotations | None
    def __init__(
        self,
        name: str,
        description: str | None = None,
        uri: str | None = None,
        mime_type: str | None = None,
        size: int | None = None,
        annotations: Annotations | None = None,
    ) -> None: ...

async def load_mcp_resources(*, config: Mapping[str, Any]) -> list[MCPResource]: ...
