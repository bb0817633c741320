"""Construction, lazy start, rollback and teardown of the AgentCore sandbox,
against the loopback emulator through the real aioboto3 client."""

from __future__ import annotations

import asyncio
import datetime
import inspect
import logging
import os
import re
import subprocess
import sys

import botocore.exceptions
import pytest

from tests.agentcore_emulator.emulator import AgentCoreEmulator, unused_loopback_url
from vorn_tools.code_interpreter.errors import SandboxExecutionError, SandboxStartError, Stage

INTERPRETER = "aws.codeinterpreter.v1"
# Installed in the interpreter the emulator runs code with, so pip succeeds
# without reaching an index.
INSTALLED = "pytest"
MISSING = "vorn-definitely-missing-distribution"


# ---------------------------------------------------------------- construction


def test_defaults_contact_nothing(make_sandbox, agentcore_emulator, logs):
    sandbox = make_sandbox()
    assert (sandbox.region, sandbox.session_timeout, sandbox.language) == ("us-east-1", 600, "python")
    assert sandbox.sandbox_id is None
    assert sandbox.additional_packages == []
    assert (sandbox._client, sandbox._client_context, sandbox._is_started) == (None, None, False)
    assert type(sandbox)._BACKEND == "bedrock" and type(sandbox)._DEFAULT_UPLOAD_DIR is None
    assert logs.lines() == ["BedrockAgentCoreSandbox initialized in region us-east-1 (lazy start)"]
    assert agentcore_emulator.requests == []


def test_class_shape(bedrock):
    cls = bedrock.BedrockAgentCoreSandbox
    assert (cls.__module__, cls.__qualname__) == (bedrock.__name__, "BedrockAgentCoreSandbox")
    assert list(inspect.signature(cls).parameters) == [
        "region", "aws_access_key_id", "aws_secret_access_key", "language", "session_timeout",
        "sandbox_timeout", "aioboto3_session_kwargs", "additional_packages"]
    for name in ("_start_session", "execute_code", "execute_command", "download_file", "terminate",
                 "_ensure_started", "_parse_execution_response", "_write_files", "set_timeout"):
        assert inspect.iscoroutinefunction(getattr(cls, name)), name
    assert bedrock._NEVER_WRITTEN == (botocore.exceptions.ConnectionError,)


def test_the_package_imports_without_the_sdk():
    probe = (
        "import sys\n"
        "sys.modules['aioboto3'] = None\n"
        "import vorn_tools.code_interpreter.code_sandbox\n"
        "try:\n"
        "    import vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox\n"
        "except ImportError as exc:\n"
        "    print(type(exc).__name__, exc.name)\n")
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, env=dict(os.environ),
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ModuleNotFoundError aioboto3\n"


@pytest.mark.parametrize("kwargs, lifetime", [
    ({"sandbox_timeout": 120, "session_timeout": 900}, 120),
    ({"session_timeout": 900}, 900),
    ({"sandbox_timeout": 90.9}, 90),
    ({"sandbox_timeout": datetime.timedelta(minutes=2)}, 120),
    ({"language": "PYTHON"}, 600),
])
def test_accepted_arguments(make_sandbox, kwargs, lifetime):
    sandbox = make_sandbox(**kwargs)
    assert sandbox.session_timeout == lifetime
    assert sandbox.language == kwargs.get("language", "python")


@pytest.mark.parametrize("kwargs, error, message", [
    ({"language": "javascript"}, ValueError, "Bedrock AgentCore only supports Python, got: javascript"),
    ({"sandbox_timeout": 0}, ValueError, "sandbox timeout must be a positive number of seconds, got 0"),
    ({"sandbox_timeout": 0.5}, ValueError, "sandbox timeout must be a positive number of seconds, got 0.5"),
    ({"session_timeout": True}, ValueError, "sandbox timeout must be a positive number of seconds, got True"),
    ({"sandbox_timeout": "60"}, ValueError, "sandbox timeout must be a positive number of seconds, got '60'"),
    ({"aioboto3_session_kwargs": {"region_name": "eu-west-1"}}, TypeError,
     "aioboto3.session.Session() got multiple values for keyword argument 'region_name'"),
    # a repeated name is reported before a key that is no string, as the interpreter does
    ({"aioboto3_session_kwargs": {1: "x", "region_name": "eu-west-1"}}, TypeError,
     "aioboto3.session.Session() got multiple values for keyword argument 'region_name'"),
    ({"aioboto3_session_kwargs": {1: "x"}}, TypeError, "keywords must be strings"),
])
def test_rejected_arguments(bedrock, aws_env, kwargs, error, message):
    with pytest.raises(error) as caught:
        bedrock.BedrockAgentCoreSandbox(**kwargs)
    assert str(caught.value) == message


