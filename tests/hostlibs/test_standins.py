"""Tests of the stand-in host libraries vorn_core and vorn_inference."""

import logging
import re

import pytest

from vorn_core.logging import LoggerManager
from vorn_core.masking.rules import BuiltInMaskingRule, CompiledMaskingRule, MaskingRule
from vorn_core.masking.text import MaskingRuleError, mask_text
from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorn_inference.prompt_builder.prompt_builder import PromptBuilder
from vorn_inference.schema import (
    Attachment,
    CodeExecResult,
    LMOutput,
    Message,
    ToolCall,
    ToolResult,
)

ALL_RULES = [CompiledMaskingRule.from_masking_rule(member) for member in BuiltInMaskingRule]

# member name -> (text, the secret part of it that must disappear)
SAMPLES = {
    "PRIVATE_KEY_BLOCK": (
        "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
        "-----END OPENSSH PRIVATE KEY-----",
        "b3BlbnNzaC1rZXktdjEAAAAA",
    ),
    "AUTHORIZATION_HEADER": (
        "headers={'Authorization': 'Token 9f8e7d6c5b4a3210', 'Accept': '*/*'}",
        "9f8e7d6c5b4a3210",
    ),
    "BEARER_TOKEN": ("retry with bearer abcDEF123456.xyz_-~ now", "abcDEF123456.xyz_-~"),
    "BASIC_CREDENTIALS": ("proxy sent Basic dXNlcjpodW50ZXIy upstream", "dXNlcjpodW50ZXIy"),
    "CONN_STRING_CREDS": (
        "connect postgresql+psycopg2://admin:s3cr3t@db.internal:5432/app failed",
        "admin:s3cr3t@",
    ),
    "AWS_SIGV4_QS": (
        "GET /k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=8f1c2e3d4b5a69788796a5b4&x=1",
        "8f1c2e3d4b5a69788796a5b4",
    ),
    "E2B_KEY": (
        "key e2b_0123456789abcdef0123456789abcdef01234567 rejected",
        "e2b_0123456789abcdef0123456789abcdef01234567",
    ),
    "OPENAI_KEY": (
        "key sk-proj-AbC123dEf456GhI789jKl012MnO345pQr678 rejected",
        "sk-proj-AbC123dEf456GhI789jKl012MnO345pQr678",
    ),
    "ANTHROPIC_KEY": (
        "key sk-ant-api03-AbC123dEf456GhI789jKl012MnO345-_x rejected",
        "sk-ant-api03-AbC123dEf456GhI789jKl012MnO345-_x",
    ),
    "OPENROUTER_KEY": (
        "key sk-or-v1-0123456789abcdef0123456789abcdef0123456789abcdef rejected",
        "sk-or-v1-0123456789abcdef0123456789abcdef0123456789abcdef",
    ),
    "AWS_ACCESS_KEY_ID": ("id AKIAIOSFODNN7EXAMPLE used", "AKIAIOSFODNN7EXAMPLE"),
    "AWS_SECRET_KEY": (
        "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
        "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
    ),
    "GITHUB_PAT_CLASSIC": (
        "push with ghp_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789 failed",
        "ghp_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789",
    ),
    "GITHUB_PAT_FINE": (
        "push with github_pat_11ABCDEFG0123456789abc_AbCdEfGhIjKlMnOpQrStUvWxYz0123 failed",
        "github_pat_11ABCDEFG0123456789abc_AbCdEfGhIjKlMnOpQrStUvWxYz0123",
    ),
    "GOOGLE_API_KEY": (
        "url ?key=AIzaSyA-1234567890abcdefGHIJKLMNOPqrs_t failed",
        "AIzaSyA-1234567890abcdefGHIJKLMNOPqrs_t",
    ),
    "HUGGINGFACE_TOKEN": (
        "login hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567 failed",
        "hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567",
    ),
    "SLACK_TOKEN": (
        "post xoxb-1234567890-0987654321-AbCdEfGhIjKlMnOp failed",
        "xoxb-1234567890-0987654321-AbCdEfGhIjKlMnOp",
    ),
    "JWT": (
        "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dBjftJeZ4CVPmB92K27uhbUJU1p1r_wW1g ok",
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dBjftJeZ4CVPmB92K27uhbUJU1p1r_wW1g",
    ),
    "GENERIC_CREDENTIAL_KV": ('{"client_secret": "Zx9-Qw8_Er7", "user": "bob"}', "Zx9-Qw8_Er7"),
    "EMAIL": ("mail jane.doe+ops@mail.example.co.uk today", "jane.doe+ops@mail.example.co.uk"),
}

