"""Prompt builder: a system text and a user text turned into a list of messages."""

from __future__ import annotations

import re
from collections.abc import Mapping
from typing import Any

from vorn_inference.schema import Message


class PromptBuilder:
    """Builds a two-message prompt from a system text and a user text.

    ``format`` replaces ``{key}`` only for keys present in the mapping it is
    given; every other brace stays as written, so code such as ``{"a": 1}`` or
    ``f"{x}"`` in either text passes through unchanged. An empty mapping gives
    both texts verbatim.
    """

    def __init__(self, system_template: str = "", user_template: str = "") -> None:
        self.system_template = system_template
        self.user_template = user_template

    def format(self, mapping: Mapping[str, Any]) -> list[Message]:
        """Return ``[Message.system(system text), Message.user(user text)]``."""
        return [
            Message.system(_substitute(self.system_template, mapping)),
            Message.user(_substitute(self.user_template, mapping)),
        ]


def _substitute(template: str, mapping: Mapping[str, Any]) -> str:
    if not mapping:
        return template
    keys = sorted((str(key) for key in mapping), key=len, reverse=True)
    placeholder = re.compile(r"\{(" + "|".join(re.escape(key) for key in keys) + r")\}")
    values = {str(key): value for key, value in mapping.items()}
    # One pass, so a substituted value is never itself substituted again.
    return placeholder.sub(lambda match: str(values[match.group(1)]), template)
