"""Snapshot lookup by name, run with the real OpenSandbox SDK against the
loopback emulator; page shapes the server never sends go through a fake."""

from __future__ import annotations

import datetime as dt
import json
import os
import subprocess
import sys
from types import SimpleNamespace

import pytest

KEY_HEADER = "OPEN-SANDBOX-API-KEY"


def fill(emulator, rows):
    for row in rows:
        emulator.add(*row[:2], state=row[2] if len(row) > 2 else "Ready", created_at=row[3] if len(row) > 3 else 0)


def pages_requested(emulator):
    return [int(r.query["page"][0]) for r in emulator.listing_requests()]


OTHERS = [(f"o{i}", "other") for i in range(5)]

# (snapshots in listing order: id, name, state, minutes), ready_only, page_size,
# expected ids, expected pages requested
SCAN_CASES = {
    "no match reads every page": (OTHERS, True, 2, [], [1, 2, 3]),
    "newest first": (
        [("a", "tpl", "Ready", 5), ("o", "other", "Ready", 99), ("b", "tpl", "Ready", 9), ("c", "tpl", "Ready", 1)],
        True, 100, ["b", "a", "c"], [1],
    ),
    "equal creation times keep listing order across pages": (
        [("s1", "tpl", "Ready", 3), ("o", "other"), ("s2", "tpl", "Ready", 3), ("s3", "tpl", "Ready", 7)],
        True, 2, ["s3", "s1", "s2"], [1, 2],
    ),
    "matches on pages 1 and 3, none on 2": (
        [("m1", "tpl", "Ready", 1), ("o1", "other"), ("o2", "other"), ("o3", "other"), ("m3", "tpl", "Ready", 2)],
        True, 2, ["m3", "m1"], [1, 2, 3],
    ),
    "names compared exactly": (
        [("u", "TPL"), ("t", "tpl "), ("l", " tpl"), ("n", None), ("x", "tpl")],
        True, 100, ["x"], [1],
    ),
    "every state when not ready only": (
        [("r", "tpl", "Ready", 1), ("f", "tpl", "Failed", 3), ("p", "tpl", "Pending", 2)],
        False, 100, ["f", "p", "r"], [1],
    ),
    "ready only asks the server for Ready": (
        [("r", "tpl", "Ready", 1), ("f", "tpl", "Failed", 3), ("p", "tpl", "Pending", 2)],
        True, 100, ["r"], [1],
    ),
    "page size 10": (
        [(f"o{i}", "other") for i in range(24)] + [("last", "tpl")],
        True, 10, ["last"], [1, 2, 3],
    ),
}


@pytest.mark.parametrize("rows, ready_only, page_size, expected, pages", SCAN_CASES.values(), ids=SCAN_CASES.keys())
def test_list_snapshots_named(snapshots, manager, opensandbox_emulator, lookup_warnings,
                              rows, ready_only, page_size, expected, pages):
    fill(opensandbox_emulator, rows)

    found = snapshots.list_snapshots_named(manager, "tpl", ready_only=ready_only, page_size=page_size)

    assert [s.id for s in found] == expected
    assert all(s.name == "tpl" for s in found)
    assert pages_requested(opensandbox_emulator) == pages
    for request in opensandbox_emulator.listing_requests():
        assert request.query["pageSize"] == [str(page_size)]
        assert request.query.get("state") == (["Ready"] if ready_only else None)
        assert request.headers[KEY_HEADER] == opensandbox_emulator.api_key
    assert lookup_warnings() == []


def test_default_page_size_is_100(snapshots, manager, opensandbox_emulator):
    fill(opensandbox_emulator, [("a", "tpl")])
    assert [s.id for s in snapshots.list_snapshots_named(manager, "tpl", ready_only=True)] == ["a"]
    assert [r.query["pageSize"] for r in opensandbox_emulator.listing_requests()] == [["100"]]


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([("old", "tpl", "Ready", 1), ("failed", "tpl", "Failed", 9), ("new", "tpl", "Ready", 5), ("o", "x", "Ready", 7)], "new"),
        ([("failed", "tpl", "Failed", 9), ("o", "other", "Ready", 1)], None),
        ([], None),
    ],
    ids=["newest ready wins", "only failed or other names", "empty server"],
)
def test_newest_ready_snapshot_id(snapshots, connection_config, opensandbox_emulator, lookup_warnings, rows, expected):
    fill(opensandbox_emulator, rows)

    assert snapshots.newest_ready_snapshot_id("tpl", connection_config=connection_config, page_size=1) == expected

    requests = opensandbox_emulator.listing_requests()
    assert [r.query["page"] for r in requests] == [[str(n)] for n in range(1, len(requests) + 1)]
    assert all(r.query["state"] == ["Ready"] and r.query["pageSize"] == ["1"] for r in requests)
    assert lookup_warnings() == []


@pytest.mark.parametrize(
    "fail_pages, page_size, detail, pages",
    [
        ({2}, 2, "emulated failure of page 2", [1, 2]),
        (set(), 0, "Page size must be positive", []),
    ],
    ids=["server error on page 2 after matches on page 1", "page size rejected by the SDK filter"],
)
def test_failed_scan_logs_once_and_returns_nothing(snapshots, manager, connection_config, opensandbox_emulator,
                                                   lookup_warnings, fail_pages, page_size, detail, pages):
    fill(opensandbox_emulator, [("m1", "tpl", "Ready", 5), ("m2", "tpl", "Ready", 6), ("m3", "tpl", "Ready", 7)])
    opensandbox_emulator.fail_pages = fail_pages

    assert snapshots.list_snapshots_named(manager, "tpl", ready_only=True, page_size=page_size) == []

    assert pages_requested(opensandbox_emulator) == pages
    [record] = lookup_warnings()
    assert record.levelname == "WARNING"
    assert record.getMessage().startswith("OpenSandbox snapshot lookup failed for 'tpl': ")
    assert detail in record.getMessage()
    assert record.exc_info is None and record.exc_text is None
    assert not hasattr(record, "error_code")

    # The create side cannot tell a failed scan from a missing snapshot.
    assert snapshots.newest_ready_snapshot_id("tpl", connection_config=connection_config, page_size=page_size) is None