PLAIN = "The quick brown fox met Bob at 10:30; see page 42 (v1.2) of the user guide."


def test_builtin_rules_are_exactly_the_expected_members():
    assert {member.name for member in BuiltInMaskingRule} == set(SAMPLES)


@pytest.mark.parametrize("member", list(BuiltInMaskingRule), ids=lambda m: m.name)
def test_each_builtin_rule_masks_its_kind_and_nothing_else(member):
    rule = [CompiledMaskingRule.from_masking_rule(member)]
    text, secret = SAMPLES[member.name]
    masked = mask_text(f"before {text} after", rule)
    assert secret not in masked
    assert f"[REDACTED:{member.name}]" in masked
    assert masked.startswith("before ") and masked.endswith(" after")
    assert mask_text(PLAIN, rule) == PLAIN


@pytest.mark.parametrize(
    "text",
    [
        "sk-abcde is too short for a key",
        "this uses Basic Authentication here",
        "max_tokens=4096, input_tokens: 12",
        "password=[SECRET] and token: '[SECRET]' and 'password': ''",
        "the bearer of bad news",
        "postgres://db.internal:5432/app and https://user@example.com/x",
        "AKIA1234 is not a key id",
    ],
)
def test_near_misses_stay_unchanged_under_all_rules(text):
    assert mask_text(text, ALL_RULES) == text


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        (
            "user=bob mailed alice@example.com with AKIAIOSFODNN7EXAMPLE; done.",
            "user=bob mailed [REDACTED:EMAIL] with [REDACTED:AWS_ACCESS_KEY_ID]; done.",
        ),
        (
            "GET /x HTTP/1.1\nAuthorization: Bearer abc.def-123\nHost: api.local\n",
            "GET /x HTTP/1.1\nAuthorization: [REDACTED:AUTHORIZATION_HEADER]\nHost: api.local\n",
        ),
        ("  password = hunter2!\t(retry)", "  password = [REDACTED:GENERIC_CREDENTIAL_KV]\t(retry)"),
        (
            "redis://:hunter22@cache:6379/0",
            "redis://[REDACTED:CONN_STRING_CREDS]cache:6379/0",
        ),
        ("", ""),
    ],
)
def test_mask_text_keeps_all_other_characters(text, expected):
    assert mask_text(text, ALL_RULES) == expected


def test_own_rules_with_look_behind_run_in_the_given_order():
    url = MaskingRule(name="URL_CREDENTIALS", pattern=r"(?<=://)[^/\s:@]+:[^@\s/]+@")
    first = CompiledMaskingRule.from_masking_rule(url)
    assert mask_text("x https://u:p@h/y", [first]) == "x https://[REDACTED:URL_CREDENTIALS]h/y"

    # A later rule sees the text as the earlier rules left it.
    word = CompiledMaskingRule.from_masking_rule(MaskingRule(name="A", pattern="hunter2"))
    placeholder = CompiledMaskingRule.from_masking_rule(
        MaskingRule(name="B", pattern=r"\[REDACTED:A\]")
    )
    assert mask_text("pw hunter2", [word, placeholder]) == "pw [REDACTED:B]"
    assert mask_text("pw hunter2", [placeholder, word]) == "pw [REDACTED:A]"


