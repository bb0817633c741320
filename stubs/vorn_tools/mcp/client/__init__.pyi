from vorn_tools.mcp.client.client import MCPClient as MCPClient

__all__ = ["MCPClient"]
