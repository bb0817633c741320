"""E2B sandbox lifecycle through the real SDK on the loopback emulator:
creation (lifetime, template, default template, retries, package install,
rollback, cancellation), the lifetime refresh and termination."""

from __future__ import annotations

import asyncio
import datetime as dt
import logging

import pytest
from e2b import AuthenticationException, RateLimitException, SandboxException

from tests.e2b_emulator.emulator import unused_loopback_url
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionStatus
from vorn_tools.code_interpreter.errors import (
    SandboxExecutionError,
    SandboxNotInitializedError,
    SandboxStartError,
    SandboxTerminateError,
    Stage,
)

DEFAULT_TEMPLATE = "code-interpreter-v1"  # the code-interpreter SDK's own default


# ------------------------------------------------------------------ creation


@pytest.mark.parametrize(
    "kwargs, template, lifetime",
    [
        ({}, DEFAULT_TEMPLATE, 600),
        ({"timeout": 300}, DEFAULT_TEMPLATE, 300),  # the older spelling of the lifetime
        ({"sandbox_timeout": 120, "timeout": 300}, DEFAULT_TEMPLATE, 120),
        ({"sandbox_timeout": 600.9}, DEFAULT_TEMPLATE, 600),
        ({"sandbox_timeout": dt.timedelta(minutes=5)}, DEFAULT_TEMPLATE, 300),
        ({"template": "team-tmpl", "metadata": {"owner": "qa"}, "envs": {"A": "1"}}, "team-tmpl", 600),
    ],
)
async def test_create_sends_template_lifetime_and_further_options(
    make_sandbox, e2b_sandbox_emulator, kwargs, template, lifetime
):
    sandbox = await make_sandbox(**kwargs)
    (body,) = e2b_sandbox_emulator.create_bodies
    assert (body["templateID"], body["timeout"]) == (template, lifetime)
    assert body["metadata"] == kwargs.get("metadata", {}) and body["envVars"] == kwargs.get("envs", {})
    assert sandbox.sandbox_id == "sbx-1"
    assert sandbox.files is sandbox.sandbox.files and sandbox.commands is sandbox.sandbox.commands
    assert (sandbox.language, sandbox.additional_packages) == ("python", [])
    assert e2b_sandbox_emulator.counts["execute"] == 0  # nothing to install


async def test_a_subclass_creates_instances_of_itself(e2b, make_sandbox):
    class Mine(e2b.E2BSandbox):
        pass

    assert type(await make_sandbox(Mine)) is Mine


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"sandbox_timeout": 0.5}, "sandbox timeout must be a positive number of seconds, got 0.5"),
        ({"sandbox_timeout": True}, "sandbox timeout must be a positive number of seconds, got True"),
        ({"timeout": "long"}, "sandbox timeout must be a positive number of seconds, got 'long'"),
        ({"create_retries": 0}, "`attempts` must be at least 1"),
        ({"create_backoff": -1}, "`backoff` must be non-negative"),
    ],
)
async def test_create_refuses_before_any_sandbox(make_sandbox, e2b_sandbox_emulator, kwargs, message):
    with pytest.raises(ValueError) as info:
        await make_sandbox(**kwargs)
    assert str(info.value) == message
    assert e2b_sandbox_emulator.counts["create"] == 0


@pytest.mark.parametrize(
    "status, kind, attempts, transient",
    [
        (429, RateLimitException, 3, True),
        (401, AuthenticationException, 1, False),
        (500, SandboxException, 1, False),
    ],
)
async def test_failed_creation(make_sandbox, e2b_sandbox_emulator, caplog, status, kind, attempts, transient):
    caplog.set_level(logging.INFO)
    e2b_sandbox_emulator.fail("create", status, message="refused by the service")
    with pytest.raises(SandboxStartError) as info:
        await make_sandbox()
    assert info.value.stage == Stage.CREATE and info.value.transient is transient
    assert type(info.value.__cause__) is kind
    assert str(info.value).startswith("Failed to start E2B sandbox: ")
    assert "refused by the service" in str(info.value)
    assert e2b_sandbox_emulator.counts["create"] == attempts
    retries = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Sandbox operation retry")]
    assert [line.split(" after: ")[0] for line in retries] == [
        f"Sandbox operation retry {n}/3" for n in range(1, attempts)]
    assert e2b_sandbox_emulator.live_sandboxes() == []


