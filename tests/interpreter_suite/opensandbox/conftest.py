"""Fixtures of the OpenSandbox snapshot lookup tests: the loopback emulator,
connection settings pointing at it, and real SDK managers that are closed."""

from __future__ import annotations

import importlib
import logging

import pytest

from tests.opensandbox_emulator.fixtures import (  # noqa: F401
    opensandbox_emulator,
    opensandbox_emulator_server,
)

MODULE = "vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots"


@pytest.fixture
def snapshots():
    return importlib.import_module(MODULE)


@pytest.fixture
def connection_config(opensandbox_emulator):
    from opensandbox.config import ConnectionConfigSync

    return ConnectionConfigSync(domain=opensandbox_emulator.domain, protocol="http", api_key=opensandbox_emulator.api_key)


@pytest.fixture
def manager(connection_config):
    from opensandbox import SandboxManagerSync

    made = SandboxManagerSync.create(connection_config=connection_config)
    try:
        yield made
    finally:
        made.close()


@pytest.fixture
def lookup_warnings(caplog):
    """Records of the lookup's own logger (the SDK logs under its own names)."""
    caplog.set_level(logging.DEBUG, logger=MODULE)
    return lambda: [r for r in caplog.records if r.name == MODULE]


BACKEND_MODULE = "vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox"


@pytest.fixture
def osb(monkeypatch):
    """The backend module, with the Jupyter probe shortened."""
    module = importlib.import_module(BACKEND_MODULE)
    monkeypatch.setattr(module, "_JUPYTER_PROBE_TIMEOUT", 0.2)
    monkeypatch.setattr(module, "_JUPYTER_POLL_INTERVAL", 0.01)
    return module


@pytest.fixture
async def make_sandbox(osb, opensandbox_emulator):
    """Creates sandboxes on the emulator (no backoff) and terminates them afterwards."""
    made = []

    async def make(cls=None, **kwargs):
        kwargs.setdefault("api_key", opensandbox_emulator.api_key)
        kwargs.setdefault("domain", opensandbox_emulator.domain)
        kwargs.setdefault("create_backoff", 0)
        sandbox = await (cls or osb.OpenSandbox).create(**kwargs)
        made.append(sandbox)
        return sandbox

    yield make
    opensandbox_emulator.faults.clear()
    for sandbox in made:
        if sandbox._sandbox is not None:
            await sandbox.terminate()


@pytest.fixture
async def sandbox(make_sandbox):
    return await make_sandbox()


@pytest.fixture
def backend_logs(caplog):
    caplog.set_level(logging.DEBUG, logger=BACKEND_MODULE)
    return lambda: [r for r in caplog.records if r.name == BACKEND_MODULE]
