"""Fixtures of the OpenSandbox snapshot lookup tests: the loopback emulator,
connection settings pointing at it, and real SDK managers that are closed."""

from __future__ import annotations

import importlib
import logging

import pytest

from tests.opensandbox_emulator.fixtures import opensandbox_emulator, opensandbox_emulator_server  # noqa: F401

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
