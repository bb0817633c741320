"""Reading the server's answer text, building the upload prelude, the
records of the exchange and the unsupported download."""

from __future__ import annotations

import logging

import pydantic
import pytest
from vorn_inference.schema import Attachment

from vorn_tools.code_interpreter.code_sandbox.models import ExecutionStatus

SUCCESS, ERROR = ExecutionStatus.SUCCESS, ExecutionStatus.ERROR


@pytest.mark.parametrize(
    "text, tag, expected",
    [
        ("<a>x</a>", "a", "x"),
        ("pre <a> spaced \n</a> post", "a", " spaced \n"),
        ("<a>first</a><a>second</a>", "a", "first"),
        ("<a>unclosed", "a", ""),
        ("</a>closing first<a>", "a", ""),
        ("</a>x<a>y</a>", "a", "y"),
        ("no tags", "a", ""),
        ("<a><b>in</b></a>", "a", "<b>in</b>"),
        ("<a>&lt;/a&gt;</a>", "a", "&lt;/a&gt;"),
        ("<a></a>", "a", ""),
        ("<5>five</5>", 5, "five"),
    ],
)
def test_extract_xml_tag_content(bare, text, tag, expected):
    assert bare._extract_xml_tag_content(text, tag) == expected


@pytest.mark.parametrize("text", [None, b"<a>x</a>", 5])
def test_extract_xml_tag_content_needs_text(bare, text):
    with pytest.raises((TypeError, AttributeError)):
        bare._extract_xml_tag_content(text, "a")


@pytest.mark.parametrize(
    "text, status, stdout, error",
    [
        ("<status>success</status><output>out</output><return_value>42</return_value>", SUCCESS, "out\n42", ""),
        ("<status>success</status><return_value>42</return_value>", SUCCESS, "42", ""),
        ("<status>success</status><output>out</output><return_value>None</return_value>", SUCCESS, "out", ""),
        ("<status>success</status><output>out</output><return_value></return_value>", SUCCESS, "out", ""),
        ("<status>success</status><output>out</output><return_value> None\n</return_value>", SUCCESS,
         "out\n None\n", ""),
        ("<status>success</status>", SUCCESS, "", ""),
        ("<status>Success</status><output>out</output>", ERROR, "out", "Execution failed with status: Success"),
        ("<output>out</output>", ERROR, "out", "Execution failed with status: "),
        ("", ERROR, "", "Execution failed with status: "),
        ("<status>error</status><output>o</output><error>boom</error>", ERROR, "o", "boom"),
        ("<status>run-error</status><output>o</output><return_value>1</return_value><error>e</error>", ERROR, "o", "e"),
        ("<status>run-error</status><output>x<error>inner</error></output><error>outer</error>", ERROR,
         "x<error>inner</error>", "inner"),
        ("<status>install-error</status><error>no wheel</error>", ERROR, "", "no wheel"),
        ("<status>success</status><output>a&lt;/output&gt;b</output>", SUCCESS, "a&lt;/output&gt;b", ""),
    ],
    ids=["output-and-value", "value-only", "value-None", "value-empty", "value-None-padded", "nothing",
         "capital-status", "no-status", "empty-answer", "error-tag", "run-error-no-value", "first-error-wins",
         "install-error", "escaped-stays-escaped"],
)
def test_parse_xml_response(bare, text, status, stdout, error):
    result = bare._parse_xml_response(text, "the code", 17)
    assert (result.status, result.stdout, result.error, result.code, result.duration_ms) == (
        status, stdout, error, "the code", 17
    )
    assert result.stderr == error
    assert result.text == (error or stdout)
    assert result.exit_code == (0 if status is SUCCESS else 1)


def test_parse_xml_response_turns_any_failure_into_a_result(bare):
    result = bare._parse_xml_response(None, "c", 3)
    assert (result.status, result.stdout, result.duration_ms) == (ERROR, "", 3)
    assert result.error.startswith("Error parsing response: ") and result.stderr == result.error


EXAMPLE = (
    "import base64\n"
    "import os\n"
    "content_0 = base64.b64decode('YWJj')\n"
    "os.makedirs(os.path.dirname('/files/data.csv') or '.', exist_ok=True)\n"
    "with open('/files/data.csv', 'wb') as f:\n"
    "    f.write(content_0)\n"
    "print('File uploaded: ' + '/files/data.csv' + f' ({len(content_0)} bytes)')\n"
    "\n"
    "print(1)"
)


def test_prelude_text_of_one_attachment(bare):
    assert bare._prepare_code_with_files("print(1)", [Attachment("data.csv", b"abc")], 0.0, None) == EXAMPLE


