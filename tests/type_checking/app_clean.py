"""A small application of the library, written as a user would.

It is never run: test_stubs.py type-checks it (strict) and expects no error. The
``assert_type`` calls pin the types the stubs give, so a type that degrades to
``Any`` or changes is reported.
"""

from __future__ import annotations

from typing import Any, assert_type

from langchain_core.documents.base import Blob
from langchain_core.tools import BaseTool, StructuredTool
from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorn_inference.schema import Attachment, LMOutput

from vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter
from vorn_tools.code_interpreter.code_interpreter.tools import create_execute_code_tool
from vorn_tools.code_interpreter.code_sandbox import (
    CodeInterpreterError,
    CodeInterpreterSandbox,
    ExecutionResult,
    ExecutionStatus,
    FailureDetail,
    SandboxStartError,
    Stage,
)
from vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox import BedrockAgentCoreSandbox
from vorn_tools.code_interpreter.code_sandbox.constants import (
    DEFAULT_EXECUTION_TIMEOUT,
    Language,
    OpenSandboxConfig,
)
from vorn_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox
from vorn_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox import OpenSandboxLite
from vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox
from vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import (  # type: ignore[deprecated]
    PydanticExecutorSandbox,
)
from vorn_tools.code_interpreter.code_sandbox.utils import BoundedOutputSink, resolve_timeout
from vorn_tools.code_interpreter.code_template import (
    BasicAuth,
    SandboxProvider,
    TemplateBuildStatus,
    TemplateRef,
    TemplateSpec,
)
from vorn_tools.code_interpreter.code_template.e2b_template_builder import E2BTemplateBuilder
from vorn_tools.code_interpreter.code_template.opensandbox_template_builder import OpenSandboxTemplateBuilder
from vorn_tools.code_interpreter.observability import SpanName, traced
from vorn_tools.code_interpreter.redaction import get_redacting_logger, redact, register_secret
from vorn_tools.mcp.client import MCPClient
from vorn_tools.mcp.client.config import StdioConfiguration
from vorn_tools.mcp.client.langchain import LangchainMCPClient
from vorn_tools.mcp.client.resource import MCPResource
from vorn_tools.mcp.client.tool import MCPTool, load_mcp_tools

logger = get_redacting_logger(__name__)


class ScriptedInvoker(BaseLMInvoker):
    async def invoke(self, prompt: list[Any], **kwargs: Any) -> LMOutput:
        return LMOutput(text="done")


def describe(result: ExecutionResult) -> str:
    assert_type(result.status, ExecutionStatus)
    assert_type(result.stdout, str)
    assert_type(result.exit_code, int)
    assert_type(result.duration_ms, int | None)
    failure = result.failure
    assert_type(failure, FailureDetail | None)
    if failure is not None and failure.retry_safe:
        return f"{failure.exception_type}: safe to retry"
    if result.status is ExecutionStatus.SUCCESS:
        return result.stdout
    return redact(result.text)


async def run_everywhere(code: str, files: list[Attachment]) -> list[str]:
    lines: list[str] = []
    e2b = await E2BSandbox.create(api_key="e2b_key", template="data-science", sandbox_timeout=300)
    assert_type(e2b, E2BSandbox)
    result = await e2b.execute_code(code, timeout=20, files=files, env={"MODE": "batch"}, on_stdout=lines.append)
    assert_type(result, ExecutionResult)
    data = await e2b.download_file("/files/out.csv")
    assert_type(data, bytes | None)
    await e2b.terminate(timeout=5)

    opensandbox = await OpenSandbox.create(
        api_key="os_key",
        snapshot_name="data-science",
        extensions=OpenSandboxConfig.pool_extension("warm"),
    )
    command = await opensandbox.execute_command("ls /tmp/files", env={"LC_ALL": "C"}, timeout=5.5)
    lite = await OpenSandboxLite.create(domain="sandbox.internal:8080", language=Language.PYTHON)
    assert_type(lite, OpenSandboxLite)
    lite_result = await lite.execute_code(code, on_stderr=logger.warning)

    bedrock = BedrockAgentCoreSandbox(region="eu-west-1", sandbox_timeout=900, additional_packages=["pandas"])
    bedrock_result = await bedrock.execute_code(code, timeout=None)
    sandbox_id: str | None = bedrock.sandbox_id

    executor = PydanticExecutorSandbox()
    local = await executor.execute_code(code, timeout=DEFAULT_EXECUTION_TIMEOUT)
    assert_type(executor.request_id, int)

    for each in (result, command, lite_result, bedrock_result, local):
        lines.append(describe(each))
    lines.append(sandbox_id or "")
    return lines


