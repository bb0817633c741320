"""Code and command execution on the AgentCore sandbox: every outcome is a
result with a status and, for transport failures, a retry verdict."""

from __future__ import annotations

import asyncio
import logging
import socket
import time
from types import SimpleNamespace

import aiohttp
import botocore.exceptions
import pytest

from vorn_inference.schema import Attachment

from tests.agentcore_emulator.emulator import AgentCoreEmulator

OK, ERROR, TIMEOUT, UNKNOWN = "success", "error", "timeout", "unknown"


def summary(result):
    failure = result.failure
    return (result.status.value, result.error,
            None if failure is None else (failure.exception_type, failure.retry_safe))


async def test_success_with_output(started, agentcore_emulator, spans):
    seen = []
    result = await started.execute_code("import sys\nprint('out')\nprint('warn', file=sys.stderr)",
                                        on_stdout=seen.append, on_stderr=seen.append, extra_option=1)
    assert summary(result) == (OK, "", None)
    assert (result.stdout, result.stderr, result.text, result.exit_code) == ("out\n", "warn\n", "out\n", 0)
    assert isinstance(result.duration_ms, int) and result.duration_ms >= 0
    assert seen == []
    [request] = agentcore_emulator.requests_for("executeCode")
    assert request.body == {"name": "executeCode", "arguments": {
        "language": "python", "code": "import sys\nprint('out')\nprint('warn', file=sys.stderr)"}}
    assert request.session_id == started.sandbox_id
    [span] = spans("qx_sandbox.execute_code")
    assert dict(span.attributes) == {"qx_sandbox.backend": "bedrock", "qx_sandbox.sandbox_id": started.sandbox_id,
                                     "qx_sandbox.status": "success"}


async def test_language_goes_on_the_wire_in_lower_case(make_sandbox, agentcore_emulator):
    sandbox = make_sandbox(language="PyThOn")
    result = await sandbox.execute_code("print(1)")
    assert result.status.value == OK and sandbox.language == "PyThOn"
    assert agentcore_emulator.requests_for("executeCode")[0].arguments["language"] == "python"


@pytest.mark.parametrize("code, error", [
    ("print('before')\nraise ValueError('boom')", "ValueError: boom"),
    ("class OopsError(Exception): pass\nraise OopsError('custom')", "OopsError: custom"),
    ("import sys\nsys.stderr.write('KeyError: first\\n  RuntimeError: last  \\nnote\\n')\nsys.exit(1)",
     "RuntimeError: last"),
    ("import sys\nsys.stderr.write('nothing matches\\n')\nsys.exit(2)", "Execution failed"),
    ("import sys\nsys.exit(5)", "Execution failed"),  # flagged with an empty stderr
])
async def test_failed_code(started, code, error):
    result = await started.execute_code(code)
    assert summary(result) == (ERROR, error, None)
    assert result.text == error and result.exit_code == 1
    assert result.stdout == ("before\n" if "before" in code else "")


async def test_flagged_results_never_succeed(started, agentcore_emulator):
    faults = agentcore_emulator.faults
    faults.error_result_with_empty_stderr(stdout="partial\n")
    faults.error_result_without_structured_content(text="Traceback\nRuntimeError: from content")
    faults.error_result_without_structured_content(text="service says no")
    faults.error_result_without_structured_content(text=" \n\t")
    faults.script([{"content": [], "isError": True}], operation="executeCode")
    faults.script([
        {"structuredContent": {"stdout": "1\n", "stderr": "KeyError: 'a'\n"}, "isError": True},
        {"structuredContent": {"stdout": "2\n", "stderr": "tail\n"}, "isError": False},
        {"result_without_result": True},
    ], operation="executeCode")
    faults.script([{"structuredContent": {"stdout": "fine\n"}, "isError": False}, {"isError": False}],
                  operation="executeCode")
    outcomes = [await started.execute_code("print(1)") for _ in range(7)]
    assert [(r.status.value, r.error, r.stdout, r.stderr) for r in outcomes] == [
        (ERROR, "Execution failed", "partial\n", ""),
        (ERROR, "RuntimeError: from content", "", ""),
        (ERROR, "service says no", "", ""),
        (ERROR, "Execution failed", "", ""),  # blank content text
        (ERROR, "Execution failed", "", ""),
        (ERROR, "KeyError: 'a'", "2\n", "tail\n"),
        (OK, "", "fine\n", ""),
    ]


NO_RESULT = "No result was received: the response stream ended without one, so whether the code ran is unknown"


