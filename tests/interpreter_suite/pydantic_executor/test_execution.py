"""Code execution through the run-python stand-in: outcomes, faults of the
server, request validation and attachments carried by the upload prelude."""

from __future__ import annotations

import asyncio
import hashlib
import json
import locale
import logging

import pytest
from vorn_inference.schema import Attachment

from vorn_tools.code_interpreter import redaction
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionStatus

from .conftest import seen_while_pending

SUCCESS, ERROR, TIMEOUT = ExecutionStatus.SUCCESS, ExecutionStatus.ERROR, ExecutionStatus.TIMEOUT
SECRET = "tok-3f9a7c1e5b"


@pytest.mark.parametrize(
    "code, status, stdout, error_parts",
    [
        ("print('hi')\n6 * 7", SUCCESS, "hi\n42", []),
        ("x = {'a': [1, None]}\nx", SUCCESS, '{"a": [1, null]}', []),
        ("print('</output> inside')", SUCCESS, "&lt;/output&gt; inside", []),
        ("print('before')\nraise ValueError('bad value')", ERROR, "before", ["Traceback", "ValueError: bad value"]),
        ("import no_such_module_for_tests", ERROR, "", ["no_such_module_for_tests"]),
        ("def broken(:\n    pass", ERROR, "", ["SyntaxError"]),
    ],
    ids=["success", "json-return-value", "escaped-tag", "run-error", "install-error", "syntax-error"],
)
async def test_outcomes_of_running_code(make_sandbox, code, status, stdout, error_parts):
    sandbox, _ = make_sandbox()
    result = await sandbox.execute_code(code)
    assert (result.status, result.stdout, result.code) == (status, stdout, code)
    assert result.exit_code == (0 if status is SUCCESS else 1)
    if status is SUCCESS:
        assert (result.text, result.error, result.stderr) == (stdout, "", "")
    else:
        assert all(part in result.error for part in error_parts)
        assert result.stderr == result.error == result.text
    assert isinstance(result.duration_ms, int) and result.duration_ms >= 0


async def test_request_ids_grow_by_one_per_call(make_sandbox):
    sandbox, wire = make_sandbox()
    first = await sandbox.execute_code("print('one')")
    second = await sandbox.execute_code("print('two')")
    assert (first.stdout, second.stdout, sandbox.request_id) == ("one", "two", 3)
    assert [m.get("id") for m in wire.messages()] == [1, None, 2, 3]


async def test_timeout_reports_timeout_and_stops_the_server(make_sandbox):
    sandbox, _ = make_sandbox("--slow", "30")
    process = sandbox.mcp_process
    result = await sandbox.execute_code("print(1)", timeout=1)
    assert (result.status, result.error, result.text, result.exit_code) == (
        TIMEOUT, "Execution exceeded timeout of 1 seconds", "Execution exceeded timeout of 1 seconds", 1
    )
    assert process.poll() is not None
    assert (sandbox.mcp_process, sandbox.initialized) == (None, False)
    with pytest.raises(RuntimeError, match="^Executor is not initialized$"):
        await sandbox.execute_code("print(1)")


async def test_garbage_line_fails_the_call_and_the_late_answer_is_not_taken_for_the_next(make_sandbox):
    sandbox, _ = make_sandbox("--garbage")
    first = await sandbox.execute_code("print('first')")
    assert first.status is ERROR and first.error.startswith("Execution failed: Expecting value")
    assert sandbox.initialized
    second = await sandbox.execute_code("print('second')")
    assert (second.status, second.stdout) == (SUCCESS, "second")


@pytest.mark.skipif(locale.getpreferredencoding(False).lower().replace("-", "") != "utf8",
                    reason="the pipes decode in the locale's encoding")
async def test_undecodable_output_fails_one_call_and_the_next_is_answered(make_sandbox):
    sandbox, _ = make_sandbox("--undecodable")
    first = await sandbox.execute_code("print('first')")
    assert first.status is ERROR and first.error.startswith("Execution failed: 'utf-8' codec can't decode")
    second = await sandbox.execute_code("print('second')")
    assert (second.status, second.stdout) == (SUCCESS, "second")


@pytest.mark.skipif(locale.getpreferredencoding(False).lower().replace("-", "") != "utf8",
                    reason="the pipes decode in the locale's encoding")
