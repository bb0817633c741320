from vorn_tools.mcp.client.langchain.client import LangchainMCPClient as LangchainMCPClient

__all__ = ["LangchainMCPClient"]