@pytest.mark.parametrize("how", ["empty", "truncated", "unknown"])
async def test_a_stream_without_a_result_is_unknown(started, agentcore_emulator, logs, spans, how):
    agentcore_emulator.faults.end_without_result(how)
    result = await started.execute_code("print(1)")
    assert summary(result) == (UNKNOWN, NO_RESULT, ("builtins.EOFError", False))
    assert (result.stdout, result.stderr, result.text, result.exit_code) == ("", "", NO_RESULT, 1)
    assert logs.lines(logging.ERROR) == [f"Error parsing execution response: {NO_RESULT}"]
    assert spans("qx_sandbox.execute_code")[0].attributes["qx_sandbox.status"] == UNKNOWN


async def test_events_without_a_result_before_one_that_has_it(started, agentcore_emulator, logs):
    agentcore_emulator.faults.unknown_events(2, operation="executeCode")
    agentcore_emulator.faults.script([{}, {"structuredContent": {"stdout": "late\n"}, "isError": False}],
                                     operation="executeCode")
    result = await started.execute_code("print(1)")
    assert (summary(result), result.stdout) == ((OK, "", None), "late\n")
    assert logs.lines(logging.ERROR) == []


async def test_time_limit(started, agentcore_emulator, logs, spans):
    agentcore_emulator.faults.delay(30, operation="executeCode")
    result = await started.execute_code("print(1)", timeout=0.25)
    assert summary(result) == (TIMEOUT, "Execution exceeded timeout of 0.25 seconds", None)
    assert (result.stdout, result.stderr) == ("", "")
    assert logs.lines(logging.WARNING) == ["Code execution exceeded timeout of 0.25s"]
    assert spans("qx_sandbox.execute_code")[0].attributes["qx_sandbox.status"] == TIMEOUT
    assert await agentcore_emulator.requests_for("executeCode")[0].client_closed_soon()
    # the session stays usable
    assert (await started.execute_code("print(2)")).stdout == "2\n"


async def test_no_client_side_limit_for_zero(started, agentcore_emulator):
    agentcore_emulator.faults.delay(0.3, operation="executeCode")
    result = await started.execute_code("print(1)", timeout=0)
    assert summary(result) == (OK, "", None)


@pytest.mark.parametrize("response, failure_type", [
    ({}, KeyError),
    ({"stream": 42}, TypeError),
    (None, TypeError),  # not even a mapping: the best-effort close must not raise either
])
async def test_unreadable_answers_end_the_drain(started, logs, response, failure_type):
    stdout, stderr, error, failure = await started._parse_execution_response(response)
    assert (stdout, stderr, error) == ("", "", "")
    assert isinstance(failure, failure_type)
    assert logs.lines(logging.ERROR) == [f"Error parsing execution response: {failure}"]


async def _ready(value):
    return value


class _EndsInItsOwnAnext:
    """An event stream whose ``__anext__`` itself raises StopAsyncIteration
    once the events are out, which ``async for`` takes as the end."""

    def __init__(self, events):
        self.events = list(events)

    def __aiter__(self):
        return self

    def __anext__(self):
        if not self.events:
            raise StopAsyncIteration
        return _ready(self.events.pop(0))


async def test_a_stream_may_end_in_its_own_anext(started, logs):
    executed = {"result": {"structuredContent": {"stdout": "out\n", "stderr": ""}, "isError": False}}
    drained = await started._parse_execution_response({"stream": _EndsInItsOwnAnext([executed])})
    assert drained == ("out\n", "", "", None)
    read = {"result": {"content": [{"type": "resource", "resource": {"text": "data"}}]}}
    assert await started._parse_file_response({"stream": _EndsInItsOwnAnext([{}, read])}) == b"data"
    assert await started._parse_file_response({"stream": _EndsInItsOwnAnext([])}) is None
    assert logs.lines(logging.ERROR) == []


def _client_error_text(kind):
    # botocore names the spent retries of the kinds it retries by default
    retried = " (reached max retries: 0)" if kind in ("ThrottlingException", "InternalServerException") else ""
    return (f"An error occurred ({kind}) when calling the InvokeCodeInterpreter operation{retried}: "
            f"emulated {kind}")


@pytest.mark.parametrize("kind, status, retry_safe, log_prefix", [
    ("ValidationException", ERROR, True, "Code execution rejected: "),
    ("AccessDeniedException", ERROR, True, "Code execution rejected: "),
    ("ThrottlingException", ERROR, True, "Code execution rejected: "),
    ("InternalServerException", UNKNOWN, False, "Code execution failed server-side: "),
])
async def test_service_errors(started, agentcore_emulator, logs, spans, kind, status, retry_safe, log_prefix):
    agentcore_emulator.faults.error(kind, operation="executeCode")
    result = await started.execute_code("print(1)")
    text = _client_error_text(kind)
    assert summary(result) == (status, text, (f"botocore.errorfactory.{kind}", retry_safe))
    assert logs.lines(logging.ERROR) == [log_prefix + text]
    assert spans("qx_sandbox.execute_code")[0].attributes["qx_sandbox.status"] == status


