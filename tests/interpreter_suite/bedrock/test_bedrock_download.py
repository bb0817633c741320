"""File download from the AgentCore sandbox: the first file content wins,
the stream is always closed, failures give None."""

from __future__ import annotations

import logging

import pytest

from vorn_tools.code_interpreter.errors import SandboxNotInitializedError, Stage


def status_of(spans):
    [span] = spans("qx_sandbox.file.download")
    return span.attributes.get("qx_sandbox.status")


async def test_download_needs_a_started_session(make_sandbox, agentcore_emulator, spans):
    sandbox = make_sandbox()
    with pytest.raises(SandboxNotInitializedError) as caught:
        await sandbox.download_file("out.txt")
    assert (str(caught.value), caught.value.stage) == ("Sandbox is not started", Stage.NOT_INITIALIZED)
    assert agentcore_emulator.requests == []
    assert spans("qx_sandbox.file.download")[0].attributes["qx_sandbox.backend"] == "bedrock"


def resource(**fields):
    return {"type": "resource", "resource": fields}


@pytest.mark.parametrize("events, expected", [
    ([{"content": [resource(text="abc")]}], b"abc"),
    ([{"content": [resource(text="", blob=b"\x00\xff")]}], b"\x00\xff"),
    ([{"content": [{"type": "text", "text": "not a file"}, resource(uri="file:///empty", text="")]}], None),
    ([{"content": [{"type": "image", "data": b"img"}, resource(text="res")]}], b"img"),
    ([{"isError": True, "content": [resource(text="flag ignored")]}], b"flag ignored"),
    ([{"isError": False}, {"content": [resource(text="later")]}], b"later"),
    ([], None),
])
async def test_first_file_content_wins(started, agentcore_emulator, spans, logs, events, expected):
    agentcore_emulator.faults.script(events, operation="readFiles")
    assert await started.download_file("/files/x") == expected
    [request] = agentcore_emulator.requests_for("readFiles")
    assert request.arguments == {"paths": ["/files/x"]}
    assert status_of(spans) == "success"
    assert logs.records == []


async def test_a_hit_closes_the_stream_unread(started, agentcore_emulator):
    agentcore_emulator.faults.script([{"content": [resource(text="first")]}, {"content": [resource(text="second")]}],
                                     operation="readFiles")
    agentcore_emulator.faults.stall_stream(30, after_events=1, operation="readFiles")
    assert await started.download_file("x") == b"first"
    [request] = agentcore_emulator.requests_for("readFiles")
    assert await request.client_closed_soon()
    assert request.events_sent == 1


@pytest.mark.parametrize("item, expected", [
    ({"type": "resource", "resource": {"text": "é"}}, "é".encode()),
    ({"type": "resource", "resource": {"text": b"raw"}}, b"raw"),
    ({"type": "resource", "resource": {"blob": "aGk="}}, b"aGk="),  # text blobs are not base64-decoded
    ({"type": "resource", "resource": {"blob": 7}}, None),
    ({"type": "resource"}, None),
    ({"type": "image"}, None),
    ({"type": "text", "text": "x"}, None),
])
def test_extract_content(bedrock, aws_env, item, expected):
    sandbox = bedrock.BedrockAgentCoreSandbox()
    found = sandbox._extract_image_data(item) or sandbox._extract_resource_data(item)
    assert found == expected


async def test_missing_file_gives_none(started, spans, logs):
    assert await started.download_file("does/not/exist") is None
    assert status_of(spans) == "success"
    assert logs.records == []


async def test_time_limit_closes_the_stream_before_warning(started, agentcore_emulator, spans, logs, bedrock):
    order = []

    class Recording(logging.Handler):
        def emit(self, record):
            order.append(("log", record.getMessage()))

    close_stream = bedrock.BedrockAgentCoreSandbox._close_stream

    async def recorded_close(response):
        order.append(("close", None))
        await close_stream(response)

    started._close_stream = recorded_close
    handler = Recording()
    logging.getLogger(bedrock.__name__).addHandler(handler)
    try:
        agentcore_emulator.faults.stall_stream(30, operation="readFiles")
        assert await started.download_file("slow.txt", timeout=0.25) is None
    finally:
        logging.getLogger(bedrock.__name__).removeHandler(handler)
    assert order == [("close", None), ("log", "Download of slow.txt exceeded timeout of 0.25 seconds")]
    [record] = logs.records
    assert record.levelno == logging.WARNING and record.error_code == Stage.DOWNLOAD
    assert status_of(spans) == "timeout"
    assert await agentcore_emulator.requests_for("readFiles")[0].client_closed_soon()


async def test_broken_stream_gives_none_with_error_status(started, agentcore_emulator, spans, logs):
    agentcore_emulator.faults.break_stream(operation="readFiles")
    assert await started.download_file("x.txt") is None
    [record] = logs.records
    assert record.levelno == logging.ERROR
    assert record.getMessage().startswith("Error parsing file response: ")
    assert status_of(spans) == "error"


async def test_refused_request_gives_none(started, agentcore_emulator, spans, logs):
    agentcore_emulator.faults.error("ResourceNotFoundException", operation="readFiles")
    assert await started.download_file("x.txt") is None
    assert logs.lines() == [
        "Failed to download file x.txt: An error occurred (ResourceNotFoundException) when calling the "
        "InvokeCodeInterpreter operation: emulated ResourceNotFoundException"]
    assert status_of(spans) == "error"


class _Stream:
    def __init__(self, close):
        self.close = close


@pytest.mark.parametrize("response, expected_log", [
    ({}, None),
    ({"stream": object()}, None),
    ({"stream": _Stream(lambda: None)}, None),
    ({"stream": _Stream(lambda: (_ for _ in ()).throw(OSError("gone")))}, "Failed to close response stream: gone"),
])
async def test_close_stream_is_best_effort(bedrock, logs, response, expected_log):
    assert await bedrock.BedrockAgentCoreSandbox._close_stream(response) is None
    assert logs.lines() == ([expected_log] if expected_log else [])


async def test_awaitable_close_is_awaited(bedrock):
    closed = []

    async def close():
        closed.append(True)

    await bedrock.BedrockAgentCoreSandbox._close_stream({"stream": _Stream(close)})
    assert closed == [True]
