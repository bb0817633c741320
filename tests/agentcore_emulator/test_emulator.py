"""Self-check of the AgentCore emulator through the real aioboto3 client."""

from __future__ import annotations

import asyncio
import socket
import time

import aioboto3
import aiohttp
import botocore.exceptions
from botocore.config import Config
import pytest
import pytest_asyncio

from .emulator import unused_loopback_url

INTERPRETER = "aws.codeinterpreter.v1"
# The environment leaves the SDK's retries at their defaults: these checks
# want to see every answer as the emulator gave it, so one attempt per call.
ONE_ATTEMPT = Config(retries={"total_max_attempts": 1})


@pytest_asyncio.fixture
async def client(aws_env):
    async with aioboto3.Session().client("bedrock-agentcore", config=ONE_ATTEMPT) as agentcore:
        yield agentcore


@pytest_asyncio.fixture
async def session_id(client):
    started = await client.start_code_interpreter_session(
        codeInterpreterIdentifier=INTERPRETER, name="emulator-check", sessionTimeoutSeconds=600)
    return started["sessionId"]


async def invoke(client, session_id, name, arguments):
    return await client.invoke_code_interpreter(
        codeInterpreterIdentifier=INTERPRETER, sessionId=session_id, name=name,
        arguments=arguments)


async def drain(response):
    """All events of an invoke stream, and the error that ended it early."""
    events, error = [], None
    stream = response["stream"]
    try:
        async for event in stream:
            events.append(event)
    except Exception as exc:  # noqa: BLE001 - the caller inspects it
        error = exc
    finally:
        stream.close()
    return events, error


async def run(client, session_id, name, arguments):
    events, error = await drain(await invoke(client, session_id, name, arguments))
    assert error is None
    assert len(events) == 1
    return events[0]["result"]


@pytest.mark.asyncio
async def test_session_round_trip(client, agentcore_emulator):
    started = await client.start_code_interpreter_session(
        codeInterpreterIdentifier=INTERPRETER, name="bedrock-sandbox-1700000000",
        sessionTimeoutSeconds=600)
    sid = started["sessionId"]
    assert started["codeInterpreterIdentifier"] == INTERPRETER
    assert started["createdAt"].year >= 2024  # parsed by botocore as a timestamp
    start_request = agentcore_emulator.requests_for("StartCodeInterpreterSession")[0]
    assert (start_request.method, start_request.path) == (
        "PUT", f"/code-interpreters/{INTERPRETER}/sessions/start")
    assert start_request.body["name"] == "bedrock-sandbox-1700000000"
    assert start_request.body["sessionTimeoutSeconds"] == 600
    assert len(start_request.body["clientToken"]) >= 33
    workdir = agentcore_emulator.session_dir(sid)

    payload = bytes(range(256))
    written = await run(client, sid, "writeFiles", {"content": [
        {"path": "data/payload.bin", "blob": payload},
        {"path": "/abs/note.txt", "blob": "grüße\n".encode()},
    ]})
    assert written["isError"] is False
    write_request = agentcore_emulator.requests_for("writeFiles")[0]
    assert write_request.headers["x-amzn-code-interpreter-session-id"] == sid
    assert isinstance(write_request.body["arguments"]["content"][0]["blob"], str)  # base64 on the wire
    assert write_request.arguments["content"][0] == {"path": "data/payload.bin", "blob": payload}
    assert (workdir / "data" / "payload.bin").read_bytes() == payload
    assert (workdir / "abs" / "note.txt").read_text(encoding="utf-8") == "grüße\n"

    executed = await run(client, sid, "executeCode", {
        "language": "python",
        "code": "import hashlib\nprint(hashlib.sha256(open('data/payload.bin','rb').read()).hexdigest())",
    })
    import hashlib
    assert executed["structuredContent"]["stdout"] == hashlib.sha256(payload).hexdigest() + "\n"
    assert executed["structuredContent"]["exitCode"] == 0
    assert executed["isError"] is False

    read = await run(client, sid, "readFiles", {"paths": ["data/payload.bin", "/abs/note.txt"]})
    blob_item, text_item = read["content"]
    assert blob_item["type"] == "resource" and blob_item["resource"]["blob"] == payload
    assert text_item["resource"]["text"] == "grüße\n"

    agentcore_emulator.faults.read_files_as_image = True
    image = await run(client, sid, "readFiles", {"paths": ["data/payload.bin"]})
    assert image["content"] == [{"type": "image", "data": payload,
                                 "mimeType": "application/octet-stream"}]

    await client.stop_code_interpreter_session(codeInterpreterIdentifier=INTERPRETER, sessionId=sid)
    stop_request = agentcore_emulator.requests_for("StopCodeInterpreterSession")[0]
    assert stop_request.query == {"sessionId": sid}
    assert agentcore_emulator.active_sessions() == []


