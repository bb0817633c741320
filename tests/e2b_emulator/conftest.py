from .fixtures import e2b_emulator, e2b_emulator_server, e2b_sandbox_emulator  # noqa: F401