def test_session_options_reach_the_sdk_session(bedrock, aws_env, monkeypatch):
    made = []

    class FakeSession:
        def __init__(self, **kwargs):
            made.append(kwargs)

    class FakeModule:
        Session = FakeSession

    monkeypatch.setattr(bedrock, "aioboto3", FakeModule)
    bedrock.BedrockAgentCoreSandbox("eu-central-1", "AKIA", "secret",
                                    aioboto3_session_kwargs={"profile_name": "p"})
    bedrock.BedrockAgentCoreSandbox(aioboto3_session_kwargs={})
    assert made == [
        {"aws_access_key_id": "AKIA", "aws_secret_access_key": "secret", "region_name": "eu-central-1",
         "profile_name": "p"},
        {"aws_access_key_id": None, "aws_secret_access_key": None, "region_name": "us-east-1"},
    ]


@pytest.mark.parametrize("lifetime, packages, warned", [
    (299, ["numpy", "pandas"], True),
    (300, ["numpy"], False),
    (60, None, False),
])
def test_lifetime_below_install_budget_warns(make_sandbox, logs, lifetime, packages, warned):
    make_sandbox(sandbox_timeout=lifetime, additional_packages=packages)
    expected = (f"sandbox_timeout={lifetime}s is below the 300s install budget, so installing "
                f"{packages!r} may outlive the session. Pass sandbox_timeout=600 or higher when "
                "using additional_packages.")
    assert logs.lines(logging.WARNING) == ([expected] if warned else [])


async def test_set_timeout_only_warns(make_sandbox, agentcore_emulator, logs):
    sandbox = make_sandbox(sandbox_timeout=400)
    assert await sandbox.set_timeout(120) is None
    assert sandbox.session_timeout == 400 and sandbox.sandbox_id is None
    assert logs.lines(logging.WARNING) == [
        "set_timeout(120) has no effect on BedrockAgentCoreSandbox. Pass session_timeout to __init__ instead."]
    assert agentcore_emulator.requests == []


# ---------------------------------------------------------------- lazy start


async def test_first_use_starts_one_session(make_sandbox, agentcore_emulator, logs, spans):
    sandbox = make_sandbox(sandbox_timeout=700)
    result = await sandbox.execute_code("print('up')")
    assert result.stdout == "up\n"
    await sandbox.execute_code("print('again')")

    [start] = agentcore_emulator.requests_for("StartCodeInterpreterSession")
    assert (start.method, start.path) == ("PUT", f"/code-interpreters/{INTERPRETER}/sessions/start")
    assert re.fullmatch(r"bedrock-sandbox-\d{10}", start.body["name"])
    assert start.body["sessionTimeoutSeconds"] == 700
    session_id = sandbox.sandbox_id
    assert session_id == start.session_id
    assert [r.session_id for r in agentcore_emulator.requests_for("executeCode")] == [session_id] * 2
    assert f"Started Bedrock session {session_id} with 700s timeout" in logs.lines(logging.INFO)
    [create] = spans("qx_sandbox.sandbox.create")
    assert create.attributes["qx_sandbox.backend"] == "bedrock"
    assert create.attributes["qx_sandbox.sandbox_id"] == session_id


async def test_concurrent_first_calls_share_one_start(make_sandbox, agentcore_emulator):
    sandbox = make_sandbox(additional_packages=[INSTALLED])
    agentcore_emulator.faults.delay(0.3, operation="StartCodeInterpreterSession")
    results = await asyncio.gather(*(sandbox.execute_code(f"print({i})") for i in range(3)))
    assert [r.stdout for r in results] == ["0\n", "1\n", "2\n"]
    assert len(agentcore_emulator.requests_for("StartCodeInterpreterSession")) == 1
    codes = [r.arguments["code"] for r in agentcore_emulator.requests_for("executeCode")]
    # the installation ran once, before any of the callers' code
    assert len(codes) == 4 and INSTALLED in codes[0]
    assert all(INSTALLED not in code for code in codes[1:])


