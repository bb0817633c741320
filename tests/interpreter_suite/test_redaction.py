"""Secret registry, two-stage redaction, masked exception renderings and the
redacting log filter of vorn_tools.code_interpreter.redaction."""

from __future__ import annotations

import io
import logging
import threading
import traceback

import pytest
from vorn_core.masking.rules import BuiltInMaskingRule, CompiledMaskingRule, MaskingRule
from vorn_core.masking.text import MaskingRuleError, mask_text

from vorn_tools.code_interpreter import redaction

SECRET = "s3cr3t-Value-42"  # no credential shape: only stage 1 can mask it


@pytest.fixture
def registry(monkeypatch):
    """A fresh, empty secret registry in place of the process-wide one."""
    fresh = redaction._SecretRegistry()
    monkeypatch.setattr(redaction, "_SECRETS", fresh)
    return fresh


@pytest.fixture
def engine_fails(monkeypatch):
    def failing_mask_text(text, rules):
        raise MaskingRuleError("rule could not be applied")

    monkeypatch.setattr(redaction, "mask_text", failing_mask_text)


class Outer(Exception):
    pass


class Holder:
    class Nested(Exception):
        pass


def raised(make, cause=None, context=None, suppress=False):
    """`make()` raised (while handling `context`, from `cause` if given) and caught."""
    try:
        if context is not None:
            try:
                raise context
            except BaseException:
                if suppress:
                    raise make() from None
                if cause is not None:
                    raise make() from cause
                raise make()
        if cause is not None:
            raise make() from cause
        raise make()
    except BaseException as exc:
        return exc


# ---------------------------------------------------------------- registry


@pytest.mark.parametrize(
    "values, expected",
    [
        (["1234567"], ()),
        (["12345678"], ("12345678",)),
        ([None, ""], ()),
        (["  padded  "], ("  padded  ",)),  # stored exactly as given
        (["abcdefgh", "abcdefghijkl", "abcdefgh"], ("abcdefghijkl", "abcdefgh")),
    ],
    ids=["7-chars-ignored", "8-chars-kept", "none-and-empty", "not-trimmed", "duplicates-longest-first"],
)
def test_register_secret(registry, values, expected):
    for value in values:
        assert redaction.register_secret(value) is None
    assert registry.values == expected
    assert isinstance(registry.values, tuple)


def test_registration_publishes_a_new_sequence(registry):
    redaction.register_secret("first-secret")
    snapshot = registry.values
    redaction.register_secret("second-secret-longer")
    assert snapshot == ("first-secret",)
    assert registry.values == ("second-secret-longer", "first-secret")


