"""Base class of model invokers."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Any

from vorn_inference.schema import LMOutput


class BaseLMInvoker(ABC):
    """A model invoker: holds the tools offered to the model and answers prompts.

    Subclasses implement ``invoke``. ``tools`` holds the list last given to
    ``set_tools`` (empty until then).
    """

    def __init__(self) -> None:
        self.tools: list[Any] = []

    def set_tools(self, tools: list[Any]) -> None:
        """Offer ``tools`` to the model on later invocations, replacing earlier ones."""
        self.tools = list(tools)

    @abstractmethod
    async def invoke(self, prompt: list[Any], **kwargs: Any) -> LMOutput | str:
        """Send ``prompt`` (a list of messages) to the model and return its answer."""