async def test_standard_error_is_drained_whatever_its_bytes(make_sandbox):
    sandbox, _ = make_sandbox("--stderr-noise")
    for expected in ("1", "2"):
        result = await sandbox.execute_code(f"print({expected})")
        assert (result.status, result.stdout) == (SUCCESS, expected)


async def test_a_time_out_that_is_not_the_wait_for_the_answer_is_an_error(make_sandbox):
    sandbox, wire = make_sandbox()

    def slow_disk(*args):
        raise TimeoutError("slow disk")

    sandbox._prepare_code_with_files = slow_disk
    result = await sandbox.execute_code("print(1)", files=[Attachment("a.txt", b"a")])
    assert (result.status, result.error, result.text) == (ERROR, "Execution failed: slow disk", "Execution failed: slow disk")
    assert sandbox.initialized and sandbox.mcp_process.poll() is None


async def test_server_exiting_mid_call(make_sandbox):
    sandbox, _ = make_sandbox("--exit-on", "call")
    first = await sandbox.execute_code("print(1)")
    assert (first.status, first.error) == (ERROR, "No response from MCP server")
    assert sandbox.initialized
    second = await sandbox.execute_code("print(1)")
    assert second.status is ERROR
    assert second.error.startswith("MCP server connection lost: ") or second.error == "No response from MCP server"


@pytest.mark.parametrize(
    "flags, status, text",
    [
        (("--rpc-error", "call"), ERROR, "MCP communication error: {'code': -32603, 'message': 'boom'}"),
        (("--reply-id", "99"), ERROR, "MCP server answered request 99, which was never sent (waiting for 2)"),
        (("--empty-error",), SUCCESS, "ok"),
        (("--notify-before-reply",), ERROR, "Validation error: "),
        (("--raw-result", '{"isError": true}'), ERROR, "Unknown error"),
        (("--raw-result", '{"isError": true, "content": []}'), ERROR, "Execution failed: list index out of range"),
        (("--raw-result", '{"isError": true, "content": [{"type": "text", "text": "kaput"}]}'), ERROR, "kaput"),
        (("--raw-result", '{"isError": true, "content": [{"type": "text", "text": null}]}'), ERROR, "Unknown error"),
        (("--raw-result", '{"isError": true, "content": [{"type": "text", "text": 5}]}'), ERROR,
         "Execution failed: the text of the MCP error answer is not a string but int"),
        (("--raw-result", '{"content": [{"type": "text", "text": " \\n\\t"}]}'), ERROR,
         "Empty XML response from MCP server"),
        (("--raw-result", "{}"), ERROR, "Empty XML response from MCP server"),
        (("--raw-result", json.dumps({"content": [
            {"type": "image", "data": "AAAA", "text": "<status>run-error</status>"},
            {"type": "text", "text": "<status>success</status><output>a"},
            {"type": "text", "text": "b</output>"},
        ]})), SUCCESS, "ab"),
    ],
    ids=["error-object", "unknown-id", "empty-error-object", "notification", "is-error-no-content", "is-error-empty-content",
         "is-error-text", "is-error-null-text", "is-error-number-text", "whitespace-only", "empty-result",
         "texts-joined"],
)
async def test_answers_of_the_server(make_sandbox, flags, status, text):
    sandbox, _ = make_sandbox(*flags)
    result = await sandbox.execute_code("'ok'")
    assert result.status is status
    if status is SUCCESS:
        assert result.stdout == text
    else:
        assert result.text.startswith(text) and result.error == result.text
        assert (result.stdout, result.stderr, result.exit_code) == ("", "", 1)
    assert sandbox.initialized


async def test_other_tasks_run_while_an_answer_is_awaited(make_sandbox, tmp_path):
    release = tmp_path / "release"
    sandbox, wire = make_sandbox("--hold-until", str(release))
    call = asyncio.create_task(sandbox.execute_code("print('held')"))

    def server_holds_the_call():
        if any('"tools/call"' in line for line in wire.lines()):
            release.touch()
            return True
        return False

    assert await seen_while_pending(call, server_holds_the_call)
    result = await call
    assert (result.status, result.stdout) == (SUCCESS, "held")


