"""Masking engine.

Every masked stretch of text is replaced by ``[REDACTED:<RULE NAME>]``, for
example ``[REDACTED:EMAIL]``. Rules run one after another in the order given;
each rule sees the text as the rules before it left it.
"""

from __future__ import annotations

import re
from collections.abc import Iterable

from vorn_core.masking.rules import CompiledMaskingRule

_SECRET_GROUP = "secret"


class MaskingRuleError(Exception):
    """A rule could not be prepared or applied."""


def _placeholder(name: str) -> str:
    return f"[REDACTED:{name}]"


def _apply(rule: CompiledMaskingRule, text: str) -> str:
    placeholder = _placeholder(rule.name)
    has_secret_group = _SECRET_GROUP in rule.pattern.groupindex

    def replace(match: re.Match) -> str:
        whole = match.group(0)
        if not whole:
            return whole
        if has_secret_group:
            start, end = match.span(_SECRET_GROUP)
            if start != end:  # (-1, -1) when the group took no part
                offset = match.start()
                return whole[: start - offset] + placeholder + whole[end - offset :]
        return placeholder

    return rule.pattern.sub(replace, text)


def mask_text(text: str, rules: Iterable[CompiledMaskingRule]) -> str:
    """Mask every match of every rule in ``text``; other characters stay as they are.

    Raises ``TypeError`` when ``text`` is not a string, and ``MaskingRuleError``
    when an entry of ``rules`` is not a prepared rule or applying it fails.
    """
    if not isinstance(text, str):
        raise TypeError(f"text must be a str, got {type(text).__name__}")
    for rule in rules:
        if not isinstance(rule, CompiledMaskingRule):
            raise MaskingRuleError(
                f"not a prepared rule: {type(rule).__name__} "
                "(use CompiledMaskingRule.from_masking_rule)"
            )
        try:
            text = _apply(rule, text)
        except Exception as exc:
            raise MaskingRuleError(f"rule {rule.name!r} could not be applied: {exc}") from exc
    return text
