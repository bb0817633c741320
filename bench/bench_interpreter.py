"""One conversation of SandboxCodeInterpreter.execute beside the plain-Python loop.

A zero-latency scripted model asks for N code runs, one per model turn, in a
zero-latency sandbox, then answers. The product side is
``SandboxCodeInterpreter.execute``; the plain side is the loop a user would
write with LangChain and the host library alone: an ``@tool`` coroutine bound
to the sandbox, made for the conversation, the same prompt, messages, tool
dispatch (``ainvoke``), link parsing and output record. Both sides build equal
answers, which is checked. Times are per conversation. A last row, for
information, gives the plain loop the product's own tool, so that only the
loops differ.

    PYTHONPATH=build/dev/python python bench/bench_interpreter.py [--quick] [--rounds R]
"""

from __future__ import annotations

import re
import time
import warnings

import pairs
from langchain_core.tools import tool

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
    """Asks for `runs` code runs, one per turn, then answers."""

    def __init__(self, runs: int):
        super().__init__()
        self.runs = runs
        self.count = 0

    async def invoke(self, prompt, **kwargs):
        self.count += 1
        out = LMOutput()
        if self.count <= self.runs:
            out.add_tool_call([ToolCall(id=f"c{self.count}", name="execute_code_tool",
                                        args={"code": "print(42)", "timeout": 30})])
        else:
            out.add_text("done")
        return out


# ---------------------------------------------------------------- the plain loop

SYSTEM = (
    "You are a helpful assistant with code execution capabilities."
    "\n\nIf you create any files during code execution, provide download links in this format:\n"
    "[Download filename.csv](sandbox:/files/filename.csv)\n\nOnly include files you actually created or modified."
)
DESCRIPTION = ("Execute {} code in a secure sandbox environment. Each code execution starts completely fresh with "
               "no memory of previous executions. Use print() statements to display results, as only printed "
               "output is visible.")
PATTERN = re.compile(r"\[[^\]]+\]\(sandbox:(/[^\)]+)\)")


def plain_tool(sandbox, outputs, files):
    @tool(description=DESCRIPTION.format(sandbox.language))
    async def execute_code_tool(code: str, timeout: int = 30) -> str:
        """Execute code in the sandbox."""
        result = await sandbox.execute_code(code, files=files, timeout=timeout)
        outputs.append(result.text)
        if result.status.value == "success":
            return result.text.strip() if result.text else "Code executed successfully (no output)"
        return f"Error: {result.error or result.stderr}"

    return execute_code_tool


async def plain_execute(sandbox, model, message, files=None, make_tool=plain_tool):
    outputs: list[str] = []
    execute_code_tool = make_tool(sandbox, outputs, files)

    builder = PromptBuilder(system_template=SYSTEM, user_template=message)
    model.set_tools([execute_code_tool])
    prompt = builder.format({})
    answer = await model.invoke(prompt)
    calls: list = []
    messages = list(prompt)
    while answer.tool_calls:
        calls.extend(answer.tool_calls)
        messages.append(Message.assistant(([answer.text] if answer.text else []) + list(answer.tool_calls)))
        results = []
        for call in answer.tool_calls:
            if call.name != "execute_code_tool":
                continue
            try:
                text = str(await execute_code_tool.ainvoke({"code": call.args.get("code"),
                                                            "timeout": call.args.get("timeout", 30)}))
            except Exception as e:
                text = f"Error executing tool: {e}"
            results.append((call.id, text))
        messages.extend(Message.user(ToolResult(id=i, output=o)) for i, o in results)
        answer = await model.invoke(messages)
    downloaded = []
    for path in PATTERN.findall(answer.text):
        data = await sandbox.download_file(path)
        if data:
            downloaded.append(data)
    code_calls = [c for c in calls if c.name == "execute_code_tool"]
    code_results = [CodeExecResult(id=c.id, code=c.args.get("code"), output=[outputs[i]] if outputs[i] else [])
                    for i, c in enumerate(code_calls)]
    out = LMOutput()
    out.add_text(answer.text)
    out.add_code_exec_result(code_results)
    return out


# ---------------------------------------------------------------- cases


def conversations(runs: int, product: bool, make_tool=plain_tool) -> pairs.Runner:
    sandbox = InstantSandbox()

    async def body(n: int) -> float:
        start = time.perf_counter()
        for _ in range(n):
            model = InstantModel(runs)
            if product:
                result = await SandboxCodeInterpreter(sandbox, model).execute("go")
            else:
                result = await plain_execute(sandbox, model, "go", make_tool=make_tool)
        elapsed = time.perf_counter() - start
        assert len(result.code_exec_results) == runs
        return elapsed

    return pairs.async_runner(body)


def same_answers(runs: int):
    def check():
        async def both():
            sandbox = InstantSandbox()
            native = await SandboxCodeInterpreter(sandbox, InstantModel(runs)).execute("go")
            plain = await plain_execute(sandbox, InstantModel(runs), "go")
            return native, plain

        native, plain = pairs.LoopHost.get().run_until_complete(both())
        assert native == plain, "the two sides answer differently"

    return check


def cases(quick: bool) -> list[pairs.Case]:
    out = []
    for runs, number in ((1, 200), (5, 60), (50, 8)):
        if quick:
            number = max(1, number // 4)
        out.append(pairs.Case(f"execute, {runs} code run{'s' if runs > 1 else ''} vs plain loop",
                              conversations(runs, True), conversations(runs, False), number,
                              pairs.Limit.ratio(1.0), "us", check=same_answers(runs)))
    # For information: the plain loop given the product's own tool, so that both
    # sides dispatch the same tool and only the loops differ.
    out.append(pairs.Case("execute, 50 code runs vs plain loop with the product's tool", conversations(50, True),
                          conversations(50, False, create_execute_code_tool), 2 if quick else 8, None, "us"))
    return out


if __name__ == "__main__":
    pairs.main(cases, __doc__)
