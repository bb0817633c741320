"""Fixtures of the Pydantic executor tests: sandboxes started against the
run-python stand-in (always terminated afterwards), the lines the stand-in
received, and captured log records of the module."""

from __future__ import annotations

import asyncio
import importlib
import json
import logging
import sys
import warnings
from pathlib import Path

import pytest
import pytest_asyncio

MODULE = "vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox"
SERVER = Path(__file__).resolve().parents[2] / "run_python_server" / "server.py"


@pytest.fixture
def pmod():
    return importlib.import_module(MODULE)


async def seen_while_pending(task, probe):
    """Lets the loop run beside `task` until `probe()` holds or the task ends;
    returns whether `probe()` held while the task was still pending."""
    while not task.done():
        if probe():
            return True
        await asyncio.sleep(0.01)
    return False


class Wire:
    """The lines one stand-in received, in order."""

    def __init__(self, path: Path) -> None:
        self.path = path

    def lines(self) -> list[str]:
        return self.path.read_text(encoding="utf-8").splitlines() if self.path.exists() else []

    def messages(self) -> list[dict]:
        return [json.loads(line) for line in self.lines()]


@pytest.fixture
def server_args(pmod, monkeypatch, tmp_path):
    """Points the module's server command at the stand-in with the given flags;
    returns the stand-in's wire log."""

    def configure(*flags: str) -> Wire:
        log = tmp_path / f"wire-{len(list(tmp_path.glob('wire-*')))}.log"
        log.touch()
        monkeypatch.setattr(pmod, "_MCP_SERVER_ARGS", (str(SERVER), "--log", str(log), *flags))
        return Wire(log)

    return configure


@pytest_asyncio.fixture
async def make_sandbox(pmod, server_args):
    """Builds a sandbox on a fresh stand-in; returns (sandbox, wire)."""
    made = []

    def make(*flags: str, **kwargs):
        wire = server_args(*flags)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            sandbox = pmod.PydanticExecutorSandbox(mcp_server_path=sys.executable, **kwargs)
        made.append(sandbox)
        return sandbox, wire

    yield make
    for sandbox in made:
        await sandbox.terminate()


@pytest.fixture
def bare(pmod):
    """An instance without a server, for the operations that touch no state."""
    return pmod.PydanticExecutorSandbox.__new__(pmod.PydanticExecutorSandbox)


class _Records(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)

    def lines(self, level: int = logging.WARNING) -> list[str]:
        return [r.getMessage() for r in self.records if r.levelno == level]


@pytest.fixture
def log_records(pmod):
    handler = _Records()
    pmod.logger.addHandler(handler)
    try:
        yield handler
    finally:
        pmod.logger.removeHandler(handler)