async def test_a_cancelled_call_leaves_the_server_usable(make_sandbox, tmp_path):
    release = tmp_path / "release"
    sandbox, wire = make_sandbox("--hold-until", str(release))
    call = asyncio.create_task(sandbox.execute_code("print('abandoned')"))
    assert await seen_while_pending(call, lambda: any('"tools/call"' in line for line in wire.lines()))
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await call
    release.touch()
    result = await sandbox.execute_code("print('next')")
    assert (result.status, result.stdout) == (SUCCESS, "next")
    assert sandbox.initialized and sandbox.request_id == 3


async def test_calls_of_one_instance_take_turns(make_sandbox):
    sandbox, wire = make_sandbox()
    results = await asyncio.gather(*(sandbox.execute_code(f"print({n})") for n in range(4)))
    assert [(r.status, r.stdout) for r in results] == [(SUCCESS, str(n)) for n in range(4)]
    assert [m.get("id") for m in wire.messages()] == [1, None, 2, 3, 4, 5]


@pytest.fixture
def debug_records(pmod, log_records):
    level = pmod.logger.level
    pmod.logger.setLevel(logging.DEBUG)
    yield log_records
    pmod.logger.setLevel(level)


@pytest.mark.parametrize(
    "flags, first_error",
    [
        (("--late-answer", "garbage"), "Execution failed: Expecting value"),
        (("--late-answer", "notification"), "Validation error: "),
        (("--repeat-answer",), None),
    ],
    ids=["after-garbage", "after-notification", "answer-repeated"],
)
async def test_answers_are_matched_to_their_requests(make_sandbox, debug_records, flags, first_error):
    sandbox, _ = make_sandbox(*flags)
    first = await sandbox.execute_code("print('first')")
    if first_error is None:
        assert (first.status, first.stdout) == (SUCCESS, "first")
    else:
        assert first.status is ERROR and first.error.startswith(first_error)
    # The answer to the first call comes only after the second request.
    for expected in ("second", "third"):
        result = await sandbox.execute_code(f"print({expected!r})")
        assert (result.status, result.stdout) == (SUCCESS, expected)
    assert "Dropped the MCP server's late answer to request 2 (waiting for 3)" in debug_records.lines(logging.DEBUG)


@pytest.fixture
def secret(monkeypatch):
    monkeypatch.setattr(redaction, "_SECRETS", redaction._SecretRegistry())
    redaction.register_secret(SECRET)
    return SECRET


@pytest.mark.parametrize(
    "flags",
    [
        ("--rpc-error", "call", "--error-message", f"leaked {SECRET} here"),
        ("--raw-result", json.dumps({"isError": True, "content": [{"type": "text", "text": f"denied for {SECRET}"}]})),
    ],
    ids=["error-object", "is-error-text"],
)
async def test_error_texts_of_the_server_are_masked(make_sandbox, secret, flags):
    sandbox, _ = make_sandbox(*flags)
    result = await sandbox.execute_code("1")
    assert result.status is ERROR and result.text == result.error
    assert secret not in result.error and "[SECRET]" in result.error


@pytest.mark.parametrize("code", [5, None])
async def test_code_that_is_not_text_gives_an_error_result(make_sandbox, code):
    sandbox, _ = make_sandbox()
    result = await sandbox.execute_code(code)
    assert (result.status, result.code, result.exit_code) == (ERROR, "", 1)
    assert result.error.startswith("Validation error: ") and sandbox.request_id == 1


@pytest.mark.parametrize(
    "code, kwargs, sent_timeout, text_start",
    [
        ("", {}, None, "Validation error: "),
        ("1", {"timeout": 301}, None, "Validation error: "),
        ("1", {"max_output_length": 0}, None, "Validation error: "),
        ("1", {"language": "python"}, None, "Execution failed: "),
        ("'x' * 80", {"max_output_length": 50, "unrelated": object()}, 30, None),
        ("'x' * 80", {"timeout": 0}, 0, None),
        ("'x' * 80", {"timeout": -5}, 0, None),
        ("'x' * 80", {"timeout": 300}, 300, None),
    ],
    ids=["empty-code", "timeout-301", "max-output-0", "language-twice", "extras-accepted", "timeout-0",
         "timeout-negative", "timeout-300"],
)
async def test_request_validation(make_sandbox, pmod, monkeypatch, code, kwargs, sent_timeout, text_start):
    validated = []
    original = pmod.CodeExecutionRequest

    def spy(**fields):
        request = original(**fields)
        validated.append(request)
        return request

    monkeypatch.setattr(pmod, "CodeExecutionRequest", spy)
    sandbox, wire = make_sandbox(language="Python")
    result = await sandbox.execute_code(code, **kwargs)
    if text_start is None:
        assert (result.status, result.stdout) == (SUCCESS, "x" * 80)
        assert validated[0].timeout == sent_timeout and validated[0].language == "python"
        assert sandbox.request_id == 2
    else:
        assert result.status is ERROR and result.text.startswith(text_start)
        assert sandbox.request_id == 1  # nothing sent
    if "language" in kwargs:
        assert "multiple values for keyword argument 'language'" in result.text


