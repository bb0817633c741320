"""Value types exchanged with model invokers. All compare by value."""

from __future__ import annotations

import builtins
from dataclasses import dataclass, field
from typing import Any


@dataclass
class Attachment:
    """A named file payload."""

    filename: str
    data: bytes

    @classmethod
    def from_bytes(cls, bytes: builtins.bytes, filename: str) -> Attachment:
        """An attachment holding a copy of ``bytes`` under ``filename``."""
        return cls(filename=filename, data=builtins.bytes(bytes))


@dataclass
class ToolCall:
    """A tool call requested by the model."""

    id: str
    name: str
    args: dict[str, Any] = field(default_factory=dict)


@dataclass
class ToolResult:
    """The result of the tool call ``id``, as text for the model."""

    id: str
    output: str


@dataclass
class CodeExecResult:
    """One code execution: its code and its output (texts and ``Attachment``s)."""

    id: str
    code: str | None
    output: list[str | Attachment] = field(default_factory=list)


@dataclass
class Message:
    """A conversation message: a role ("system", "user" or "assistant") and contents.

    The constructors take one content item or a list of them; ``contents`` is
    always a list.
    """

    role: str
    contents: list[Any] = field(default_factory=list)

    @classmethod
    def system(cls, contents: Any) -> Message:
        return cls(role="system", contents=_as_list(contents))

    @classmethod
    def user(cls, contents: Any) -> Message:
        return cls(role="user", contents=_as_list(contents))

    @classmethod
    def assistant(cls, contents: Any) -> Message:
        return cls(role="assistant", contents=_as_list(contents))


def _as_list(contents: Any) -> list[Any]:
    if isinstance(contents, (list, tuple)):
        return list(contents)
    return [contents]


@dataclass
class LMOutput:
    """A model answer: text, requested tool calls, code-execution results."""

    text: str = ""
    tool_calls: list[ToolCall] = field(default_factory=list)
    code_exec_results: list[CodeExecResult] = field(default_factory=list)

    def add_text(self, text: str) -> None:
        """Make ``text`` the output's text (replacing any earlier one)."""
        if not isinstance(text, str):
            raise TypeError(f"text must be a str, got {type(text).__name__}")
        self.text = text

    def add_tool_call(self, tool_calls: list[ToolCall]) -> None:
        """Append every ``ToolCall`` of the list, in order."""
        self.tool_calls.extend(_checked(tool_calls, ToolCall))

    def add_code_exec_result(self, code_exec_results: list[CodeExecResult]) -> None:
        """Append every ``CodeExecResult`` of the list, in order."""
        self.code_exec_results.extend(_checked(code_exec_results, CodeExecResult))


def _checked(items: list[Any], kind: type) -> list[Any]:
    items = list(items)
    for item in items:
        if not isinstance(item, kind):
            raise TypeError(f"expected {kind.__name__} items, got {type(item).__name__}")
    return items