def test_concurrent_registrations_lose_nothing(registry):
    threads_count, per_thread = 16, 200
    start = threading.Barrier(threads_count)
    expected = {f"t{t:02d}-{i:04d}-" + "x" * (i % 23) for t in range(threads_count) for i in range(per_thread)}

    def register(t):
        start.wait()
        for i in range(per_thread):
            redaction.register_secret(f"t{t:02d}-{i:04d}-" + "x" * (i % 23))
            redaction.register_secret(f"t{t:02d}-{i:04d}-" + "x" * (i % 23))  # again: no new entry

    workers = [threading.Thread(target=register, args=(t,)) for t in range(threads_count)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()

    values = registry.values
    assert len(values) == len(expected) == threads_count * per_thread
    assert set(values) == expected
    lengths = [len(v) for v in values]
    assert lengths == sorted(lengths, reverse=True)


# ---------------------------------------------------------------- redact


@pytest.mark.parametrize(
    "secrets, text, expected",
    [
        ([SECRET], f"a{SECRET}b {SECRET}", "a[SECRET]b [SECRET]"),
        ([SECRET], SECRET.upper() + " " + SECRET.lower(), SECRET.upper() + " " + SECRET.lower()),
        (["innerpass1", "outer-innerpass1-x"], "got outer-innerpass1-x and innerpass1", "got [SECRET] and [SECRET]"),
        (["aaaaaaaa"], "a" * 20, "[SECRET][SECRET]aaaa"),
    ],
    ids=["every-occurrence", "case-sensitive", "nested-replaced-whole", "non-overlapping-left-to-right"],
)
def test_stage_one(registry, secrets, text, expected):
    for secret in secrets:
        redaction.register_secret(secret)
    assert redaction.redact(text) == expected


@pytest.mark.parametrize("secrets", [[], [SECRET]], ids=["no-secret", "with-secret"])
def test_engine_gets_stage_one_text_and_the_rule_table(registry, monkeypatch, secrets):
    for secret in secrets:
        redaction.register_secret(secret)
    calls = []
    result = object()

    def recording_mask_text(*args, **kwargs):
        calls.append((args, kwargs))
        return result

    monkeypatch.setattr(redaction, "mask_text", recording_mask_text)
    text = f"token {SECRET} at https://u:p@h/"
    assert redaction.redact(text) is result
    (args, kwargs), = calls
    assert kwargs == {}
    assert args[0] == (text.replace(SECRET, "[SECRET]") if secrets else text)
    assert args[1] is redaction._PROVIDER_ERROR_RULES


def test_no_secret_returns_engine_result(registry):
    text = "Authorization: Bearer abcdefghijklmnop key sk-abcdefgh mail ops@example.com"
    expected = mask_text(text, redaction._PROVIDER_ERROR_RULES)
    assert expected != text
    assert redaction.redact(text) == expected


def test_rule_table():
    own = {
        "_URL_CREDENTIALS": MaskingRule(name="URL_CREDENTIALS", pattern=r"(?<=://)[^/\s:@]+:[^@\s/]+@"),
        "_SK_STYLE_KEY": MaskingRule(name="API_KEY", pattern=r"\bsk-[A-Za-z0-9_-]{6,}"),
        "_SINGLE_QUOTED_CREDENTIAL_KV": MaskingRule(
            name="QUOTED_CREDENTIAL_KV",
            pattern=r"(?i)'[\w-]*(?:api[_-]?key|client_secret|secret|password|passwd|token|credential)'"
            r"\s*:\s*'[^']+'",
        ),
    }
    order = [
        "PRIVATE_KEY_BLOCK", "AUTHORIZATION_HEADER", "BEARER_TOKEN", "BASIC_CREDENTIALS",
        "CONN_STRING_CREDS", "_URL_CREDENTIALS", "AWS_SIGV4_QS", "E2B_KEY", "OPENAI_KEY",
        "ANTHROPIC_KEY", "OPENROUTER_KEY", "AWS_ACCESS_KEY_ID", "AWS_SECRET_KEY",
        "GITHUB_PAT_CLASSIC", "GITHUB_PAT_FINE", "GOOGLE_API_KEY", "HUGGINGFACE_TOKEN",
        "SLACK_TOKEN", "JWT", "_SK_STYLE_KEY", "_SINGLE_QUOTED_CREDENTIAL_KV",
        "GENERIC_CREDENTIAL_KV", "EMAIL",
    ]  # fmt: skip
    expected = tuple(
        CompiledMaskingRule.from_masking_rule(own[n] if n in own else BuiltInMaskingRule[n]) for n in order
    )
    assert isinstance(redaction._PROVIDER_ERROR_RULES, tuple)
    assert redaction._PROVIDER_ERROR_RULES == expected
    for name, rule in own.items():
        assert getattr(redaction, name) == rule


URL, SK, QUOTED = 5, 19, 20  # positions of the module's own rules in the table


@pytest.mark.parametrize(
    "rule, text, expected",
    [
        (URL, "GET https://alice:pa55@example.com/x", "GET https://[REDACTED:URL_CREDENTIALS]example.com/x"),
        (URL, "GET https://alice@example.com/x", None),
        (URL, "GET https://alice:@example.com/x", None),
        (SK, "key sk-abcde end", None),
        (SK, "key sk-abcdef end", "key [REDACTED:API_KEY] end"),
        (SK, "sk-abc_def-ghi!z", "[REDACTED:API_KEY]!z"),
        (SK, "xsk-abcdef 1sk-abcdef _sk-abcdef", None),
        (QUOTED, "{'PassWord': 'hunter2'}", "{[REDACTED:QUOTED_CREDENTIAL_KV]}"),
        (QUOTED, "{'db_PASSWORD' :'x', 'api-key':'v'}",
         "{[REDACTED:QUOTED_CREDENTIAL_KV], [REDACTED:QUOTED_CREDENTIAL_KV]}"),
        (QUOTED, "{'password': ''}", None),
        (QUOTED, "{'username': 'bob'}", None),
    ],
    ids=[
        "url-user-password", "url-user-only", "url-empty-password", "sk-5-chars", "sk-6-chars",
        "sk-whole-run", "sk-no-word-boundary", "quoted-any-case", "quoted-key-variants",
        "quoted-empty-value", "quoted-other-key",
    ],
)
def test_own_rules(rule, text, expected):
    masked = mask_text(text, [redaction._PROVIDER_ERROR_RULES[rule]])
    assert masked == (text if expected is None else expected)


def test_url_credentials_through_redact(registry):
    # CONN_STRING_CREDS does not cover https, so the module's own rule does it.
    assert redaction.redact("https://svc:hunter2@api.internal/v1") == (
        "https://[REDACTED:URL_CREDENTIALS]api.internal/v1"
    )


# ---------------------------------------------------------------- exception renderings


def make_loop():
    a, b = ValueError("a"), KeyError("b")
    a.__cause__, b.__cause__ = b, a
    return a


def make_suppressed_middle():
    first = ValueError("first")
    middle = raised(lambda: TypeError("middle"), context=first, suppress=True)
    return raised(lambda: Outer("outer"), context=middle)


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: raised(lambda: Outer("outer"), cause=ValueError("inner")),
         "Outer: outer\ncaused by ValueError: inner"),
        (lambda: raised(lambda: Outer("outer"), context=ValueError("ctx"), suppress=True), "Outer: outer"),
        (lambda: raised(lambda: Outer("outer"), context=ValueError("ctx")), "Outer: outer\ncaused by ValueError: ctx"),
        (lambda: raised(lambda: Outer("outer"), cause=KeyError("c"), context=ValueError("ctx")),
         "Outer: outer\ncaused by KeyError: 'c'"),
        (lambda: raised(Outer), "Outer:"),
        (lambda: raised(lambda: Holder.Nested("  boom \n\n")), "Holder.Nested:   boom"),  # whole part stripped
        (make_loop, "ValueError: a\ncaused by KeyError: 'b'"),
        (make_suppressed_middle, "Outer: outer\ncaused by TypeError: middle"),
    ],
    ids=["cause", "suppressed-context", "implicit-context", "cause-over-context", "empty-message",
         "stripped-nested-qualname", "loop", "stops-at-suppressed"],
)
def test_format_error_chain(make, expected):
    assert redaction.format_error_chain(make()) == expected