@pytest.mark.parametrize("fault, cause_type, transient", [
    ("AccessDeniedException", botocore.exceptions.ClientError, False),
    # botocore's connection errors are no builtin ConnectionError, so the
    # default classifier does not call a refused connection transient
    ("refused", botocore.exceptions.EndpointConnectionError, False),
])
async def test_failed_start_releases_and_next_call_restarts(make_sandbox, agentcore_emulator, logs,
                                                            monkeypatch, fault, cause_type, transient):
    if fault == "refused":
        monkeypatch.setenv("AWS_ENDPOINT_URL_BEDROCK_AGENTCORE", unused_loopback_url())
    else:
        agentcore_emulator.faults.error(fault, operation="StartCodeInterpreterSession")
    sandbox = make_sandbox()
    with pytest.raises(SandboxStartError) as caught:
        await sandbox.execute_code("print(1)")
    error = caught.value
    assert error.stage is Stage.SESSION_START
    assert isinstance(error.__cause__, cause_type)
    assert str(error) == f"Failed to start Bedrock session: {error.__cause__}"
    assert error.transient is transient
    record = logs.find("Failed to start Bedrock session: ")
    assert record.levelno == logging.ERROR and record.error_code == Stage.SESSION_START
    assert record.exc_text and "Traceback" in record.exc_text
    assert (sandbox._client, sandbox._client_context, sandbox._session_id, sandbox._is_started) == (
        None, None, None, False)
    assert agentcore_emulator.requests_for("StopCodeInterpreterSession") == []

    monkeypatch.setenv("AWS_ENDPOINT_URL_BEDROCK_AGENTCORE", agentcore_emulator.endpoint_url)
    result = await sandbox.execute_code("print(2)")
    assert result.stdout == "2\n" and sandbox.sandbox_id is not None


async def test_start_answer_without_session_id(bedrock, aws_env, monkeypatch):
    calls = []

    class Client:
        async def start_code_interpreter_session(self, **kwargs):
            calls.append("start")
            return {"codeInterpreterIdentifier": INTERPRETER}

        async def stop_code_interpreter_session(self, **kwargs):
            calls.append("stop")

    class Context:
        async def __aenter__(self):
            return Client()

        async def __aexit__(self, *exc_info):
            calls.append(("exit", exc_info))

    class Session:
        def __init__(self, **kwargs):
            pass

        def client(self, service, **options):
            calls.append(service)
            assert options["config"].retries == {"total_max_attempts": 1}
            return Context()

    monkeypatch.setattr(bedrock.aioboto3, "Session", Session)
    sandbox = bedrock.BedrockAgentCoreSandbox()
    with pytest.raises(SandboxStartError) as caught:
        await sandbox._ensure_started()
    assert isinstance(caught.value.__cause__, KeyError)
    assert str(caught.value) == "Failed to start Bedrock session: 'sessionId'"
    assert calls == ["bedrock-agentcore", "start", ("exit", (None, None, None))]
    assert sandbox._client_context is None


ARM_FAULT = {
    "500": lambda faults, operation: faults.error("InternalServerException", operation=operation),
    "429": lambda faults, operation: faults.error("ThrottlingException", operation=operation),
    "dropped": lambda faults, operation: faults.drop_connection(operation=operation),
}


@pytest.mark.parametrize("fault", sorted(ARM_FAULT))
@pytest.mark.parametrize("operation", ["StartCodeInterpreterSession", "executeCode", "StopCodeInterpreterSession"])
async def test_the_sdk_tries_each_call_once(make_sandbox, agentcore_emulator, logs, operation, fault):
    # Faults that the SDK retries by default; each affects one request only,
    # so a retry would get through and show up in the counts.
    assert "AWS_MAX_ATTEMPTS" not in os.environ
    ARM_FAULT[fault](agentcore_emulator.faults, operation)
    sandbox = make_sandbox()
    code = "open('runs.txt', 'a').write('ran\\n')"
    # A connection dropped before any answer is resent once by the HTTP
    # library itself, for idempotent requests only: the start and the stop
    # (PUT; a resent start carries the same client token), never the code run
    # (POST).
    sent = 2 if fault == "dropped" and operation != "executeCode" else 1
    expected = {"StartCodeInterpreterSession": 1, "executeCode": 1, "StopCodeInterpreterSession": 1, operation: sent}
    if operation == "StartCodeInterpreterSession" and sent == 1:
        with pytest.raises(SandboxStartError):
            await sandbox.execute_code(code)
        assert agentcore_emulator.request_counts() == {operation: 1}
        assert agentcore_emulator.sessions == {}
        return
    result = await sandbox.execute_code(code)
    workdir = agentcore_emulator.session_dir(sandbox.sandbox_id)
    await sandbox.terminate()
    assert agentcore_emulator.request_counts() == expected
    assert len(agentcore_emulator.sessions) == 1
    starts = agentcore_emulator.requests_for("StartCodeInterpreterSession")
    assert len({r.body["clientToken"] for r in starts}) == 1
    if operation == "executeCode":
        assert result.status.value == ("error" if fault == "429" else "unknown")
        assert not (workdir / "runs.txt").exists()
    else:
        assert (workdir / "runs.txt").read_text() == "ran\n"
    if operation == "StopCodeInterpreterSession" and sent == 1:
        logs.find("Error stopping session: ")


