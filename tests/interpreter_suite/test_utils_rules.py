"""Time limits, session lifetimes, durations, upload paths, install languages,
the install program's template, and the bounded output sink."""

import ast
import math
import string
import types
from collections import deque
from datetime import timedelta

import pytest

from vorn_tools.code_interpreter.code_sandbox import utils
from vorn_tools.code_interpreter.code_sandbox.constants import PackageInstallErrorMessage

BUDGET = 256 * 1024
NOTICE = "[... earlier output truncated, keeping the last 256K characters ...]"


# ---------------------------------------------------------------- per-call limits


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        ((None,), 30),
        ((None, 5), 5),
        ((None, -1), -1),  # a default is returned as is, even when not positive
        ((0,), None),
        ((-1,), None),
        ((0.5,), 0.5),
        ((12,), 12),
    ],
)
def test_resolve_timeout(args, expected):
    result = utils.resolve_timeout(*args)
    assert result == expected
    assert type(result) is type(expected)


def test_resolve_timeout_non_numeric_fails_on_comparison():
    with pytest.raises(TypeError):
        utils.resolve_timeout("10")


# ---------------------------------------------------------------- session lifetime


@pytest.mark.parametrize(
    ("kwargs", "expected", "left_over"),
    [
        ({}, 600, None),
        ({"sandbox_timeout": 120, "kwargs": {"timeout": 300, "x": 1}}, 120, {"x": 1}),
        ({"kwargs": {"timeout": timedelta(minutes=5)}}, 300, {}),
        ({"legacy_timeout": 45, "kwargs": {"timeout": 300}}, 45, {}),
        ({"legacy_timeout": timedelta(seconds=90.7)}, 90, None),
        ({"kwargs": {"lifetime": 77, "timeout": 5}, "legacy_key": "lifetime"}, 77, {"timeout": 5}),
        ({"kwargs": {}, "default": 42}, 42, {}),
        ({"sandbox_timeout": 1.9}, 1, None),
        ({"sandbox_timeout": 10**12}, 10**12, None),  # no upper bound
    ],
)
def test_resolve_sandbox_timeout(kwargs, expected, left_over):
    mapping = kwargs.get("kwargs")
    result = utils.resolve_sandbox_timeout(**kwargs)
    assert result == expected and type(result) is int
    if mapping is not None:
        assert mapping == left_over


@pytest.mark.parametrize(
    ("kwargs", "shown"),
    [
        ({"sandbox_timeout": 0.5}, "0.5"),
        ({"sandbox_timeout": 0}, "0"),
        ({"sandbox_timeout": -3}, "-3"),
        ({"sandbox_timeout": True}, "True"),
        ({"sandbox_timeout": "600"}, "'600'"),
        ({"default": None}, "None"),
        ({"kwargs": {"timeout": timedelta(milliseconds=500)}}, "0.5"),
    ],
)
def test_resolve_sandbox_timeout_refusals(kwargs, shown):
    mapping = kwargs.get("kwargs")
    with pytest.raises(ValueError) as info:
        utils.resolve_sandbox_timeout(**kwargs)
    assert str(info.value) == "sandbox timeout must be a positive number of seconds, got " + shown
    if mapping is not None:
        assert mapping == {}  # removed even though the value was refused


def test_resolve_sandbox_timeout_zero_does_not_fall_through():
    mapping = {"timeout": 300}
    with pytest.raises(ValueError, match="got 0$"):
        utils.resolve_sandbox_timeout(0, kwargs=mapping)
    assert mapping == {}


@pytest.mark.parametrize(("value", "error"), [(math.inf, OverflowError), (math.nan, ValueError)])
def test_resolve_sandbox_timeout_non_finite_fails_on_conversion(value, error):
    with pytest.raises(error):
        utils.resolve_sandbox_timeout(value)


# ---------------------------------------------------------------- durations


@pytest.mark.parametrize(("now", "start", "expected"), [(101.2345, 100.0, 1234), (101.2345, 102.0, -765)])
def test_calculate_duration_ms_reads_clock_at_call_time(monkeypatch, now, start, expected):
    monkeypatch.setattr(utils, "time", types.SimpleNamespace(time=lambda: now))
    result = utils.calculate_duration_ms(start)
    assert result == expected and type(result) is int


# ---------------------------------------------------------------- upload paths


@pytest.mark.parametrize(
    ("filename", "upload_dir", "default_dir", "expected"),
    [
        ("a.csv", None, "/files", "/files/a.csv"),
        ("a.csv", "/data/", "/files", "/data/a.csv"),
        ("tools/x.py", None, "/files", "/files/tools/x.py"),
        ("a.csv", None, None, "a.csv"),
        ("a.csv", "", "/files", "a.csv"),
        ("a.csv", "/", None, "/a.csv"),
        ("/b.csv", None, "/files", "/files//b.csv"),
        ("é.txt", "/up///", None, "/up/é.txt"),
    ],
)
def test_build_upload_path(filename, upload_dir, default_dir, expected):
    assert utils.build_upload_path(filename, upload_dir, default_dir) == expected


# ---------------------------------------------------------------- languages and install code


@pytest.mark.parametrize(
    ("language", "supported"),
    [
        ("Python", True),
        ("PYTHON", True),
        ("python3.12", True),
        ("PY", True),
        ("py", True),
        ("javascript", False),
        ("py3", False),
        (" python", False),
        ("", False),
    ],
)
def test_supports_automatic_install(language, supported):
    assert utils.supports_automatic_install(language) is supported


@pytest.mark.parametrize(("language", "key"), [("Python3.9", "python"), ("PY", "py"), (" Python", " python")])
def test_normalize_language(language, key):
    assert utils._normalize_language(language) == key