@pytest.mark.parametrize("response, refusal", [
    ({"ResponseMetadata": {"HTTPStatusCode": 400}}, True),
    ({"ResponseMetadata": {"HTTPStatusCode": 499}}, True),
    ({"ResponseMetadata": {"HTTPStatusCode": 399}}, False),
    ({"ResponseMetadata": {"HTTPStatusCode": 500}}, False),
    ({"ResponseMetadata": {"HTTPStatusCode": "403"}}, False),
    ({"ResponseMetadata": {}}, False),
    ({}, False),
])
def test_refusal_needs_an_integer_4xx_status(bedrock, response, refusal):
    error = botocore.exceptions.ClientError({"Error": {"Code": "X"}, **response}, "InvokeCodeInterpreter")
    assert bedrock.BedrockAgentCoreSandbox._is_refusal(error) is refusal


@pytest.mark.parametrize("arm, exception_type", [
    (lambda faults: faults.break_stream(after_events=1, operation="executeCode"),
     "aiohttp.client_exceptions.ClientPayloadError"),
    (lambda faults: faults.exception_event("internalServerException", after_events=1, operation="executeCode"),
     "botocore.exceptions.EventStreamError"),
])
async def test_stream_breaking_after_partial_output(started, agentcore_emulator, logs, spans, arm,
                                                    exception_type, monkeypatch):
    arm(agentcore_emulator.faults)
    closed = []
    close = type(started)._close_stream

    async def recording_close(response):
        closed.append(response)
        await close(response)

    monkeypatch.setattr(type(started), "_close_stream", staticmethod(recording_close))
    result = await started.execute_code("print('partial')")
    assert len(closed) == 1  # the broken stream is released, not left open
    assert result.status.value == UNKNOWN
    assert result.stdout == "partial\n" and result.error
    assert (result.failure.exception_type, result.failure.retry_safe) == (exception_type, False)
    assert logs.lines(logging.ERROR) == [f"Error parsing execution response: {result.error}"]
    assert spans("qx_sandbox.execute_code")[0].attributes["qx_sandbox.status"] == UNKNOWN


async def test_dropped_connection_is_unknown(started, agentcore_emulator, logs):
    agentcore_emulator.faults.drop_connection(operation="executeCode")
    result = await started.execute_code("print(1)")
    assert summary(result)[0::2] == (UNKNOWN, ("botocore.exceptions.ConnectionClosedError", False))
    assert logs.lines(logging.ERROR) == [f"Code execution failed: {result.error}"]


@pytest.mark.parametrize("how, status, retry_safe, received", [
    ("reset after the whole request", UNKNOWN, False, 1),
    ("nothing listening", ERROR, True, 0),
])
async def test_a_connection_error_is_safe_to_repeat_only_before_sending(bedrock, aws_env, monkeypatch, logs, spans,
                                                                        how, status, retry_safe, received):
    # The SDK reports both as EndpointConnectionError; only the second one
    # proves that the request never left the client.
    own = AgentCoreEmulator().start()
    monkeypatch.setenv("AWS_ENDPOINT_URL_BEDROCK_AGENTCORE", own.endpoint_url)
    sandbox = bedrock.BedrockAgentCoreSandbox()
    try:
        await sandbox._ensure_started()
        url = f'"{own.endpoint_url}/code-interpreters/aws.codeinterpreter.v1/tools/invoke"'
        if how == "nothing listening":
            own.stop()
            await asyncio.sleep(0.05)  # let the client notice the closed keep-alive connection
        else:
            own.faults.reset_connection(operation="executeCode")
        result = await sandbox.execute_code("print(1)")
        assert summary(result) == (status, f"Could not connect to the endpoint URL: {url}",
                                   ("botocore.exceptions.EndpointConnectionError", retry_safe))
        assert (result.stdout, result.exit_code) == ("", 1)
        assert logs.lines(logging.ERROR) == [f"Code execution failed: {result.error}"]
        assert spans("qx_sandbox.execute_code")[0].attributes["qx_sandbox.status"] == status
        sent = own.requests_for("executeCode")
        assert len(sent) == received
        assert [r.arguments for r in sent] == [{"language": "python", "code": "print(1)"}] * received
    finally:
        await sandbox.terminate()
        own.stop()


