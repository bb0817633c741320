"""How a download shares its time budget between the signed-URL attempt and
the filesystem read, on a clock the test moves by hand."""

from __future__ import annotations

import logging
import types

import pytest

from vorn_tools.code_interpreter.errors import Stage


class Clock:
    def __init__(self):
        self.now = 1000.0

    def monotonic(self):
        return self.now

    def time(self):
        return self.now


@pytest.fixture
def clock(e2b, monkeypatch):
    clock = Clock()
    monkeypatch.setattr(e2b, "time", types.SimpleNamespace(monotonic=clock.monotonic, time=clock.time))
    return clock


@pytest.fixture
def budgeted(e2b, clock):
    """A sandbox whose URL attempt takes `url_seconds` on the clock and gives
    `url_result`; the filesystem read gives b"from-files"."""

    class Budgeted(e2b.E2BSandbox):
        url_seconds = 0.0
        url_result = None

        async def _download_via_url(self, file_path, effective_timeout=None):
            self.url_timeouts.append(effective_timeout)
            clock.now += self.url_seconds
            return self.url_result

        async def _read_via_filesystem(self, file_path, request_timeout):
            self.read_timeouts.append(request_timeout)
            return b"from-files"

    sandbox = Budgeted()
    sandbox.sandbox = types.SimpleNamespace(sandbox_id="sbx-budget")
    sandbox.files = object()
    sandbox.url_timeouts, sandbox.read_timeouts = [], []
    return sandbox


@pytest.mark.parametrize(
    "timeout, url_seconds, url_timeouts, read_timeouts",
    [
        (None, 1.0, [15.0], [29.0]),
        (10, 4.0, [5.0], [6.0]),  # a fast failure leaves more than half for the fallback
        (10, 7.5, [5.0], [2.5]),
        (0, 50.0, [None], [0]),  # no limit: the SDK's own "no timeout" value
        (-3, 0.0, [None], [0]),
    ],
)
async def test_the_fallback_gets_what_the_url_attempt_left(budgeted, timeout, url_seconds, url_timeouts, read_timeouts):
    budgeted.url_seconds = url_seconds
    kwargs = {} if timeout is None else {"timeout": timeout}
    assert await budgeted.download_file("/files/a", **kwargs) == b"from-files"
    assert budgeted.url_timeouts == url_timeouts
    assert budgeted.read_timeouts == pytest.approx(read_timeouts)


@pytest.mark.parametrize("url_result", [b"", b"from-url"])
async def test_any_body_from_the_url_wins(budgeted, url_result):
    budgeted.url_result = url_result
    assert await budgeted.download_file("/files/a") == url_result
    assert budgeted.read_timeouts == []


@pytest.mark.parametrize("url_seconds", [10.0, 12.0])
async def test_a_spent_budget_is_a_timeout(budgeted, logs, spans, url_seconds):
    budgeted.url_seconds = url_seconds
    assert await budgeted.download_file("/files/late", timeout=10) is None
    assert budgeted.read_timeouts == []  # never a read with 0, which would mean no limit
    (record,) = logs.records
    assert record.levelno == logging.WARNING
    assert record.getMessage() == "Download of /files/late exceeded timeout of 10 seconds"
    assert record.error_code == Stage.DOWNLOAD
    (span,) = spans()
    assert dict(span.attributes) == {
        "qx_sandbox.backend": "e2b", "qx_sandbox.sandbox_id": "sbx-budget", "qx_sandbox.file_path": "/files/late",
        "qx_sandbox.status": "timeout"}


@pytest.mark.parametrize("url_seconds", [10.0, 12.0])
async def test_a_read_whose_budget_is_spent_gives_nothing(budgeted, url_seconds):
    budgeted.url_seconds = url_seconds
    assert await budgeted._read_file("/files/late", 10) is None
    assert budgeted.url_timeouts == [5.0] and budgeted.read_timeouts == []
