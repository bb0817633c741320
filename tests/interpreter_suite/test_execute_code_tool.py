import inspect
import os
import subprocess
import sys

import pytest
from langchain_core.tools import tool as lc_tool

from vorn_inference.schema import Attachment
from vorn_tools.code_interpreter.code_interpreter.tools import create_execute_code_tool
from vorn_tools.code_interpreter.code_sandbox import ExecutionStatus
from vorn_tools.code_interpreter.code_sandbox.constants import Language

from .fakes import FakeSandbox, result

DESCRIPTION_TAIL = (" code in a secure sandbox environment. Each code execution starts completely fresh with no "
                    "memory of previous executions. Use print() statements to display results, as only printed "
                    "output is visible.")


def test_name_description_and_schema_match_an_equivalent_async_def():
    tool = create_execute_code_tool(FakeSandbox(language=Language.PYTHON), [])
    assert tool.name == "execute_code_tool"
    assert tool.description == "Execute python" + DESCRIPTION_TAIL

    @lc_tool(description=tool.description)
    async def execute_code_tool(code: str, timeout: int = 30) -> str:
        """Run code."""
        return ""

    assert tool.args == execute_code_tool.args == {
        "code": {"title": "Code", "type": "string"},
        "timeout": {"default": 30, "title": "Timeout", "type": "integer"},
    }
    assert tool.tool_call_schema.model_json_schema() == execute_code_tool.tool_call_schema.model_json_schema()
    assert inspect.iscoroutinefunction(tool.coroutine)
    assert "fresh with no memory" in tool.coroutine.__doc__


def test_description_keeps_a_plain_string_language():
    assert create_execute_code_tool(FakeSandbox(language="Python"), []).description.startswith("Execute Python code")


@pytest.mark.parametrize("run, answer", [
    (result(stdout="  42\n"), "42"),
    (result(stdout=""), "Code executed successfully (no output)"),
    (result(stdout="  \n"), ""),
    (result(ExecutionStatus.TIMEOUT, error="Execution exceeded timeout of 5 seconds"),
     "Error: Execution exceeded timeout of 5 seconds"),
    (result(ExecutionStatus.ERROR, stderr="Traceback...\nValueError: x\n"), "Error: Traceback...\nValueError: x\n"),
    (result(ExecutionStatus.UNKNOWN), "Error: "),
])
async def test_run_answers_and_records(run, answer):
    outputs = []
    tool = create_execute_code_tool(FakeSandbox([run]), outputs)
    assert await tool.ainvoke({"code": "print(42)", "timeout": 5}) == answer
    assert outputs == [run.text]


async def test_runs_pass_files_and_timeout_unchanged():
    attachments = [Attachment.from_bytes(bytes=b"x", filename="a.txt")]
    sbx = FakeSandbox([result(), result(), result()])
    tool = create_execute_code_tool(sbx, [], attachments)
    sbx.execute_code = _recording(sbx)
    await tool.ainvoke({"code": "a"})
    await tool.ainvoke({"code": "b", "timeout": 7})
    assert sbx.seen == [("a", {"files": attachments, "timeout": 30}), ("b", {"files": attachments, "timeout": 7})]
    assert sbx.seen[0][1]["files"] is sbx.seen[1][1]["files"] is attachments

    plain = FakeSandbox()
    plain.execute_code = _recording(plain)
    await create_execute_code_tool(plain, []).ainvoke({"code": "c"})
    assert plain.seen == [("c", {"files": None, "timeout": 30})]


def _recording(sbx):
    sbx.seen = []

    async def execute_code(code, **kwargs):
        sbx.seen.append((code, kwargs))
        return result(stdout="ok")

    return execute_code


async def test_exception_reaches_caller_and_records_nothing():
    boom = ConnectionError("down")
    outputs = []
    tool = create_execute_code_tool(FakeSandbox([boom]), outputs)
    with pytest.raises(ConnectionError) as info:
        await tool.ainvoke({"code": "x", "timeout": 1})
    assert info.value is boom and outputs == []


def test_tools_share_the_arguments_model_langchain_derives(monkeypatch):
    # LangChain derives the arguments model from the coroutine's signature; every tool has
    # the same one, so it is derived once and handed ready-made to the later tools.
    import langchain_core.tools.structured as structured

    derived = []
    original = structured.create_schema_from_function

    def counting(*args, **kwargs):
        derived.append(args[0])
        return original(*args, **kwargs)

    monkeypatch.setattr(structured, "create_schema_from_function", counting)
    tools = [create_execute_code_tool(FakeSandbox(language=language), []) for language in ("python", "r", "python")]
    assert derived in ([], ["execute_code_tool"])  # at most the first tool made in this process
    assert tools[0].args_schema is tools[1].args_schema is tools[2].args_schema

    @lc_tool(description="Execute python" + DESCRIPTION_TAIL)
    async def execute_code_tool(code: str, timeout: int = 30) -> str:
        """Run code."""
        return ""

    schema = tools[0].args_schema
    assert schema.model_json_schema() == original("execute_code_tool", tools[0].coroutine).model_json_schema()
    assert schema.model_fields.keys() == execute_code_tool.args_schema.model_fields.keys()
    assert [t.description[:15] for t in tools] == ["Execute python ", "Execute r code ", "Execute python "]


def test_langchain_loads_when_the_first_tool_is_made():
    probe = (
        "import sys, warnings\n"
        "warnings.simplefilter('ignore')\n"
        "from vorn_tools.code_interpreter.code_interpreter import sandbox_code_interpreter\n"
        "from vorn_tools.code_interpreter.code_interpreter.tools import tools\n"
        "print('langchain_core' in sys.modules, 'tool' in vars(tools))\n"
        "made = tools.create_execute_code_tool(type('Sandbox', (), {'language': 'python'})(), [])\n"
        "from langchain_core.tools import StructuredTool, tool\n"
        "print(isinstance(made, StructuredTool), tools.tool is tool)\n"
    )
    proc = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, env=os.environ)
    assert proc.stdout.split() == ["False", "False", "True", "True"], proc.stderr
