"""pytest fixtures around the E2B emulator. Import both into a conftest.py:
``e2b_emulator`` (alias ``e2b_sandbox_emulator``) depends on
``e2b_emulator_server``."""

from __future__ import annotations

from typing import Iterator

import pytest

from .emulator import E2BEmulator

# Variables that could route the SDK away from the emulator, change how it
# talks to it or supply a key of their own.
_CLEARED_VARIABLES = (
    "E2B_API_KEY",
    "E2B_ACCESS_TOKEN",
    "E2B_DOMAIN",
    "E2B_DEBUG",
    "E2B_HTTP_VERSION",
    "E2B_VALIDATE_API_KEY",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "ALL_PROXY",
    "http_proxy",
    "https_proxy",
    "all_proxy",
)


@pytest.fixture(scope="session")
def e2b_emulator_server() -> Iterator[E2BEmulator]:
    emulator = E2BEmulator().start()
    try:
        yield emulator
    finally:
        emulator.stop()


@pytest.fixture
def e2b_emulator(e2b_emulator_server, monkeypatch) -> Iterator[E2BEmulator]:
    """The running emulator, with no aliases, sandboxes, faults or recorded
    requests, serving the SDK through ``E2B_API_URL`` and ``E2B_SANDBOX_URL``.
    Sandboxes still alive at the end of the test are ended."""
    for name in _CLEARED_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("E2B_API_URL", e2b_emulator_server.url)
    monkeypatch.setenv("E2B_SANDBOX_URL", e2b_emulator_server.url)
    e2b_emulator_server.reset()
    yield e2b_emulator_server
    e2b_emulator_server.reset()


@pytest.fixture
def e2b_sandbox_emulator(e2b_emulator) -> E2BEmulator:
    """The same emulator as ``e2b_emulator``, named for sandbox tests."""
    return e2b_emulator