@pytest.mark.parametrize(
    "error, expected",
    [
        (ValueError("x"), "builtins.ValueError"),
        (Holder.Nested(), f"{__name__}.Holder.Nested"),
        (Outer(), f"{__name__}.Outer"),
    ],
)
def test_qualified_type(error, expected):
    assert redaction.qualified_type(error) == expected


def test_redacted_renderings_mask_secrets(registry):
    redaction.register_secret(SECRET)
    err = raised(lambda: Outer(f"outer {SECRET} \n\n"), cause=ValueError(f"inner {SECRET}"))
    assert redaction.redacted_message(err) == "outer [SECRET] \n\n"
    assert redaction.redacted_chain(err) == "Outer: outer [SECRET]\ncaused by ValueError: inner [SECRET]"
    rendered = redaction.redacted_traceback(err)
    raw = "".join(traceback.format_exception(type(err), err, err.__traceback__))
    # Only line feeds are stripped from the end: the blank before them stays.
    assert rendered == raw.rstrip("\n").replace(SECRET, "[SECRET]")
    assert rendered.endswith("outer [SECRET] ")
    assert "direct cause" in rendered and SECRET not in rendered


def test_redacted_traceback_of_unraised_exception(registry):
    assert redaction.redacted_traceback(ValueError("plain\n")) == "ValueError: plain"


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: redaction.redact("text"), "[REDACTION FAILED]"),
        (lambda: redaction.redact("text", "fallback"), "fallback"),
        (lambda: redaction.redact(text="text", fallback="kw-fallback"), "kw-fallback"),
        (lambda: redaction.redacted_message(Holder.Nested(SECRET)), f"{__name__}.Holder.Nested"),
        (lambda: redaction.redacted_chain(raised(lambda: Outer(SECRET), cause=ValueError(SECRET))),
         f"{__name__}.Outer"),
        (lambda: redaction.redacted_traceback(raised(lambda: KeyError(SECRET))), "builtins.KeyError"),
    ],
    ids=["default", "positional", "keyword", "message", "chain", "traceback"],
)
def test_masking_failure_fallbacks(registry, engine_fails, call, expected):
    assert call() == expected


def test_fallback_returned_unchanged(registry, engine_fails):
    marker = object()
    assert redaction.redact("text", marker) is marker


@pytest.mark.parametrize(
    "call",
    [
        lambda: redaction.redact("text"),
        lambda: redaction.redacted_message(ValueError("x")),
        lambda: redaction.redacted_chain(ValueError("x")),
        lambda: redaction.redacted_traceback(ValueError("x")),
    ],
    ids=["redact", "message", "chain", "traceback"],
)
def test_other_engine_errors_propagate(registry, monkeypatch, call):
    failure = RuntimeError("engine broke")

    def broken(text, rules):
        raise failure

    monkeypatch.setattr(redaction, "mask_text", broken)
    with pytest.raises(RuntimeError) as info:
        call()
    assert info.value is failure