async def test_a_rate_limit_then_success(make_sandbox, e2b_sandbox_emulator, caplog):
    caplog.set_level(logging.INFO)
    e2b_sandbox_emulator.fail("create", 429, times=1)
    sandbox = await make_sandbox(create_backoff=0.01, metadata={"run": "7"})
    (retry,) = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Sandbox operation retry")]
    assert retry.startswith("Sandbox operation retry 1/3 after: Failed to start E2B sandbox: ")
    assert e2b_sandbox_emulator.counts["create"] == 2
    # Every attempt forwards the further options afresh.
    assert [r.body["metadata"] for r in e2b_sandbox_emulator.requests_of("create")] == [{"run": "7"}] * 2
    assert e2b_sandbox_emulator.live_sandboxes() == [sandbox.sandbox_id]


async def test_a_single_attempt_is_not_repeated(make_sandbox):
    with pytest.raises(SandboxStartError) as info:
        await make_sandbox(create_retries=1, api_url=unused_loopback_url())
    assert info.value.transient  # a refused connection is worth repeating, but no attempt is left
    assert type(info.value.__cause__).__name__ == "ConnectError"


# ------------------------------------------------------------------ the default template


@pytest.fixture
def builder_module():
    import importlib

    return importlib.import_module("vorn_tools.code_interpreter.code_template.e2b_template_builder")


@pytest.mark.parametrize(
    "alias, outcome, template, built",
    [
        ("usable", "ready", "qxsandbox-base", False),
        ("missing", "ready", "qxsandbox-base", True),
        ("missing", "error", DEFAULT_TEMPLATE, True),  # the ensure fails: the service's default
    ],
)
async def test_default_template_is_ensured_on_a_worker_thread(
    make_sandbox, e2b_sandbox_emulator, builder_module, monkeypatch, spans, alias, outcome, template, built
):
    import threading

    if alias == "usable":
        e2b_sandbox_emulator.add_alias("qxsandbox-base")
    e2b_sandbox_emulator.outcome = outcome
    threads = []
    ensure = builder_module.E2BTemplateBuilder.ensure_default

    def recording(self):
        threads.append(threading.current_thread())
        return ensure(self)

    monkeypatch.setattr(builder_module.E2BTemplateBuilder, "ensure_default", recording)
    sandbox = await make_sandbox(ensure_default_template=True)
    assert threads and threads[0] is not threading.main_thread()
    assert e2b_sandbox_emulator.create_bodies[0]["templateID"] == template
    assert bool(e2b_sandbox_emulator.build_requests) is built
    create_span = next(s for s in spans() if s.name == "qx_sandbox.sandbox.create")
    assert create_span.attributes.get("qx_sandbox.template_id") == (
        None if template == DEFAULT_TEMPLATE else "qxsandbox-base")
    assert create_span.attributes["qx_sandbox.sandbox_id"] == sandbox.sandbox_id
    if built:
        build_span = next(s for s in spans() if s.name == "qx_sandbox.template.build")
        assert build_span.parent.span_id == create_span.context.span_id


async def test_a_given_template_skips_the_ensure(make_sandbox, e2b_sandbox_emulator, spans):
    await make_sandbox(template="mine", ensure_default_template=True)
    assert e2b_sandbox_emulator.counts["template"] == 0
    assert e2b_sandbox_emulator.create_bodies[0]["templateID"] == "mine"
    (span,) = [s for s in spans() if s.name == "qx_sandbox.sandbox.create"]
    assert span.attributes["qx_sandbox.template_id"] == "mine"