@pytest.mark.asyncio
@pytest.mark.parametrize("name, arguments, exit_code, stdout, stderr_part", [
    ("executeCode", {"language": "python", "code": "print('hi')"}, 0, "hi\n", ""),
    ("executeCode", {"language": "python", "code": "print('before')\nraise ValueError('boom')"},
     1, "before\n", "ValueError: boom"),
    ("executeCommand", {"command": "echo out; echo err >&2; exit 3"}, 3, "out\n", "err"),
])
async def test_execution_results(client, session_id, name, arguments, exit_code, stdout,
                                 stderr_part):
    result = await run(client, session_id, name, arguments)
    structured = result["structuredContent"]
    assert structured["exitCode"] == exit_code
    assert structured["stdout"] == stdout
    assert stderr_part in structured["stderr"]
    assert result["isError"] is (exit_code != 0)


@pytest.mark.asyncio
async def test_file_paths_stay_inside_the_session(client, session_id, agentcore_emulator,
                                                   tmp_path):
    workdir = agentcore_emulator.session_dir(session_id)
    outside = tmp_path / "outside"
    outside.mkdir()
    linked = await run(client, session_id, "executeCommand", {"command": f"ln -s {outside} link"})
    assert linked["isError"] is False
    escapes = ["../escaped.txt", "/../escaped.txt", "sub/../../escaped.txt", "link/escaped.txt"]
    escaped = await run(client, session_id, "writeFiles",
                        {"content": [{"path": p, "blob": b"x"} for p in escapes]})
    assert escaped["isError"] is True
    assert not (workdir.parent / "escaped.txt").exists()
    assert list(outside.iterdir()) == []

    inside = await run(client, session_id, "writeFiles",
                       {"content": [{"path": "sub/../inside.txt", "blob": b"y"}]})
    assert inside["isError"] is False
    assert (workdir / "inside.txt").read_bytes() == b"y"

    # an absolute path is looked up inside the session, not on the host
    missing = await run(client, session_id, "readFiles", {"paths": ["/etc/passwd"]})
    assert missing["isError"] is True
    assert [item["type"] for item in missing["content"]] == ["text"]


@pytest.mark.asyncio
@pytest.mark.parametrize("make_unusable", ["stop", "expire", "unknown"])
async def test_unusable_session_is_not_found(client, session_id, agentcore_emulator,
                                             make_unusable):
    target = session_id
    if make_unusable == "stop":
        await client.stop_code_interpreter_session(codeInterpreterIdentifier=INTERPRETER,
                                                   sessionId=session_id)
    elif make_unusable == "expire":
        agentcore_emulator.sessions[session_id].expires_at = time.monotonic() - 1
    else:
        target = "doesnotexist"
    with pytest.raises(botocore.exceptions.ClientError) as caught:
        await invoke(client, target, "executeCode", {"language": "python", "code": "1"})
    assert caught.value.response["Error"]["Code"] == "ResourceNotFoundException"
    assert caught.value.response["ResponseMetadata"]["HTTPStatusCode"] == 404