async def test_one_attempt_is_merged_into_the_session_defaults(make_sandbox, agentcore_emulator):
    from aiobotocore.session import get_session
    from botocore.config import Config

    core = get_session()
    core.set_default_client_config(
        Config(user_agent_appid="host-app", retries={"max_attempts": 6, "mode": "standard"}))
    sandbox = make_sandbox(aioboto3_session_kwargs={"botocore_session": core})
    agentcore_emulator.faults.error("InternalServerException", operation="executeCode")
    result = await sandbox.execute_code("print(1)")
    assert result.status.value == "unknown"
    assert agentcore_emulator.request_counts() == {"StartCodeInterpreterSession": 1, "executeCode": 1}
    # the host's other client settings still apply
    for request in agentcore_emulator.requests:
        assert "app/host-app" in request.headers["user-agent"]


async def test_credentials_given_to_the_constructor_are_masked(make_sandbox, agentcore_emulator, logs, spans,
                                                              secrets):
    key = secrets("secret-key", register=False)
    token = secrets("session-token", register=False)
    agentcore_emulator.faults.error("AccessDeniedException", operation="StartCodeInterpreterSession",
                                    message=f"signature of {key} with token {token} does not match")
    sandbox = make_sandbox(aws_access_key_id="AKIAEMULATOR000TEST", aws_secret_access_key=key,
                           aioboto3_session_kwargs={"aws_session_token": token})
    with pytest.raises(SandboxStartError) as caught:
        await sandbox.execute_code("print(1)")
    [start] = agentcore_emulator.requests_for("StartCodeInterpreterSession")
    assert start.headers["x-amz-security-token"] == token  # the SDK did use them
    record = logs.find("Failed to start Bedrock session: ")
    [create] = spans("qx_sandbox.sandbox.create")
    [event] = [e for e in create.events if e.name == "exception"]
    texts = [str(caught.value), record.getMessage(), record.exc_text,
             event.attributes["exception.message"], event.attributes["exception.stacktrace"]]
    for text in texts:
        assert key not in text and token not in text
    assert str(caught.value) == (
        "Failed to start Bedrock session: An error occurred (AccessDeniedException) when calling the "
        "StartCodeInterpreterSession operation: signature of [SECRET] with token [SECRET] does not match")


async def test_failed_install_stops_the_new_session(make_sandbox, agentcore_emulator):
    sandbox = make_sandbox(additional_packages=[MISSING])
    with pytest.raises(SandboxExecutionError) as caught:
        await sandbox.execute_code("print(1)")
    assert caught.value.stage is Stage.PACKAGE_INSTALL
    assert str(caught.value).startswith(f"Failed to install additional packages ['{MISSING}']: ")
    [start] = agentcore_emulator.requests_for("StartCodeInterpreterSession")
    [stop] = agentcore_emulator.requests_for("StopCodeInterpreterSession")
    assert stop.session_id == start.session_id
    assert agentcore_emulator.active_sessions() == []
    assert (sandbox._client, sandbox._client_context, sandbox._session_id, sandbox._is_started) == (
        None, None, None, False)
    # the caller's code never ran
    assert len(agentcore_emulator.requests_for("executeCode")) == 1


