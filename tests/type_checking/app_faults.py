"""Mistakes a type checker must report against the library's stubs.

It is never run: test_stubs.py type-checks it and expects exactly the errors marked
on their lines by an "E:" comment, which gives the error code in brackets and then
a part of the message.
"""

from __future__ import annotations

from vorn_inference.schema import LMOutput

from vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter
from vorn_tools.code_interpreter.code_sandbox import CodeInterpreterError, ExecutionResult, ExecutionStatus, Stage
from vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox import BedrockAgentCoreSandbox
from vorn_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox
from vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox
from vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox import PydanticExecutorSandbox  # E: [deprecated] upstream run-python engine is archived
from vorn_tools.code_interpreter.code_template import TemplateBuildResult, TemplateSpec
from vorn_tools.mcp.client import MCPClient
from vorn_tools.mcp.client.langchain import LangchainMCPClient


async def misspelt_fields(sandbox: E2BSandbox, built: TemplateBuildResult) -> None:
    result = await sandbox.execute_code("print(1)")
    print(result.stdot)  # E: [attr-defined] "ExecutionResult" has no attribute "stdot"; maybe "stdout"?
    print(result.failure.retry_safe)  # E: [union-attr] Item "None" of "FailureDetail | None" has no attribute "retry_safe"
    print(built.templat_ref)  # E: [attr-defined] "TemplateBuildResult" has no attribute "templat_ref"
    print(sandbox.sandbox_id.upper())  # E: [union-attr] Item "None" of "str | None" has no attribute "upper"
    BedrockAgentCoreSandbox(regoin="eu-west-1")  # E: [call-arg] Unexpected keyword argument "regoin" for "BedrockAgentCoreSandbox"


async def wrong_types(sandbox: OpenSandbox, interpreter: SandboxCodeInterpreter) -> None:
    ExecutionResult(status=ExecutionStatus.SUCCESS, stdout=b"raw")  # E: [arg-type] Argument "stdout" to "ExecutionResult" has incompatible type "bytes"; expected "str"
    ExecutionResult(status="success")  # E: [arg-type] Argument "status" to "ExecutionResult" has incompatible type "str"; expected "ExecutionStatus"
    status: str = (await sandbox.execute_command("ls")).status  # E: [assignment] expression has type "ExecutionStatus", variable has type "str"
    await sandbox.execute_code(42)  # E: [arg-type] Argument 1 to "execute_code" of "OpenSandbox" has incompatible type "int"; expected "str"
    await OpenSandbox.create(ready_timeout="60")  # E: [arg-type] Argument "ready_timeout" to "create" of "OpenSandbox" has incompatible type "str"; expected "int"
    await E2BSandbox.create(domain="e2b.example.com")  # E: [call-arg] Missing positional argument "api_key" in call to "create" of "E2BSandbox"
    TemplateSpec(template_id="data-science", cpu_count="2")  # E: [arg-type] Argument "cpu_count" to "TemplateSpec" has incompatible type "str"; expected "int | None"
    stage: Stage = "create"  # E: [assignment] expression has type "str", variable has type "Stage"
    CodeInterpreterError("failed", Stage.CREATE)  # E: [call-arg] Too many positional arguments for "CodeInterpreterError"
    text, results = await interpreter.execute("hello")  # E: [misc] "LMOutput" object is not iterable
    output: LMOutput = await interpreter.execute("hello")
    print(status, stage, output)
    PydanticExecutorSandbox(language=3)  # E: [arg-type] Argument "language" to "PydanticExecutorSandbox" has incompatible type "int"; expected "str"


async def mcp_client_faults(servers: dict[str, dict[str, str]]) -> None:
    client = MCPClient(servers)
    tools = await client.get_tools(server=1)  # E: [arg-type] Argument "server" to "get_tools" of "MCPClient" has incompatible type "int"; expected "str | None"
    print(tools[0].descripton)  # E: [attr-defined] "MCPTool" has no attribute "descripton"; maybe "description"?
    langchain_tools = await LangchainMCPClient(servers).get_tools()
    print(langchain_tools[0].parameters)  # E: [attr-defined] "StructuredTool" has no attribute "parameters"
    resources = await client.get_resources()
    print(resources[0].mimetype)  # E: [attr-defined] "MCPResource" has no attribute "mimetype"; maybe "mime_type"?
    await client.get_resource("search")  # E: [call-arg] Missing positional argument "resource_uri" in call to "get_resource" of "MCPClient"
