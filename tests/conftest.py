from mcp_servers.fixtures import *  # noqa: F401,F403