async def test_the_template_is_ensured_before_the_attempts_are_checked(make_sandbox, e2b_sandbox_emulator):
    e2b_sandbox_emulator.add_alias("qxsandbox-base")
    with pytest.raises(ValueError, match="`attempts` must be at least 1"):
        await make_sandbox(create_retries=0, ensure_default_template=True)
    assert e2b_sandbox_emulator.counts["template"] > 0
    assert e2b_sandbox_emulator.counts["create"] == 0


# ------------------------------------------------------------------ package install and rollback


async def test_packages_are_installed_once_the_sandbox_runs(make_sandbox, e2b_sandbox_emulator):
    sandbox = await make_sandbox(additional_packages=["pytest"])
    assert e2b_sandbox_emulator.counts["execute"] == 1
    assert sandbox.additional_packages == ["pytest"]
    assert (await sandbox.execute_code("import pytest; print('ok')")).stdout == "ok\n"


async def test_a_failed_install_kills_the_sandbox_and_is_not_retried(make_sandbox, e2b_sandbox_emulator, logs):
    with pytest.raises(SandboxExecutionError) as info:
        await make_sandbox(additional_packages=["surely-not-installable-pkg"], create_retries=3)
    assert info.value.stage == Stage.PACKAGE_INSTALL
    assert e2b_sandbox_emulator.counts["create"] == 1
    assert e2b_sandbox_emulator.killed == ["sbx-1"] and e2b_sandbox_emulator.live_sandboxes() == []
    assert logs.lines() == []


async def test_a_failed_rollback_kill_is_only_logged(make_sandbox, e2b_sandbox_emulator, logs):
    e2b_sandbox_emulator.fail("kill", 500, message="kill refused")
    with pytest.raises(SandboxExecutionError):
        await make_sandbox(additional_packages=["surely-not-installable-pkg"])
    (warning,) = logs.lines()
    assert warning.startswith("Failed to kill E2B sandbox after a failed create: ")
    assert "kill refused" in warning
    assert e2b_sandbox_emulator.counts["kill"] == 1  # the rollback does not retry


async def test_a_language_without_installer_skips_the_install(make_sandbox, e2b_sandbox_emulator, caplog):
    caplog.set_level(logging.WARNING)
    sandbox = await make_sandbox(language="javascript", additional_packages=["left-pad"])
    assert sandbox.language == "javascript"
    assert e2b_sandbox_emulator.counts["execute"] == 0
    assert any("left-pad" in r.getMessage() for r in caplog.records if r.levelno == logging.WARNING)


# ------------------------------------------------------------------ cancellation


async def test_cancelled_while_the_service_creates(make_sandbox, e2b_sandbox_emulator):
    e2b_sandbox_emulator.delay("create")
    task = asyncio.ensure_future(make_sandbox())
    assert await e2b_sandbox_emulator.held()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert await e2b_sandbox_emulator.settled()
    assert e2b_sandbox_emulator.abandoned == ["create"]
    assert e2b_sandbox_emulator.live_sandboxes() == [] and e2b_sandbox_emulator.live_processes() == []


async def test_cancelled_during_the_install_kills_the_sandbox(make_sandbox, e2b_sandbox_emulator):
    e2b_sandbox_emulator.delay("execute")
    task = asyncio.ensure_future(make_sandbox(additional_packages=["pytest"]))
    assert await e2b_sandbox_emulator.held()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert e2b_sandbox_emulator.killed == ["sbx-1"]
    assert await e2b_sandbox_emulator.settled()
    assert e2b_sandbox_emulator.live_sandboxes() == [] and e2b_sandbox_emulator.live_processes() == []