BLOBS = [bytes(range(256)), b"\x00\xff\r\n\x1a" * 1000, b""]


async def test_prelude_round_trip_of_binary_attachments(make_sandbox):
    sandbox, _ = make_sandbox()
    files = [Attachment(f"blob{i}.bin", data) for i, data in enumerate(BLOBS)]
    files.append(Attachment("it's here.dat", b"quote"))
    code = (
        "import hashlib, os\n"
        "for name in sorted(os.listdir('/files')):\n"
        "    print(name, hashlib.sha256(open('/files/' + name, 'rb').read()).hexdigest())"
    )
    result = await sandbox.execute_code(code, files=files)
    assert result.status is SUCCESS and result.code == code
    lines = result.stdout.split("\n")
    assert lines[:4] == [
        f"File uploaded: /files/{f.filename} ({len(f.data)} bytes)" for f in files
    ]
    assert sorted(lines[4:]) == sorted(f"{f.filename} {hashlib.sha256(f.data).hexdigest()}" for f in files)


@pytest.mark.parametrize(
    "upload_dir, path",
    [("/files/in/deep///", "/files/in/deep/a.bin"), ("", "a.bin"), (None, "/files/a.bin")],
)
async def test_prelude_destination_directories(make_sandbox, upload_dir, path):
    sandbox, _ = make_sandbox()
    read_back = f"print(open({path!r}, 'rb').read() == bytes(range(10)))"
    result = await sandbox.execute_code(read_back, files=[Attachment("a.bin", bytes(range(10)))], upload_dir=upload_dir)
    assert result.stdout.split("\n") == [f"File uploaded: {path} (10 bytes)", "True"]


async def test_empty_code_with_an_attachment_is_sent(make_sandbox):
    sandbox, _ = make_sandbox()
    result = await sandbox.execute_code("", files=[Attachment("a.txt", b"abc")])
    assert (result.status, result.stdout, result.code) == (SUCCESS, "File uploaded: /files/a.txt (3 bytes)", "")


@pytest.mark.parametrize("filename", ["../escape.txt", "a/../../escape.txt", "/etc/escape.txt", ".."])
@pytest.mark.parametrize("upload_dir", [None, ""])
async def test_file_names_leaving_the_upload_directory_are_refused(make_sandbox, filename, upload_dir):
    sandbox, wire = make_sandbox()
    files = [Attachment("fine.txt", b"ok"), Attachment(filename, b"evil")]
    result = await sandbox.execute_code("print(1)", files=files, upload_dir=upload_dir)
    assert result.status is ERROR
    assert result.text.startswith(f"Failed to process file {filename}: ")
    assert sandbox.request_id == 1  # nothing sent


async def test_sub_directories_inside_the_upload_directory_are_allowed(make_sandbox):
    sandbox, _ = make_sandbox()
    result = await sandbox.execute_code("1", files=[Attachment("sub/dir/x.bin", b"12")])
    assert result.stdout.split("\n") == ["File uploaded: /files/sub/dir/x.bin (2 bytes)", "1"]


async def test_no_process_when_the_exchange_starts(make_sandbox):
    sandbox, _ = make_sandbox()
    process, sandbox.mcp_process = sandbox.mcp_process, None
    try:
        result = await sandbox.execute_code("1")
    finally:
        sandbox.mcp_process = process
    assert (result.status, result.text, result.code) == (ERROR, "MCP server process not started", "1")
    assert sandbox.request_id == 1