async def test_cancelled_start_releases_the_client(make_sandbox, agentcore_emulator, logs):
    agentcore_emulator.faults.delay(30, operation="StartCodeInterpreterSession")
    sandbox = make_sandbox()
    task = asyncio.create_task(sandbox.execute_code("print(1)"))
    while not agentcore_emulator.requests_for("StartCodeInterpreterSession"):
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert sandbox._client_context is None and sandbox._is_started is False
    assert logs.lines(logging.ERROR) == []
    assert await agentcore_emulator.requests_for("StartCodeInterpreterSession")[0].client_closed_soon()


# ---------------------------------------------------------------- terminate


async def test_terminate_without_session(make_sandbox, agentcore_emulator, logs, spans):
    sandbox = make_sandbox()
    with pytest.raises(ValueError, match=r"^`timeout` must be positive$"):
        await sandbox.terminate(timeout=0)
    await sandbox.terminate()
    await sandbox.terminate()
    assert agentcore_emulator.requests == []
    assert len(logs.records) == 1  # the construction line only
    assert all("qx_sandbox.sandbox_id" not in s.attributes for s in spans("qx_sandbox.sandbox.terminate"))


async def test_terminate_then_restart_installs_again(make_sandbox, agentcore_emulator, logs):
    sandbox = make_sandbox(additional_packages=[INSTALLED])
    await sandbox.execute_code("print(1)")
    first = sandbox.sandbox_id
    await sandbox.terminate()
    [stop] = agentcore_emulator.requests_for("StopCodeInterpreterSession")
    assert stop.query == {"sessionId": first}
    assert f"Stopped Bedrock session {first}" in logs.lines(logging.INFO)
    assert sandbox.sandbox_id is None and sandbox._client_context is None
    await sandbox.terminate()  # nothing left to do
    assert len(agentcore_emulator.requests_for("StopCodeInterpreterSession")) == 1

    await sandbox.execute_code("print(2)")
    assert sandbox.sandbox_id not in (None, first)
    installs = [r for r in agentcore_emulator.requests_for("executeCode") if INSTALLED in r.arguments["code"]]
    assert [r.session_id for r in installs] == [first, sandbox.sandbox_id]


@pytest.mark.parametrize("arm, timeout, text", [
    (lambda faults: faults.error("InternalServerException", operation="StopCodeInterpreterSession"), 10,
     "An error occurred (InternalServerException) when calling the StopCodeInterpreterSession operation "
     "(reached max retries: 0): emulated InternalServerException"),
    (lambda faults: faults.delay(30, operation="StopCodeInterpreterSession"), 0.2, ""),
])
async def test_failed_stop_is_logged_and_still_releases(started, agentcore_emulator, logs, arm, timeout, text):
    arm(agentcore_emulator.faults)
    await started.terminate(timeout=timeout)
    record = logs.find("Error stopping session: ")
    assert record.getMessage() == f"Error stopping session: {text}"
    assert record.levelno == logging.WARNING and record.error_code == Stage.TERMINATE
    assert (started._client, started._client_context, started._session_id, started._is_started) == (
        None, None, None, False)


async def test_a_failing_context_exit_is_logged(started, logs, monkeypatch):
    context = started._client_context

    async def broken_exit(*exc_info):
        raise RuntimeError("exit broke")

    release = context.__aexit__
    monkeypatch.setattr(context, "__aexit__", broken_exit)
    await started.terminate()
    assert "Error closing client context: exit broke" in logs.lines(logging.WARNING)
    assert started._client_context is None
    await release(None, None, None)


async def test_a_refused_connection_during_execution(bedrock, aws_env, monkeypatch, logs):
    own = AgentCoreEmulator().start()
    try:
        monkeypatch.setenv("AWS_ENDPOINT_URL_BEDROCK_AGENTCORE", own.endpoint_url)
        sandbox = bedrock.BedrockAgentCoreSandbox()
        await sandbox._ensure_started()
    finally:
        own.stop()
    await asyncio.sleep(0.05)  # let the client notice the closed keep-alive connection
    result = await sandbox.execute_code("print(1)")
    assert result.status.value == "error"
    assert result.failure.exception_type == "botocore.exceptions.EndpointConnectionError"
    assert result.failure.retry_safe is True
    assert result.error.startswith("Could not connect to the endpoint URL")
    assert f"Code execution failed: {result.error}" in logs.lines(logging.ERROR)
    await sandbox.terminate()  # the stop fails and is only logged
    assert logs.find("Error stopping session: ").error_code == Stage.TERMINATE