def _compiled_bytes_rule():
    return CompiledMaskingRule(name="BYTES", pattern=re.compile(b"x"))


@pytest.mark.parametrize(
    "bad_rule",
    [
        MaskingRule(name="RAW", pattern="x"),
        BuiltInMaskingRule.EMAIL,
        "x",
        _compiled_bytes_rule(),
    ],
    ids=["unprepared-record", "unprepared-member", "string", "failing-pattern"],
)
def test_mask_text_raises_masking_rule_error_for_a_bad_rule(bad_rule):
    with pytest.raises(MaskingRuleError):
        mask_text("some x text", [ALL_RULES[0], bad_rule])


@pytest.mark.parametrize("pattern", ["(unclosed", "", "(?<=a+)b"])
def test_from_masking_rule_rejects_a_bad_pattern(pattern):
    with pytest.raises(MaskingRuleError):
        CompiledMaskingRule.from_masking_rule(MaskingRule(name="BAD", pattern=pattern))


def test_logger_manager_hands_out_standard_loggers():
    logger = LoggerManager().get_logger("hostlibs.test")
    assert logger is logging.getLogger("hostlibs.test")


def test_prompt_builder_keeps_braces_and_substitutes_only_given_keys():
    user = 'print({"a": 1}); print(f"{x}") {name}'
    prompt = PromptBuilder(system_template="You run {code}.", user_template=user).format({})
    assert prompt == [Message.system("You run {code}."), Message.user(user)]
    assert prompt[1].role == "user" and prompt[1].contents == [user]
    grown = prompt.copy()
    grown.append(Message.user(ToolResult(id="c1", output="ok")))
    assert len(prompt) == 2

    filled = PromptBuilder(system_template="S {name}", user_template=user).format({"name": "{x}"})
    assert filled == [Message.system("S {x}"), Message.user('print({"a": 1}); print(f"{x}") {x}')]


def test_lm_output_accumulates_in_order_and_instances_do_not_share_lists():
    first, second, third = (ToolCall(id=str(i), name="execute_code_tool") for i in range(3))
    output = LMOutput()
    output.add_text("answer")
    output.add_tool_call([first, second])
    output.add_tool_call([third])
    attachment = Attachment.from_bytes(bytes=b"d", filename="f.txt")
    result = CodeExecResult(id="0", code="print(1)", output=["1\n", attachment])
    output.add_code_exec_result([result])
    assert (output.text, output.tool_calls, output.code_exec_results) == (
        "answer",
        [first, second, third],
        [result],
    )
    assert LMOutput() == LMOutput(text="", tool_calls=[], code_exec_results=[])
    with pytest.raises(TypeError):
        output.add_tool_call([result])
    assert output.tool_calls == [first, second, third]


def test_schema_constructors():
    attachment = Attachment.from_bytes(bytes=bytearray(b"\x00\x01"), filename="a.bin")
    assert attachment == Attachment(filename="a.bin", data=b"\x00\x01")
    assert type(attachment.data) is bytes
    call = ToolCall(id="c", name="execute_code_tool", args={"code": "1"})
    message = Message.assistant(["thinking", call])
    assert (message.role, message.contents) == ("assistant", ["thinking", call])


@pytest.mark.asyncio
async def test_invoker_subclass_receives_tools_and_prompt():
    class EchoInvoker(BaseLMInvoker):
        async def invoke(self, prompt, **kwargs):
            output = LMOutput()
            output.add_text(f"{len(prompt)} {len(self.tools)} {sorted(kwargs)}")
            return output

    with pytest.raises(TypeError):
        BaseLMInvoker()
    invoker = EchoInvoker()
    invoker.set_tools(["tool"])
    answer = await invoker.invoke([Message.user("hi")], temperature=0)
    assert answer.text == "1 1 ['temperature']"