async def test_a_second_cancel_does_not_stop_the_kill(e2b, make_sandbox, e2b_sandbox_emulator):
    installing = asyncio.Event()

    class SlowInstall(e2b.E2BSandbox):
        async def _setup_python_channels(self):
            installing.set()
            await asyncio.Event().wait()

    e2b_sandbox_emulator.delay("kill")
    task = asyncio.ensure_future(make_sandbox(SlowInstall))
    await installing.wait()
    task.cancel()
    assert await e2b_sandbox_emulator.held()  # the rollback's kill has reached the service
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert e2b_sandbox_emulator.killed == []
    e2b_sandbox_emulator.release()
    assert await e2b_sandbox_emulator.settled()
    assert e2b_sandbox_emulator.killed == ["sbx-1"] and e2b_sandbox_emulator.live_sandboxes() == []


# ------------------------------------------------------------------ lifetime and termination


async def test_set_timeout_renews_the_lifetime(sandbox, e2b_sandbox_emulator, logs):
    await sandbox.set_timeout(120)
    assert e2b_sandbox_emulator.sandboxes["sbx-1"].timeouts == [120]
    e2b_sandbox_emulator.fail("set_timeout", 500, message="lifetime locked")
    assert await sandbox.set_timeout(30) is None
    (warning,) = logs.lines()
    assert warning.startswith("Failed to set sandbox timeout to 30s: ") and "lifetime locked" in warning


async def test_terminate(sandbox, e2b_sandbox_emulator, spans):
    with pytest.raises(ValueError, match="`timeout` must be positive"):
        await sandbox.terminate(timeout=0)
    e2b_sandbox_emulator.fail("kill", 500, message="busy")
    with pytest.raises(SandboxTerminateError) as info:
        await sandbox.terminate(timeout=5)
    assert str(info.value).startswith("Failed to terminate E2B sandbox: ") and info.value.stage == Stage.TERMINATE
    assert isinstance(info.value.__cause__, SandboxException)
    assert e2b_sandbox_emulator.counts["kill"] == 3
    assert sandbox.sandbox_id == "sbx-1" and sandbox.files is not None and sandbox.commands is not None

    e2b_sandbox_emulator.clear_faults()
    e2b_sandbox_emulator.fail("kill", 500, times=2)
    await sandbox.terminate()
    assert e2b_sandbox_emulator.killed == ["sbx-1"] and e2b_sandbox_emulator.live_sandboxes() == []
    assert (sandbox.sandbox, sandbox.files, sandbox.commands, sandbox.sandbox_id) == (None, None, None, None)
    await sandbox.terminate(timeout=0)  # nothing left: returns at once
    for call in (sandbox.execute_code("1"), sandbox.execute_command("true"), sandbox.download_file("/x")):
        with pytest.raises(SandboxNotInitializedError):
            await call
    terminations = [s for s in spans() if s.name == "qx_sandbox.sandbox.terminate"]
    assert [s.status.is_ok for s in terminations] == [False, False, True, True]
    assert terminations[2].attributes == {"qx_sandbox.backend": "e2b", "qx_sandbox.sandbox_id": "sbx-1"}
    assert terminations[3].attributes == {"qx_sandbox.backend": "e2b"}


async def test_a_hanging_kill_is_bounded(sandbox, e2b_sandbox_emulator):
    e2b_sandbox_emulator.delay("kill")
    with pytest.raises(SandboxTerminateError):
        await sandbox.terminate(timeout=0.5)
    assert sandbox.sandbox is not None
    e2b_sandbox_emulator.release()
    assert await e2b_sandbox_emulator.settled()


async def test_an_expired_sandbox_still_reports_results(sandbox, e2b_sandbox_emulator):
    e2b_sandbox_emulator.expire("sbx-1")
    result = await sandbox.execute_code("print(1)")
    assert result.status == ExecutionStatus.TIMEOUT
    await sandbox.terminate()  # the service no longer knows it: the kill answers "not found"
    assert sandbox.sandbox is None

