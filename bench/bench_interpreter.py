"""Per-turn overhead of SandboxCodeInterpreter.execute.

A zero-latency scripted model asks for N code runs, one per turn, in a
zero-latency sandbox. The same conversation is driven by a plain-Python loop
that makes the same calls to the same stand-ins (prompt builder, tool,
invoker, messages, results). Reports microseconds per turn for both and
their ratio.

    PYTHONPATH=build/dev/python python bench/bench_interpreter.py [--turns N]
"""

from __future__ import annotations

import argparse
import asyncio
import re
import time
import warnings

from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorn_inference.prompt_builder.prompt_builder import PromptBuilder
from vorn_inference.schema import CodeExecResult, LMOutput, Message, ToolCall, ToolResult
from vorn_tools.code_interpreter.code_interpreter.tools import create_execute_code_tool
from vorn_tools.code_interpreter.code_sandbox import CodeInterpreterSandbox, ExecutionResult, ExecutionStatus

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    from vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter


class InstantSandbox(CodeInterpreterSandbox):
    _RESULT = ExecutionResult.create(status=ExecutionStatus.SUCCESS, code="x", stdout="42\n")

    @property
    def sandbox_id(self):
        return "bench"

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, on_stdout=None,
                           on_stderr=None, **kwargs):
        return self._RESULT

    async def execute_command(self, cmd, *, env=None, timeout=None):
        return self._RESULT

    async def set_timeout(self, seconds):
        return None

    async def terminate(self, *, timeout=10):
        return None

    async def download_file(self, file_path, *, timeout=30):
        return None


class InstantModel(BaseLMInvoker):
    def __init__(self, turns: int):
        super().__init__()
        self.turns = turns
        self.count = 0

    async def invoke(self, prompt, **kwargs):
        self.count += 1
        out = LMOutput()
        if self.count <= self.turns:
            out.add_tool_call([ToolCall(id=f"c{self.count}", name="execute_code_tool",
                                        args={"code": "print(42)", "timeout": 30})])
        else:
            out.add_text("done")
        return out


async def native(turns: int) -> float:
    interpreter = SandboxCodeInterpreter(InstantSandbox(), InstantModel(turns))
    start = time.perf_counter()
    result = await interpreter.execute("go")
    elapsed = time.perf_counter() - start
    assert len(result.code_exec_results) == turns
    return elapsed


PATTERN = re.compile(r"\[[^\]]+\]\(sandbox:(/[^\)]+)\)")


async def plain(turns: int) -> float:
    sandbox, model = InstantSandbox(), InstantModel(turns)
    start = time.perf_counter()
    outputs: list[str] = []
    builder = PromptBuilder(system_template="system", user_template="go")
    tool = create_execute_code_tool(sandbox, outputs, None)
    model.set_tools([tool])
    tools = {tool.name: tool}
    prompt = builder.format({})
    answer = await model.invoke(prompt)
    calls: list = []
    messages = prompt.copy()
    while answer.tool_calls:
        calls.extend(answer.tool_calls)
        messages.append(Message.assistant(list(answer.tool_calls)))
        results = []
        for call in answer.tool_calls:
            if call.name != "execute_code_tool":
                continue
            text = await tools[call.name].ainvoke({"code": call.args.get("code"),
                                                   "timeout": call.args.get("timeout", 30)})
            results.append((call.id, str(text)))
        messages.extend(Message.user(ToolResult(id=i, output=o)) for i, o in results)
        answer = await model.invoke(messages)
    PATTERN.findall(answer.text)
    code_results = [CodeExecResult(id=c.id, code=c.args.get("code"), output=[outputs[i]] if outputs[i] else [])
                    for i, c in enumerate(calls)]
    out = LMOutput()
    out.add_text(answer.text)
    out.add_code_exec_result(code_results)
    elapsed = time.perf_counter() - start
    assert len(code_results) == turns
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--turns", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    best_native = min(asyncio.run(native(args.turns)) for _ in range(args.repeats))
    best_plain = min(asyncio.run(plain(args.turns)) for _ in range(args.repeats))
    per_native = best_native / args.turns * 1e6
    per_plain = best_plain / args.turns * 1e6
    print(f"turns per run: {args.turns}, best of {args.repeats}")
    print(f"native execute: {per_native:8.1f} us/turn")
    print(f"plain loop:     {per_plain:8.1f} us/turn")
    print(f"ratio native/plain: {per_native / per_plain:.2f}")


if __name__ == "__main__":
    main()