@pytest.mark.asyncio
@pytest.mark.parametrize("fault, language, code, status", [
    (None, "PYTHON", "ValidationException", 400),
    ("ValidationException", "python", "ValidationException", 400),
    ("ServiceQuotaExceededException", "python", "ServiceQuotaExceededException", 402),
    ("AccessDeniedException", "python", "AccessDeniedException", 403),
    ("ThrottlingException", "python", "ThrottlingException", 429),
    ("InternalServerException", "python", "InternalServerException", 500),
])
async def test_error_answers_are_modelled_client_errors(client, session_id, agentcore_emulator,
                                                        fault, language, code, status):
    if fault:
        agentcore_emulator.faults.error(fault, operation="executeCode", times=2)
    arguments = {"language": language, "code": "print(1)"}
    for _ in range(2 if fault else 1):
        with pytest.raises(botocore.exceptions.ClientError) as caught:
            await invoke(client, session_id, "executeCode", arguments)
        error = caught.value
        assert type(error).__module__ == "botocore.errorfactory"
        assert error.response["Error"]["Code"] == code
        assert error.response["ResponseMetadata"]["HTTPStatusCode"] == status
    if fault:  # the fault was spent on exactly two calls
        result = await run(client, session_id, "executeCode", arguments)
        assert result["structuredContent"]["stdout"] == "1\n"
    assert [r.status for r in agentcore_emulator.requests_for("executeCode")][-1] == (
        200 if fault else status)


@pytest.mark.asyncio
@pytest.mark.parametrize("arm, error_type", [
    (lambda faults: faults.exception_event("throttlingException", after_events=1),
     botocore.exceptions.EventStreamError),
    (lambda faults: faults.break_stream(after_events=1), aiohttp.ClientPayloadError),
])
async def test_stream_breaks_after_delivered_events(client, session_id, agentcore_emulator,
                                                    arm, error_type):
    arm(agentcore_emulator.faults)
    events, error = await drain(await invoke(
        client, session_id, "executeCode", {"language": "python", "code": "print('partial')"}))
    assert [e["result"]["structuredContent"]["stdout"] for e in events] == ["partial\n"]
    assert isinstance(error, error_type)
    if isinstance(error, botocore.exceptions.EventStreamError):
        assert error.response["Error"]["Code"] == "throttlingException"
        assert "ResponseMetadata" not in error.response


@pytest.mark.asyncio
async def test_scripted_error_results(client, session_id, agentcore_emulator):
    agentcore_emulator.faults.error_result_without_structured_content()
    agentcore_emulator.faults.error_result_with_empty_stderr()
    code = {"language": "python", "code": "print('real')"}
    first = await run(client, session_id, "executeCode", code)
    second = await run(client, session_id, "executeCode", code)
    third = await run(client, session_id, "executeCode", code)
    assert first["isError"] is True and "structuredContent" not in first
    assert second["isError"] is True and second["structuredContent"]["stderr"] == ""
    assert third["isError"] is False and third["structuredContent"]["stdout"] == "real\n"


@pytest.mark.asyncio
async def test_client_that_gives_up_is_noticed(client, session_id, agentcore_emulator):
    # a delayed answer abandoned by the caller
    agentcore_emulator.faults.delay(60, operation="executeCode")
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(
            invoke(client, session_id, "executeCode", {"language": "python", "code": "1"}), 0.5)
    assert await agentcore_emulator.requests_for("executeCode")[0].client_closed_soon()

    # a stream closed by the reader after its first event
    agentcore_emulator.faults.script([
        {"content": [{"type": "resource", "resource": {"type": "blob", "blob": b"one"}}]},
        {"content": [{"type": "resource", "resource": {"type": "blob", "blob": b"two"}}]},
    ], operation="readFiles")
    agentcore_emulator.faults.stall_stream(60, after_events=1, operation="readFiles")
    response = await invoke(client, session_id, "readFiles", {"paths": ["any"]})
    stream = response["stream"]
    async for event in stream:
        assert event["result"]["content"][0]["resource"]["blob"] == b"one"
        break
    stream.close()
    request = agentcore_emulator.requests_for("readFiles")[0]
    assert await request.client_closed_soon()
    assert request.events_sent == 1


