"""pytest fixtures around the OpenSandbox emulator. Import both into a
conftest.py: ``opensandbox_emulator`` depends on ``opensandbox_emulator_server``."""

from __future__ import annotations

import contextlib
import os
import sys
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


@contextlib.contextmanager
def sdk_code_interpreter() -> Iterator[None]:
    """Makes ``import code_interpreter`` give the OpenSandbox code-interpreter
    SDK for the duration of the block.

    Pytest puts ``tests/`` on ``sys.path`` and imports ``tests/code_interpreter``
    as the top-level package ``code_interpreter``, which shadows the SDK of the
    same name. Inside the block the test package's modules and path entry are
    set aside; afterwards they are restored, and the SDK's modules stay
    reachable through whatever imported them."""
    shadowing = {
        name: module
        for name, module in sys.modules.items()
        if name == "code_interpreter" or name.startswith("code_interpreter.")
    }
    if hasattr(shadowing.get("code_interpreter"), "CodeInterpreter"):  # already the SDK
        yield
        return
    saved_path = list(sys.path)
    for name in shadowing:
        del sys.modules[name]
    sys.path[:] = [p for p in sys.path if not os.path.isfile(os.path.join(p or ".", "code_interpreter", "fakes.py"))]
    try:
        yield
    finally:
        sys.path[:] = saved_path
        for name in [n for n in sys.modules if n == "code_interpreter" or n.startswith("code_interpreter.")]:
            del sys.modules[name]
        sys.modules.update(shadowing)