@pytest.mark.parametrize("files", [None, []])
def test_no_attachments_no_prelude(bare, files):
    assert bare._prepare_code_with_files("print(1)", files, 0.0) == "print(1)"


@pytest.mark.parametrize(
    "filename, upload_dir, literal",
    [
        ("a.txt", "/data//", "'/data/a.txt'"),
        ("a.txt", "", "'a.txt'"),
        ("it's.txt", None, "\"/files/it's.txt\""),
        ("both'\".txt", None, "'/files/both\\'\".txt'"),
        ("tab\there.txt", None, "'/files/tab\\there.txt'"),
    ],
)
def test_prelude_paths_are_python_literals(bare, filename, upload_dir, literal):
    text = bare._prepare_code_with_files("x", [Attachment(filename, b"1")], 0.0, upload_dir)
    lines = text.split("\n")
    assert lines[3] == f"os.makedirs(os.path.dirname({literal}) or '.', exist_ok=True)"
    assert lines[4] == f"with open({literal}, 'wb') as f:"
    assert lines[6] == f"print('File uploaded: ' + {literal} + f' ({{len(content_0)}} bytes)')"


def test_two_attachments_in_list_order(bare):
    text = bare._prepare_code_with_files("code", [Attachment("b", b"\xff"), Attachment("a", b"")], 0.0)
    lines = text.split("\n")
    assert lines[0:2] == ["import base64", "import os"]
    assert lines[2] == "content_0 = base64.b64decode('/w==')" and "'/files/b'" in lines[3]
    assert lines[7] == "" and lines[8] == "content_1 = base64.b64decode('')" and "'/files/a'" in lines[9]
    assert lines[13:] == ["", "code"]


@pytest.mark.parametrize(
    "attachment, cause",
    [(Attachment("none.bin", None), TypeError), (Attachment(7, b"x"), TypeError),
     (Attachment("../up.bin", b"x"), ValueError)],
)
def test_attachments_that_cannot_be_written(bare, attachment, cause):
    later = Attachment("later.bin", None)
    with pytest.raises(RuntimeError) as info:
        bare._prepare_code_with_files("x", [Attachment("ok.bin", b"1"), attachment, later], 0.0)
    assert str(info.value).startswith(f"Failed to process file {attachment.filename}: ")
    assert isinstance(info.value.__cause__, cause)


@pytest.mark.parametrize("timeout", [None, 0.001, 1e9])
async def test_download_file_is_not_supported(bare, log_records, timeout):
    kwargs = {} if timeout is None else {"timeout": timeout}
    assert await bare.download_file("/files/out.png", **kwargs) is None
    assert log_records.lines(logging.WARNING) == ["File download not supported for Pydantic MCP sandbox: /files/out.png"]


def test_records_of_the_exchange(pmod):
    request = pmod.MCPRequest(id=3, method="tools/call", params={"a": [1, "é"]})
    assert request.model_dump_json() == '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"a":[1,"é"]}}'
    response = pmod.MCPResponse.model_validate({"jsonrpc": "2.0", "id": 1, "extra": True})
    assert (response.result, response.error) == (None, None) and not hasattr(response, "extra")
    with pytest.raises(pydantic.ValidationError):
        pmod.MCPResponse.model_validate({"jsonrpc": "2.0", "method": "notifications/message"})
    for model, doc in [(pmod.MCPRequest, "Model for MCP server requests."),
                       (pmod.MCPResponse, "Model for MCP server responses."),
                       (pmod.CodeExecutionRequest, "Pydantic model for validating code execution requests.")]:
        assert issubclass(model, pydantic.BaseModel) and model.__doc__ == doc
        assert model.__module__ == pmod.__name__
    fields = pmod.CodeExecutionRequest.model_fields
    assert {name: field.description for name, field in fields.items()} == {
        "code": "Python code to execute",
        "language": "Programming language",
        "timeout": "Execution timeout in seconds (advisory)",
        "max_output_length": "Maximum output length",
    }
    assert pmod.CodeExecutionRequest(code="x").model_dump() == {
        "code": "x", "language": "python", "timeout": 30, "max_output_length": 10000
    }


def test_class_shape(pmod):
    from vorn_tools.code_interpreter.code_sandbox.base_sandbox import BaseSandbox

    cls = pmod.PydanticExecutorSandbox
    assert cls.__bases__ == (BaseSandbox,) and (cls.__module__, cls.__qualname__) == (pmod.__name__, cls.__name__)
    assert not cls.__abstractmethods__
    for name in ("execute_command", "set_timeout", "sandbox_id"):
        assert not hasattr(cls, name)
    assert pmod._MCP_EXIT_TIMEOUT == 5
