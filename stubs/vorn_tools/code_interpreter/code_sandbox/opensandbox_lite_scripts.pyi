from typing import Final

# Complete Python 3 sources of the relay and the interpreter daemon that the
# OpenSandbox Lite backend writes into each container.
DAEMON_SOURCE: Final[str]
CLIENT_SOURCE: Final[str]
