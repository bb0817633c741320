"""pytest fixtures around the OpenSandbox emulator. Import both into a
conftest.py: ``opensandbox_emulator`` depends on ``opensandbox_emulator_server``."""

from __future__ import annotations

from typing import Iterator

import pytest

from .emulator import OpenSandboxEmulator

# Variables that could route the SDK's HTTP client away from loopback or
# replace the API key of the test.
_CLEARED_VARIABLES = (
    "OPEN_SANDBOX_API_KEY",
    "OPEN_SANDBOX_DOMAIN",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "ALL_PROXY",
    "http_proxy",
    "https_proxy",
    "all_proxy",
)


@pytest.fixture(scope="session")
def opensandbox_emulator_server() -> Iterator[OpenSandboxEmulator]:
    emulator = OpenSandboxEmulator().start()
    try:
        yield emulator
    finally:
        emulator.stop()


@pytest.fixture
def opensandbox_emulator(opensandbox_emulator_server, monkeypatch) -> OpenSandboxEmulator:
    """The running emulator with no snapshots, faults or recorded requests."""
    for name in _CLEARED_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    # The SDK's create-latency telemetry posts from a thread of its own.
    monkeypatch.setenv("OPENSANDBOX_DISABLE_METRICS", "1")
    opensandbox_emulator_server.reset()
    return opensandbox_emulator_server
