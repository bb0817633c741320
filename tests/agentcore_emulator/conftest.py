from .fixtures import agentcore_emulator, agentcore_emulator_server, aws_env  # noqa: F401