@pytest.mark.parametrize("language", ["javascript", "JavaScript", " python"])
def test_get_install_code_refuses_other_languages(language):
    with pytest.raises(ValueError) as info:
        utils.get_install_code(language, ["numpy"])
    assert str(info.value) == PackageInstallErrorMessage.UNSUPPORTED_LANGUAGE.format(language, language)


def test_install_template_has_exactly_the_two_fields():
    fields = {name for _, name, _, _ in string.Formatter().parse(utils._INSTALL_SCRIPT) if name is not None}
    assert fields == {"packages", "pip_unavailable"}


@pytest.mark.parametrize(
    "packages",
    [
        ["numpy", "pandas>=2,<3"],
        [],
        ["pkg[extra]>=1", "x @ https://example.invalid/x.whl", " blank"],
        ["it's", 'say "hi"', "back\\slash", "{braces}", "{}", "ünïcode—dash"],
    ],
)
def test_install_code_carries_the_list_and_message_as_literals(packages):
    tree = ast.parse(utils.get_install_code("Python3", packages))
    lists = [
        ast.literal_eval(node)
        for node in ast.walk(tree)
        if isinstance(node, ast.List) and all(isinstance(e, ast.Constant) for e in node.elts)
    ]
    texts = [node.value for node in ast.walk(tree) if isinstance(node, ast.Constant)]
    assert packages in lists
    assert PackageInstallErrorMessage.PIP_UNAVAILABLE in texts


# ---------------------------------------------------------------- bounded output sink


def _feed(lines):
    sink = utils.BoundedOutputSink()
    for line in lines:
        sink.append(line)
    return sink


# (lines fed, expected render, expected _size, expected _truncated)
_SINK_CASES = {
    "never fed": ([], "", 0, False),
    "one empty line": ([""], "", 1, False),
    "joins without trailing newline": (["a", "", "b"], "a\n\nb", 5, False),
    "embedded newline is one line": (["a\nb", "c"], "a\nb\nc", 6, False),
    "exactly the budget": (
        ["x" * 99, "y" * (BUDGET - 101)],
        "x" * 99 + "\n" + "y" * (BUDGET - 101),
        BUDGET,
        False,
    ),
    "one empty line over the budget": (
        ["x" * 99, "y" * (BUDGET - 101), ""],
        NOTICE + "\n" + "y" * (BUDGET - 101) + "\n",
        BUDGET - 99,
        True,
    ),
    "oversized first line stays whole": (["z" * (BUDGET + 5)], "z" * (BUDGET + 5), BUDGET + 6, False),
    "oversized line goes with the next append": (["z" * (BUDGET + 5), "ok"], NOTICE + "\nok", 3, True),
    "long line after short ones": (["a", "b", "c", "L" * BUDGET], NOTICE + "\n" + "L" * BUDGET, BUDGET + 1, True),
    # Counted in code points: each line counts 131072, so two fit exactly.
    "non-ASCII at the edge": (["\U0001f600" * 131071] * 2, "\n".join(["\U0001f600" * 131071] * 2), BUDGET, False),
    "non-ASCII one over": (
        ["é" * 131071, "é" * 131071, ""],
        NOTICE + "\n" + "é" * 131071 + "\n",
        131073,
        True,
    ),
}


@pytest.mark.parametrize(("lines", "rendered", "size", "truncated"), _SINK_CASES.values(), ids=_SINK_CASES.keys())
def test_sink(lines, rendered, size, truncated):
    sink = _feed(lines)
    assert sink.render() == rendered
    assert sink.render() == rendered  # rendering leaves the sink as it was
    assert sink._size == size
    assert sink._truncated is truncated
    assert list(sink._lines) == lines[len(lines) - len(sink._lines) :]


def test_sink_notice_text():
    assert utils._MAX_STREAMED_OUTPUT_CHARS == BUDGET
    assert utils._OUTPUT_TRUNCATED == NOTICE


def test_sink_keeps_tail_within_budget_and_stays_truncated():
    sink = utils.BoundedOutputSink()
    lines = [f"line {i} " + "é" * (i % 97) for i in range(20000)]
    for line in lines:
        sink.append(line)
    text = sink.render()
    assert text.startswith(NOTICE + "\n")
    body = text[len(NOTICE) + 1 :]
    assert len(body) <= BUDGET - 1
    assert len(body) == sink._size - 1
    kept = body.split("\n")
    assert kept == lines[-len(kept) :]
    # Dropping one more kept line would have fitted the next line too: the tail is maximal.
    assert sink._size + len(lines[-len(kept) - 1]) + 1 > BUDGET
    # Appending may continue after rendering; the notice stays.
    sink.append("last")
    assert sink.render().startswith(NOTICE + "\n") and sink.render().endswith("\nlast")


class _CountingDeque(deque):
    appended = 0

    def append(self, item):
        type(self).appended += 1
        super().append(item)


@pytest.mark.parametrize("queue", [deque, _CountingDeque])
def test_sink_reads_budget_and_queue_type_at_call_time(monkeypatch, queue):
    monkeypatch.setattr(utils, "_MAX_STREAMED_OUTPUT_CHARS", 10)
    monkeypatch.setattr(utils, "deque", queue)
    _CountingDeque.appended = 0
    sink = _feed(["abcd", "efgh", "ij"])  # 5 + 5 fit; 3 more drops the oldest
    assert type(sink._lines) is queue
    assert sink.render() == NOTICE + "\nefgh\nij"
    assert sink._size == 8
    assert _CountingDeque.appended == (3 if queue is _CountingDeque else 0)