async def test_concurrent_runs_on_reset_connections(started, agentcore_emulator):
    agentcore_emulator.faults.reset_connection(operation="executeCode", times=8)
    results = await asyncio.gather(*(started.execute_code(f"print({i})") for i in range(8)))
    assert {summary(r)[0::2] for r in results} == {
        (UNKNOWN, ("botocore.exceptions.EndpointConnectionError", False))}
    codes = sorted(r.arguments["code"] for r in agentcore_emulator.requests_for("executeCode"))
    assert codes == sorted(f"print({i})" for i in range(8))  # each sent once, none repeated
    assert (await started.execute_code("print('after')")).stdout == "after\n"


def _aiohttp_connector_error():
    return aiohttp.ClientConnectorError(SimpleNamespace(host="127.0.0.1", port=9, ssl=True),
                                        ConnectionRefusedError(111, "refused"))


@pytest.mark.parametrize("make, retry_safe", [
    (lambda: botocore.exceptions.EndpointConnectionError(endpoint_url="u", error=_aiohttp_connector_error()), True),
    (lambda: botocore.exceptions.EndpointConnectionError(endpoint_url="u", error=socket.gaierror(-2, "unknown")),
     True),
    (lambda: botocore.exceptions.EndpointConnectionError(endpoint_url="u", error=ConnectionResetError(104, "reset")),
     False),
    (lambda: botocore.exceptions.EndpointConnectionError(endpoint_url="u"), False),
    (lambda: botocore.exceptions.ConnectTimeoutError(endpoint_url="u"), True),
    (lambda: botocore.exceptions.SSLError(endpoint_url="u", error="handshake"), True),
    (lambda: botocore.exceptions.ProxyConnectionError(proxy_url="p", error="refused"), True),
    (lambda: botocore.exceptions.ConnectionClosedError(endpoint_url="u"), False),
    (lambda: botocore.exceptions.ReadTimeoutError(endpoint_url="u"), False),
], ids=["connector", "dns", "reset", "no-cause", "connect-timeout", "tls", "proxy", "closed", "read-timeout"])
def test_what_proves_a_request_never_left(bedrock, make, retry_safe):
    error = make()
    result = bedrock.BedrockAgentCoreSandbox()._transport_failure_result(error, "print(1)", time.time())
    assert (result.status.value, result.failure.retry_safe) == (ERROR if retry_safe else UNKNOWN, retry_safe)


PROVIDER_ECHOES = {
    "refusal": lambda faults, echo: faults.error("AccessDeniedException", operation="executeCode", message=echo),
    "server-side": lambda faults, echo: faults.error("InternalServerException", operation="executeCode",
                                                     message=echo),
    "exception event": lambda faults, echo: faults.exception_event("validationException", operation="executeCode",
                                                                   message=echo),
    "flagged result without output": lambda faults, echo: faults.error_result_without_structured_content(
        text=f"RuntimeError: {echo}"),
    "upload": lambda faults, echo: faults.error("ValidationException", operation="writeFiles", message=echo),
}


@pytest.mark.parametrize("where", sorted(PROVIDER_ECHOES))
async def test_provider_texts_in_results_are_masked(started, agentcore_emulator, secrets, where):
    secret = secrets()
    PROVIDER_ECHOES[where](agentcore_emulator.faults, f"rejected token {secret} for this call")
    result = await started.execute_code("print(1)", files=[Attachment.from_bytes(b"x", filename="a.txt")])
    assert result.status.value != OK
    assert "rejected token [SECRET] for this call" in result.error
    assert secret not in result.error and secret not in result.text


async def test_the_programs_own_output_is_not_masked(started, secrets):
    secret = secrets()
    result = await started.execute_code(f"print({secret!r})\nraise ValueError({secret!r})")
    assert summary(result) == (ERROR, f"ValueError: {secret}", None)
    assert result.stdout == f"{secret}\n" and f"ValueError: {secret}" in result.stderr


async def test_upload_failure_sends_nothing(started, agentcore_emulator, logs, spans):
    agentcore_emulator.faults.error("ValidationException", operation="writeFiles")
    result = await started.execute_code("print(1)", files=[Attachment.from_bytes(b"x", filename="a.txt")])
    expected = ("Failed to upload 1 file(s) to sandbox backend 'bedrock': "
                "An error occurred (ValidationException) when calling the InvokeCodeInterpreter operation: "
                "emulated ValidationException")
    assert summary(result) == (ERROR, expected, None)
    assert agentcore_emulator.requests_for("executeCode") == []
    assert f"Upload before execution failed: {expected}" in logs.lines(logging.ERROR)
    assert spans("qx_sandbox.execute_code")[0].attributes["qx_sandbox.status"] == ERROR


