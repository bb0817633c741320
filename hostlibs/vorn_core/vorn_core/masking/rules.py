"""Masking rules.

A rule is a name and a regular expression (Python ``re`` syntax, which covers
look-behind, ``\\s``, ``\\w``, ``\\b`` and a leading inline ``(?i)`` flag).

By default the whole match of a rule is masked. A pattern that defines a named
group ``secret`` masks only the text of that group and leaves the rest of the
match (for example a header name or a key) visible; when that group does not
take part in a match, or matches nothing, the whole match is masked instead.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from enum import Enum

# A value that is already a bracketed upper-case placeholder ("[SECRET]",
# "[REDACTED:EMAIL]") has been masked before and is left alone.
_NOT_A_PLACEHOLDER = r"(?![\"']?\[[A-Z][A-Z0-9_:]*\](?:[\s\"',;&]|$))"

# Anchored at the start of a word so that a long run of word characters is
# scanned once, not once per position.
_CREDENTIAL_KEY = (
    r"(?<![\w-])[\w-]*(?:password|passwd|passphrase|secret|token|api[_-]?key"
    r"|access[_-]?key|private[_-]?key|credentials?)"
)


class BuiltInMaskingRule(Enum):
    """Built-in rules; each member's value is its pattern."""

    PRIVATE_KEY_BLOCK = (
        r"-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----[\s\S]*?"
        r"(?:-----END (?:[A-Z0-9]+ )*PRIVATE KEY-----|\Z)"
    )
    AUTHORIZATION_HEADER = (
        r"(?i)\b(?:proxy-)?authorization[\"']?\s*[:=]\s*[\"']?"
        r"(?P<secret>" + _NOT_A_PLACEHOLDER + r"[^\s\"'][^\r\n\"']*?)(?=\s*(?:[\"'\r\n]|$))"
    )
    BEARER_TOKEN = r"(?i)\bbearer\s+(?P<secret>[A-Za-z0-9\-._~+/]{8,}=*)"
    BASIC_CREDENTIALS = (
        r"(?i:\bbasic)\s+(?P<secret>(?=[A-Za-z0-9+/]*(?:[0-9+/]|[a-z][A-Z]))"
        r"[A-Za-z0-9+/]{8,}={0,2})(?![A-Za-z0-9+/=])"
    )
    CONN_STRING_CREDS = (
        r"(?i)\b(?:postgres(?:ql)?|mysql|mariadb|mssql|sqlserver|oracle|mongodb(?:\+srv)?"
        r"|rediss?|amqps?|clickhouse|cockroachdb|snowflake)(?:\+[a-z0-9]+)?://"
        r"(?P<secret>[^\s:/@]*:[^\s/]+@)"
    )
    AWS_SIGV4_QS = (
        r"(?i)\bX-Amz-(?:Signature|Credential|Security-Token)=(?P<secret>[^&\s\"'#]+)"
    )
    E2B_KEY = r"\be2b_[A-Za-z0-9]{32,}"
    OPENAI_KEY = r"\bsk-(?!ant-|or-)(?:proj-|svcacct-|admin-)?[A-Za-z0-9_-]{20,}"
    ANTHROPIC_KEY = r"\bsk-ant-[A-Za-z0-9_-]{20,}"
    OPENROUTER_KEY = r"\bsk-or-[A-Za-z0-9_-]{20,}"
    AWS_ACCESS_KEY_ID = r"\b(?:AKIA|ASIA)[A-Z0-9]{16}\b"
    AWS_SECRET_KEY = (
        r"(?i)(?:aws[_-]?secret[_-]?(?:access[_-]?)?key|secret[_-]?access[_-]?key)"
        r"[\"']?\s*[:=]\s*[\"']?(?P<secret>[A-Za-z0-9/+=]{40})(?![A-Za-z0-9/+=])"
    )
    GITHUB_PAT_CLASSIC = r"\bghp_[A-Za-z0-9]{36,}"
    GITHUB_PAT_FINE = r"\bgithub_pat_[A-Za-z0-9_]{22,}"
    GOOGLE_API_KEY = r"\bAIza[0-9A-Za-z_-]{35,}"
    HUGGINGFACE_TOKEN = r"\bhf_[A-Za-z0-9]{30,}"
    SLACK_TOKEN = r"\b(?:xox[abprs]|xapp)-[A-Za-z0-9-]{10,}"
    JWT = r"\beyJ[A-Za-z0-9_-]{2,}\.[A-Za-z0-9_-]{2,}\.[A-Za-z0-9_-]+"
    GENERIC_CREDENTIAL_KV = (
        r"(?i)" + _CREDENTIAL_KEY + r"[\"']?\s*[:=]\s*"
        r"(?P<secret>" + _NOT_A_PLACEHOLDER
        + r"(?:\"[^\"]+\"|'[^']+'|[^\s,;&'\"()<>{}\[\]]+))"
    )
    # Not directly after "/": "scheme://user@host" is a URL's user name, not an address.
    EMAIL = (
        r"(?<![A-Za-z0-9._%+/-])[A-Za-z0-9._%+-]+@"
        r"[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}\b"
    )


@dataclass(frozen=True)
class MaskingRule:
    """A user-defined rule: a name and a pattern, not yet prepared."""

    name: str
    pattern: str


@dataclass(frozen=True)
class CompiledMaskingRule:
    """A prepared rule, as accepted by ``vorn_core.masking.text.mask_text``."""

    name: str
    pattern: re.Pattern

    @classmethod
    def from_masking_rule(cls, rule: BuiltInMaskingRule | MaskingRule) -> CompiledMaskingRule:
        """Prepare a built-in member or a ``MaskingRule``.

        Raises ``TypeError`` for any other kind of argument and
        ``MaskingRuleError`` (chained from ``re.error`` where there is one) for
        a pattern that is not a non-empty text or does not compile.
        """
        from vorn_core.masking.text import MaskingRuleError

        if isinstance(rule, BuiltInMaskingRule):
            name, pattern = rule.name, rule.value
        elif isinstance(rule, MaskingRule):
            name, pattern = rule.name, rule.pattern
        else:
            raise TypeError(
                f"expected a BuiltInMaskingRule or MaskingRule, got {type(rule).__name__}"
            )
        if not isinstance(pattern, str) or not pattern:
            raise MaskingRuleError(f"rule {name!r}: pattern must be a non-empty string")
        try:
            compiled = re.compile(pattern)
        except re.error as exc:
            raise MaskingRuleError(f"rule {name!r}: invalid pattern: {exc}") from exc
        return cls(name=str(name), pattern=compiled)
