"""Fixtures of the E2B backend tests: the backend module, its log records,
captured spans, and stand-ins for the SDK's sandbox handle where no wire
exchange can produce the case."""

from __future__ import annotations

import importlib
import logging

import pytest

from tests.e2b_emulator.emulator import API_KEY
from tests.e2b_emulator.fixtures import (  # noqa: F401
    e2b_emulator,
    e2b_emulator_server,
    e2b_sandbox_emulator,
)

MODULE = "vorn_tools.code_interpreter.code_sandbox.e2b_sandbox"


@pytest.fixture
def e2b():
    return importlib.import_module(MODULE)


class Records(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)

    def lines(self, level: int | None = logging.WARNING) -> list[str]:
        return [r.getMessage() for r in self.records if level is None or r.levelno == level]


@pytest.fixture
def logs(e2b):
    """Records of the backend's module logger, after masking."""
    handler = Records()
    logger = logging.getLogger(MODULE)
    old_level = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)


@pytest.fixture
def spans(monkeypatch):
    """Finished spans, recorded in memory while the test runs."""
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    from vorn_tools.code_interpreter import observability

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(observability, "_TRACING_AVAILABLE", True)
    monkeypatch.setattr(observability, "_tracer", provider.get_tracer("test"))
    yield exporter.get_finished_spans
    provider.shutdown()


class Message:
    """A streamed output message as the SDK hands it to the line handlers."""

    def __init__(self, line):
        self.line = line


class Logs:
    def __init__(self, stdout=(), stderr=()):
        self.stdout, self.stderr = list(stdout), list(stderr)


class Execution:
    def __init__(self, stdout=(), stderr=(), error=None, logs=True):
        self.logs = Logs(stdout, stderr) if logs else None
        self.error = error


class StandInSandbox:
    """The part of the SDK's sandbox handle the backend uses, scripted: a run
    streams `stream` (pairs of "stdout"/"stderr" and a line) through the
    handlers, then raises `raises` or returns `returns`."""

    sandbox_id = "sbx-stand-in"

    def __init__(self, stream=(), raises=None, returns=None):
        self.stream, self.raises, self.returns = list(stream), raises, returns
        self.files = object()
        self.commands = object()
        self.calls = []

    async def run_code(self, code, **kwargs):
        self.calls.append((code, kwargs))
        for stream, line in self.stream:
            kwargs["on_" + stream](Message(line))
        if self.raises is not None:
            raise self.raises
        return self.returns if self.returns is not None else Execution()


@pytest.fixture
def stand_in(e2b):
    """An E2BSandbox whose handles are a scripted stand-in."""

    def make(**script):
        sandbox = e2b.E2BSandbox()
        handle = StandInSandbox(**script)
        sandbox.sandbox, sandbox.files, sandbox.commands = handle, handle.files, handle.commands
        return sandbox

    return make


@pytest.fixture
async def make_sandbox(e2b, e2b_sandbox_emulator):
    """Creates sandboxes on the emulator (no pause between attempts); every
    one still holding a sandbox is terminated afterwards."""
    made = []

    async def make(cls=None, **kwargs):
        kwargs.setdefault("api_key", API_KEY)
        kwargs.setdefault("create_backoff", 0)
        sandbox = await (cls or e2b.E2BSandbox).create(**kwargs)
        made.append(sandbox)
        return sandbox

    yield make
    e2b_sandbox_emulator.clear_faults()
    for sandbox in made:
        if sandbox.sandbox is not None:
            await sandbox.terminate()


@pytest.fixture
async def sandbox(make_sandbox):
    return await make_sandbox()