def test_string_form_errors_propagate(registry):
    class Unprintable(Exception):
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError, match="no text"):
        redaction.redacted_message(Unprintable())


# ---------------------------------------------------------------- logging


class Capture(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []
        self.stream = io.StringIO()
        self.formatter = logging.Formatter("%(levelname)s %(message)s")

    def emit(self, record):
        self.records.append(record)
        self.stream.write(self.format(record) + "\n")


@pytest.fixture
def captured(request):
    logger = redaction.get_redacting_logger(f"redaction-test.{request.node.name}")
    handler = Capture()
    logger.addHandler(handler)
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    yield logger, handler
    logger.removeHandler(handler)


def test_logged_record_reaches_handler_masked(registry, captured):
    logger, handler = captured
    redaction.register_secret(SECRET)
    err = raised(lambda: Outer(f"failed with {SECRET}"), cause=ValueError(SECRET))
    logger.error("token %s for %s (100%%)", SECRET, "bob", exc_info=err, extra={"error_code": "download"})

    record, = handler.records
    assert record.msg == "token [SECRET] for bob (100%)"
    assert record.args is None
    assert record.getMessage() == record.msg  # formatting again changes nothing
    assert record.exc_info is None
    assert record.exc_text == redaction.redacted_traceback(err)
    assert not record.exc_text.endswith("\n")
    assert record.error_code == "download"
    output = handler.stream.getvalue()
    assert "token [SECRET] for bob (100%)" in output and "Traceback" in output
    assert SECRET not in output


def make_record(**fields):
    record = logging.LogRecord("n", logging.WARNING, __file__, 1, "value %s", (SECRET,), None)
    record.__dict__.update(fields)
    return record


@pytest.mark.parametrize(
    "fields",
    [
        {"exc_info": (None, None, None), "exc_text": "kept"},
        {"exc_info": None, "exc_text": "kept"},
        {"stack_info": f"Stack (most recent call last):\n  {SECRET}", "error_code": "download"},
    ],
    ids=["exc-info-without-value", "no-exc-info", "stack-and-extra"],
)
def test_filter_leaves_other_fields(registry, fields):
    redaction.register_secret(SECRET)
    record = make_record(**fields)
    before = dict(record.__dict__)
    assert redaction._REDACTING_FILTER.filter(record) is True
    after = dict(record.__dict__)
    assert (after.pop("msg"), after.pop("args")) == ("value [SECRET]", None)
    del before["msg"], before["args"]
    assert after == before
    for name, value in fields.items():
        assert getattr(record, name) is value


def test_filter_keeps_record_when_masking_fails(registry, engine_fails, captured):
    logger, handler = captured
    err = raised(lambda: Holder.Nested(SECRET))
    logger.warning("value %s", SECRET, exc_info=err)
    record, = handler.records
    assert record.msg == "[REDACTION FAILED]" and record.args is None
    assert record.exc_text == f"{__name__}.Holder.Nested" and record.exc_info is None
    assert SECRET not in handler.stream.getvalue()


def test_filter_catches_nothing(registry):
    record = logging.LogRecord("n", logging.INFO, __file__, 1, "%d", ("not a number",), None)
    with pytest.raises(TypeError):
        redaction._REDACTING_FILTER.filter(record)


def test_get_redacting_logger_adds_the_shared_filter_each_call(monkeypatch):
    managers, added = [], []

    class RecordingLogger:
        def addFilter(self, f):
            added.append(f)

    the_logger = RecordingLogger()

    class RecordingManager:
        def __init__(self, *args, **kwargs):
            assert (args, kwargs) == ((), {})
            managers.append(self)
            self.names = []

        def get_logger(self, *args, **kwargs):
            self.names.append((args, kwargs))
            return the_logger

    monkeypatch.setattr(redaction, "LoggerManager", RecordingManager)
    assert redaction.get_redacting_logger("pkg.mod") is the_logger
    assert redaction.get_redacting_logger("pkg.mod") is the_logger
    assert len(managers) == 2
    assert [m.names for m in managers] == [[(("pkg.mod",), {})]] * 2
    assert len(added) == 2
    assert added[0] is added[1] is redaction._REDACTING_FILTER
    assert isinstance(redaction._REDACTING_FILTER, logging.Filter)