# ---------------------------------------------------------------- fake manager


def page(infos, has_next=None):
    pagination = None if has_next is None else SimpleNamespace(has_next_page=has_next)
    return SimpleNamespace(snapshot_infos=infos, pagination=pagination)


def info(id, created_at=dt.datetime(2026, 1, 1), name="tpl"):
    return SimpleNamespace(id=id, name=name, created_at=created_at)


class FakeManager:
    """Serves prepared pages (or raises prepared errors) and records filters."""

    made: list["FakeManager"] = []

    def __init__(self, pages):
        self.pages = list(pages)
        self.filters = []
        self.closed = 0

    def list_snapshots(self, filter):
        self.filters.append(filter)
        item = self.pages.pop(0)
        if isinstance(item, BaseException):
            raise item
        return item

    def close(self):
        self.closed += 1


FAKE_CASES = {
    "page without pagination ends the scan": ([page([info("a")]), page([info("b")], False)], ["a"], 1),
    "has_next_page false ends the scan": ([page([info("a")], False), page([info("b")], False)], ["a"], 1),
    "snapshot_infos None counts as empty": ([page(None, True), page([info("a")], False)], ["a"], 2),
}


@pytest.mark.parametrize("pages, expected, requests", FAKE_CASES.values(), ids=FAKE_CASES.keys())
def test_page_shapes(snapshots, lookup_warnings, pages, expected, requests):
    manager = FakeManager(pages)
    found = snapshots.list_snapshots_named(manager, "tpl", ready_only=False, page_size=7)
    assert [s.id for s in found] == expected
    assert [(f.states, f.page_size, f.page) for f in manager.filters] == [(None, 7, n) for n in range(1, requests + 1)]
    assert lookup_warnings() == []


@pytest.mark.parametrize(
    "pages, error",
    [
        ([page([info("a", created_at=None), info("b")], False)], TypeError),
        ([page([info("a")], True), KeyboardInterrupt()], KeyboardInterrupt),
    ],
    ids=["incomparable creation times", "interrupt during the scan"],
)
def test_errors_that_reach_the_caller(snapshots, lookup_warnings, monkeypatch, pages, error):
    made = []

    class PatchedManager:
        @classmethod
        def create(cls, *, connection_config):
            made.append((connection_config, FakeManager(pages)))
            return made[-1][1]

    monkeypatch.setattr(snapshots, "SandboxManagerSync", PatchedManager)
    settings = object()

    with pytest.raises(error):
        snapshots.newest_ready_snapshot_id("tpl", connection_config=settings)

    [(passed, manager)] = made
    assert passed is settings
    assert manager.closed == 1
    assert lookup_warnings() == []


def test_newest_ready_snapshot_id_uses_a_fresh_manager_and_closes_it(snapshots, monkeypatch):
    made = []

    class PatchedManager:
        @classmethod
        def create(cls, *, connection_config):
            made.append(FakeManager([page([info("old", dt.datetime(2025, 1, 1)), info("new")], False)]))
            return made[-1]

    monkeypatch.setattr(snapshots, "SandboxManagerSync", PatchedManager)

    assert snapshots.newest_ready_snapshot_id("tpl", connection_config=None) == "new"
    assert snapshots.newest_ready_snapshot_id("tpl", connection_config=None) == "new"
    assert len(made) == 2 and [m.closed for m in made] == [1, 1]
    assert [(f.states, f.page_size) for m in made for f in m.filters] == [(["Ready"], 100)] * 2


# ---------------------------------------------------------------- module load


def test_module_surface(snapshots):
    import opensandbox
    from opensandbox.config import ConnectionConfigSync
    from opensandbox.models.sandboxes import SnapshotFilter, SnapshotInfo

    assert (snapshots.SNAPSHOT_READY_STATE, snapshots.SNAPSHOT_FAILED_STATE, snapshots.SNAPSHOT_LIST_PAGE_SIZE) == (
        "Ready", "Failed", 100)
    assert snapshots.SandboxManagerSync is opensandbox.SandboxManagerSync
    assert (snapshots.ConnectionConfigSync, snapshots.SnapshotFilter, snapshots.SnapshotInfo) == (
        ConnectionConfigSync, SnapshotFilter, SnapshotInfo)
    assert snapshots.logger.name == snapshots.__name__


_WITHOUT_SDK = """
import json, sys
sys.modules["opensandbox"] = None  # the SDK cannot be imported
try:
    import vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots
except ImportError as exc:
    cause = exc.__cause__
    print(json.dumps({"type": type(exc).__name__, "message": str(exc), "cause": type(cause).__name__,
                      "cause_name": getattr(cause, "name", None), "context_is_cause": exc.__context__ is cause}))
else:
    print(json.dumps({"type": None}))
"""


def test_missing_sdk_fails_to_load_with_install_hint():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    run = subprocess.run([sys.executable, "-c", _WITHOUT_SDK], capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == {
        "type": "ImportError",
        "message": "opensandbox is required for OpenSandbox snapshot lookup. "
                   "Install it with: pip install 'vorn-tools[opensandbox]'",
        "cause": "ModuleNotFoundError",
        "cause_name": "opensandbox",
        "context_is_cause": True,
    }