async def test_every_failed_write_is_reported(started, agentcore_emulator):
    agentcore_emulator.faults.script([
        {"content": [{"type": "text", "text": "first"}], "isError": True},
        {"content": [{"type": "text", "text": "fine"}], "isError": False},
        {"content": [{"type": "text", "text": "second"}], "isError": True},
    ], operation="writeFiles")
    files = [Attachment.from_bytes(b"1", filename="one.txt"), Attachment.from_bytes(b"2", filename="two.txt")]
    result = await started.execute_code("print(1)", files=files)
    first = {"content": [{"type": "text", "text": "first"}], "isError": True}
    second = {"content": [{"type": "text", "text": "second"}], "isError": True}
    assert result.error == f"Failed to upload 2 file(s) to sandbox backend 'bedrock': {first!r}; {second!r}"
    [write] = agentcore_emulator.requests_for("writeFiles")
    assert write.arguments == {"content": [{"path": "one.txt", "blob": b"1"}, {"path": "two.txt", "blob": b"2"}]}


async def test_upload_then_run_then_download(started, agentcore_emulator):
    payload = bytes(range(256)) * 3
    result = await started.execute_code(
        "data = open('in/payload.bin', 'rb').read()\n"
        "open('out.bin', 'wb').write(data[::-1])\n"
        "open('note.txt', 'w', encoding='utf-8').write('grüße')\n"
        "print(len(data))",
        files=[Attachment.from_bytes(payload, filename="payload.bin")], upload_dir="in/")
    assert result.stdout == f"{len(payload)}\n"
    [write] = agentcore_emulator.requests_for("writeFiles")
    assert write.arguments["content"] == [{"path": "in/payload.bin", "blob": payload}]
    assert await started.download_file("out.bin") == payload[::-1]
    assert await started.download_file("/note.txt") == "grüße".encode()
    agentcore_emulator.faults.read_files_as_image = True
    assert await started.download_file("out.bin") == payload[::-1]


async def test_command_wrapper_is_exact(started, agentcore_emulator):
    result = await started.execute_command("echo hi", env={"K": "v"}, timeout=20)
    assert result.code == (
        "import os\n"
        "os.environ['K'] = 'v'\n"
        "import subprocess\n"
        "_r = subprocess.run('echo hi', shell=True, capture_output=True, text=True)\n"
        "print(_r.stdout, end='')\n"
        "import sys; sys.stderr.write(_r.stderr); sys.exit(_r.returncode)\n")
    assert result.stdout == "hi\n"
    bare = await started.execute_command("true")
    assert bare.code.startswith("import subprocess\n_r = subprocess.run('true', ")


async def test_command_text_reaches_the_shell_unchanged(started, spans):
    tricky = "it's \"quoted\" \\back\\slash\nsecond line\t{brace}"
    env = {"TRICKY_VALUE": tricky, "OTHER": "'"}
    result = await started.execute_command(
        "printf '%s|%s' \"$TRICKY_VALUE\" \"$OTHER\"; echo\necho 'it'\"'\"'s' \"\\\\\"", env=env)
    assert result.status.value == OK, result.stderr
    assert result.stdout == f"{tricky}|'\nit's \\\n"
    [span] = spans("qx_sandbox.execute_command")
    assert span.attributes["qx_sandbox.status"] == OK
    assert span.attributes["qx_sandbox.sandbox_id"] == started.sandbox_id
    [inner] = spans("qx_sandbox.execute_code")
    assert inner.parent.span_id == span.context.span_id


async def test_command_exiting_non_zero(started):
    result = await started.execute_command("echo out; echo 'ValueError: bad input' >&2; exit 3")
    assert summary(result) == (ERROR, "ValueError: bad input", None)
    assert (result.stdout, result.exit_code) == ("out\n", 1)
    silent = await started.execute_command("exit 4")
    assert summary(silent) == (ERROR, "Execution failed", None)


@pytest.mark.parametrize("call", [
    lambda sandbox: sandbox.execute_code("print(1)"),
    lambda sandbox: sandbox.execute_command("echo 1"),
])
async def test_cancellation_passes_through(started, agentcore_emulator, logs, call):
    agentcore_emulator.faults.delay(30, operation="executeCode")
    task = asyncio.create_task(call(started))
    while not agentcore_emulator.requests_for("executeCode"):
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert logs.records == []
    assert await agentcore_emulator.requests_for("executeCode")[0].client_closed_soon()
