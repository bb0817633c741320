"""The E2B API key never shows: it is registered the moment creation starts,
so a service that echoes it in its answers leaves no trace of it in errors,
warnings, spans or results."""

from __future__ import annotations

import logging
import secrets

import pytest

from vorn_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from vorn_tools.code_interpreter.errors import SandboxExecutionError, SandboxStartError, SandboxTerminateError
from vorn_tools.code_interpreter.redaction import redact


@pytest.fixture
def key(e2b_sandbox_emulator, monkeypatch):
    """A key never seen before in this process, the only one the emulator
    accepts. It has none of the shapes that the masking rules recognise by
    themselves, so only its registration can hide it."""
    fresh = "team-key-" + secrets.token_hex(6)
    assert redact(fresh) == fresh
    monkeypatch.setattr(e2b_sandbox_emulator, "api_key", fresh)
    return fresh


@pytest.fixture
def everything_said(caplog, spans):
    """Every text the package let out: its log records, span attributes and span events."""
    caplog.set_level(logging.DEBUG, logger="vorn_tools")

    def collect(*extra):
        texts = [r.getMessage() for r in caplog.records if r.name.startswith("vorn_tools")]
        texts += [r.exc_text or "" for r in caplog.records if r.name.startswith("vorn_tools")]
        for span in spans():
            texts += [str(v) for v in span.attributes.values()]
            texts += [str(v) for event in span.events for v in event.attributes.values()]
            texts.append(span.status.description or "")
        return texts + [str(x) for x in extra]

    return collect


async def test_a_refused_key_is_masked_everywhere(make_sandbox, e2b_sandbox_emulator, key, everything_said):
    e2b_sandbox_emulator.fail("create", 429, message=f"slow down, {key}", times=1)
    e2b_sandbox_emulator.fail("create", 401, message=f"invalid API key {key}")
    with pytest.raises(SandboxStartError) as info:
        await make_sandbox(api_key=key, validate_api_key=False)
    assert "[SECRET]" in str(info.value)
    said = everything_said(info.value, info.value.args)
    assert any("[SECRET]" in text for text in said)
    assert not [text for text in said if key in text]


async def test_the_key_is_registered_before_anything_is_checked(make_sandbox, key):
    with pytest.raises(ValueError):
        await make_sandbox(api_key=key, sandbox_timeout=0, validate_api_key=False)
    assert redact(f"echo {key}") == "echo [SECRET]"


async def test_service_answers_that_echo_the_key(make_sandbox, e2b_sandbox_emulator, key, everything_said):
    sandbox = await make_sandbox(api_key=key, validate_api_key=False)
    echo = f"request carried {key}"
    for operation in ("execute", "command", "set_timeout", "download", "read"):
        e2b_sandbox_emulator.fail(operation, 500, message=echo)
    code = await sandbox.execute_code("print(1)")
    command = await sandbox.execute_command("true")
    await sandbox.set_timeout(60)
    assert await sandbox.download_file("/files/anything") is None
    assert code.status == command.status == ExecutionStatus.ERROR
    e2b_sandbox_emulator.clear_faults()

    e2b_sandbox_emulator.fail("kill", 500, message=echo)
    with pytest.raises(SandboxTerminateError) as terminate:
        await sandbox.terminate(timeout=3)
    with pytest.raises(SandboxExecutionError) as install:  # its rollback kill fails too
        await make_sandbox(api_key=key, validate_api_key=False, additional_packages=["surely-not-installable-pkg"])
    e2b_sandbox_emulator.clear_faults()

    results = [getattr(r, field) for r in (code, command) for field in ("error", "text", "stdout", "stderr")]
    said = everything_said(terminate.value, install.value, *results)
    assert sum("[SECRET]" in text for text in said) >= 6
    assert not [text for text in said if key in text]
