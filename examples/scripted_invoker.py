"""An example model invoker that replays a scripted conversation.

It stands in for a real language model so that the code interpreter can be
shown end to end without network access. Each turn is a function of the
conversation so far that returns the model's answer.
"""

from __future__ import annotations

import re
from typing import Callable

from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorn_inference.schema import LMOutput, ToolCall

Turn = Callable[[list], LMOutput]


class ScriptedLMInvoker(BaseLMInvoker):
    """Answers each `invoke` with the next scripted turn."""

    def __init__(self, turns: list[Turn]):
        super().__init__()
        self._turns = list(turns)
        self.prompts: list = []
        self.kwargs: list[dict] = []

    async def invoke(self, prompt, **kwargs):
        self.prompts.append(list(prompt))
        self.kwargs.append(kwargs)
        if not self._turns:
            raise RuntimeError("the scripted conversation has no further turn")
        return self._turns.pop(0)(list(prompt))


def system_text(messages: list) -> str:
    """The system message of a prompt (the first message's text)."""
    first = messages[0]
    contents = getattr(first, "contents", None) or getattr(first, "content", None)
    if isinstance(contents, list):
        return "".join(c for c in contents if isinstance(c, str))
    return str(contents)


def attachment_path(messages: list, filename: str) -> str:
    """Where the system message says the attachment `filename` is."""
    match = re.search(rf"- {re.escape(filename)} \[file_path: ([^\]]+)\]", system_text(messages))
    if not match:
        raise LookupError(f"{filename} is not listed in the system message")
    return match.group(1)


def code_call(call_id: str, code: str, text: str = "") -> LMOutput:
    out = LMOutput()
    if text:
        out.add_text(text)
    out.add_tool_call([ToolCall(id=call_id, name="execute_code_tool", args={"code": code, "timeout": 30})])
    return out


def answer(text: str) -> LMOutput:
    out = LMOutput()
    out.add_text(text)
    return out