@pytest.mark.asyncio
async def test_connection_failures(client, session_id, agentcore_emulator, monkeypatch):
    agentcore_emulator.faults.drop_connection(operation="executeCode")
    with pytest.raises(botocore.exceptions.ConnectionClosedError) as dropped:
        await invoke(client, session_id, "executeCode", {"language": "python", "code": "1"})
    # the request was written, so it is no connection-establishment failure
    assert not isinstance(dropped.value, botocore.exceptions.ConnectionError)

    # A reset after the whole request: the SDK files it under the same class
    # as a refused connection, and only the client error it wraps tells them apart.
    agentcore_emulator.faults.reset_connection(operation="executeCode")
    with pytest.raises(botocore.exceptions.EndpointConnectionError) as reset:
        await invoke(client, session_id, "executeCode", {"language": "python", "code": "reset"})
    assert isinstance(reset.value.kwargs["error"], aiohttp.ClientOSError)
    assert not isinstance(reset.value.kwargs["error"], aiohttp.ClientConnectorError)
    [request] = [r for r in agentcore_emulator.requests_for("executeCode") if r.arguments["code"] == "reset"]
    assert request.status is None

    monkeypatch.setenv("AWS_ENDPOINT_URL_BEDROCK_AGENTCORE", unused_loopback_url())
    async with aioboto3.Session().client("bedrock-agentcore", config=ONE_ATTEMPT) as refused:
        with pytest.raises(botocore.exceptions.EndpointConnectionError) as caught:
            await refused.start_code_interpreter_session(
                codeInterpreterIdentifier=INTERPRETER, name="refused", sessionTimeoutSeconds=60)
    assert isinstance(caught.value, botocore.exceptions.ConnectionError)
    assert isinstance(caught.value.kwargs["error"], aiohttp.ClientConnectorError)


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["empty", "truncated", "unknown"])
async def test_streams_without_a_result(client, session_id, agentcore_emulator, how):
    agentcore_emulator.faults.end_without_result(how)
    code = {"language": "python", "code": "open('ran', 'w').close()"}
    events, error = await drain(await invoke(client, session_id, "executeCode", code))
    assert (events, error) == ([], None)  # a well-formed, empty answer for the SDK
    [request] = agentcore_emulator.requests_for("executeCode")
    assert (request.status, request.events_sent) == (200, 0)
    assert not (agentcore_emulator.session_dir(session_id) / "ran").exists()


@pytest.mark.asyncio
async def test_unknown_events_before_a_result_are_skipped_by_the_sdk(client, session_id, agentcore_emulator):
    agentcore_emulator.faults.unknown_events(3, operation="executeCode")
    result = await run(client, session_id, "executeCode", {"language": "python", "code": "print(7)"})
    assert result["structuredContent"]["stdout"] == "7\n"


@pytest.mark.asyncio
async def test_scripted_content_items_need_not_be_mappings(client, session_id, agentcore_emulator):
    agentcore_emulator.faults.script([{"content": [
        "plain", 7, None, {"type": "resource", "resource": {"type": "blob", "blob": b"raw"}}]}],
        operation="readFiles")
    events, error = await drain(await invoke(client, session_id, "readFiles", {"paths": ["x"]}))
    [request] = agentcore_emulator.requests_for("readFiles")
    assert await asyncio.to_thread(request.done.wait, 10)
    assert (request.status, request.events_sent) == (200, 1)
    # they reach the client as sent; the SDK's parser is what refuses them
    assert events == [] and isinstance(error, AttributeError)


@pytest.mark.asyncio
async def test_requests_are_counted_per_operation(client, session_id, agentcore_emulator):
    await run(client, session_id, "executeCode", {"language": "python", "code": "1"})
    await run(client, session_id, "writeFiles", {"content": [{"path": "a", "blob": b"a"}]})
    await run(client, session_id, "executeCode", {"language": "python", "code": "2"})
    assert agentcore_emulator.request_counts() == {
        "StartCodeInterpreterSession": 1, "executeCode": 2, "writeFiles": 1}


def test_answers_are_not_held_back_by_nagle(agentcore_emulator):
    server = agentcore_emulator._server
    with socket.create_connection(("127.0.0.1", agentcore_emulator.port), timeout=10) as sock:
        sock.sendall(b"PUT /code-interpreters/x/sessions/start HTTP/1.1\r\n")  # request still incomplete
        deadline = time.monotonic() + 10
        while not server.open_connections and time.monotonic() < deadline:
            time.sleep(0.01)
        with server.connections_lock:
            [connection] = server.open_connections
        assert connection.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) != 0