async def answer(sandbox: CodeInterpreterSandbox, message: str, files: list[Attachment]) -> str:
    interpreter = SandboxCodeInterpreter(sandbox, ScriptedInvoker())
    assert_type(interpreter.sandbox, CodeInterpreterSandbox | PydanticExecutorSandbox)
    output = await interpreter.execute(message, files=files, temperature=0)
    assert_type(output, LMOutput)
    tool = create_execute_code_tool(sandbox, [], files)
    assert_type(tool, BaseTool)
    return output.text


async def start(api_key: str) -> E2BSandbox | None:
    register_secret(api_key)
    try:
        return await E2BSandbox.create(api_key=api_key, create_retries=1)
    except SandboxStartError as error:
        assert_type(error.stage, Stage)
        assert_type(error.transient, bool)
        return None
    except CodeInterpreterError as error:
        if error.stage is Stage.PACKAGE_INSTALL:
            raise
        return None


def prepare_template() -> TemplateRef | None:
    spec = TemplateSpec(
        template_id="data-science",
        image="registry.example.com/python:3.13",
        registry_auth=BasicAuth(username="ci", password="registry-token"),
        packages=["pandas", "matplotlib"],
        cpu_count=2,
    )
    for builder in (E2BTemplateBuilder(api_key="e2b_key"), OpenSandboxTemplateBuilder(pool_ref="warm")):
        result = builder.ensure(spec)
        assert_type(result.status, TemplateBuildStatus)
        if result.status in (TemplateBuildStatus.SUCCESS, TemplateBuildStatus.SKIPPED) and result.template_ref:
            assert_type(result.template_ref.provider, SandboxProvider)
            return result.template_ref
    return None


async def mcp_tools() -> list[str]:
    calculator: StdioConfiguration = {
        "transport": "stdio",
        "command": "python",
        "args": ["calculator.py"],
        "env": {},
        "cwd": ".",
        "encoding": "utf-8",
        "encoding_error_handler": "strict",
        "session_kwargs": None,
    }
    servers = {
        "calculator": calculator,
        "search": {"url": "http://127.0.0.1:8000/mcp", "headers": {"Authorization": "Bearer token"}},
    }
    client = MCPClient(servers)
    tools = await client.get_tools()
    assert_type(tools, list[MCPTool])
    resources = await client.get_resources("search")
    assert_type(resources, list[MCPResource])
    contents = await client.get_resource("search", "file:///readme.txt")
    names = [tool.name for tool in tools] + [resource.name for resource in resources] + [str(contents.uri)]

    langchain_client = LangchainMCPClient(servers)
    structured = await langchain_client.get_tools("calculator")
    assert_type(structured, list[StructuredTool])
    blob = await langchain_client.get_resource("search", "file:///readme.txt")
    assert_type(blob, Blob)

    described = await load_mcp_tools(config=calculator, tool_adapter=lambda tool, config: tool.description or "")
    assert_type(described, list[str])
    return names + described + client.get_servers()


@traced(SpanName.EXECUTE_CODE, **{"qx_sandbox.backend": "custom"})
async def traced_step(sink: BoundedOutputSink, limit: float | None) -> str:
    sink.append("line")
    assert_type(resolve_timeout(limit), float | None)
    return sink.render()
