"""Fixtures of the Bedrock AgentCore sandbox tests: the loopback emulator,
sandboxes that are always torn down, captured spans and log records."""

from __future__ import annotations

import logging

import pytest
import pytest_asyncio

from tests.agentcore_emulator.fixtures import (  # noqa: F401
    agentcore_emulator,
    agentcore_emulator_server,
    aws_env,
)

MODULE = "vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox"


@pytest.fixture
def bedrock():
    import importlib

    return importlib.import_module(MODULE)


@pytest_asyncio.fixture
async def make_sandbox(aws_env, bedrock):
    """Builds sandboxes against the emulator and terminates each afterwards."""
    made = []

    def make(*args, **kwargs):
        sandbox = bedrock.BedrockAgentCoreSandbox(*args, **kwargs)
        made.append(sandbox)
        return sandbox

    yield make
    for sandbox in made:
        await sandbox.terminate()


@pytest_asyncio.fixture
async def started(make_sandbox):
    sandbox = make_sandbox()
    await sandbox._ensure_started()
    return sandbox


@pytest.fixture
def secrets(monkeypatch):
    """A private secret registry for the test, and a maker of unique secret
    texts (registered when ``register`` is true)."""
    import uuid

    from vorn_tools.code_interpreter import redaction

    monkeypatch.setattr(redaction, "_SECRETS", redaction._SecretRegistry())

    def make(prefix: str = "vault", *, register: bool = True) -> str:
        value = f"{prefix}-{uuid.uuid4().hex}"
        if register:
            redaction.register_secret(value)
        return value

    return make


class _Records(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)

    def lines(self, level: int | None = None) -> list[str]:
        return [r.getMessage() for r in self.records if level is None or r.levelno == level]

    def find(self, prefix: str) -> logging.LogRecord:
        matches = [r for r in self.records if r.getMessage().startswith(prefix)]
        assert len(matches) == 1, (prefix, self.lines())
        return matches[0]


@pytest.fixture
def logs(bedrock):
    """Records written by the backend's module logger (after masking)."""
    handler = _Records()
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
    """Finished spans of a private SDK provider serving the tracing module:
    ``spans("qx_sandbox.execute_code")``."""
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    from vorn_tools.code_interpreter import observability

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(observability, "_TRACING_AVAILABLE", True)
    monkeypatch.setattr(observability, "_tracer", provider.get_tracer("bedrock-tests"))

    def finished(name: str) -> list:
        return [s for s in exporter.get_finished_spans() if s.name == name]

    yield finished
    provider.shutdown()
