"""Both OpenSandbox backends under load on the loopback emulator: many
concurrent code runs on one sandbox and spread over many, each run getting
its own output, and nothing left running once the sandboxes are terminated."""

from __future__ import annotations

import asyncio
import importlib
import os
import sys

import pytest

CALLS = 50
LITE_MODULE = "vorn_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox"
LITE_PREFIX = "/tmp/.qx_lite"
BUSY = "RUNTIME_ERROR: error running codes session is busy"


@pytest.fixture
def lite_emulator(opensandbox_emulator):
    """Commands name the Lite runtime prefix literally; it lands in the sandbox's directory."""
    opensandbox_emulator.mapped_paths = [LITE_PREFIX]
    opensandbox_emulator.executables = {"python3": f'#!/bin/sh\nexec "{sys.executable}" "$@"\n'}
    return opensandbox_emulator


def _code(i):
    return f"import sys\nprint('out-{i}')\nprint('more-{i}')\nprint('err-{i}', file=sys.stderr)"


async def _call(box, i, *, retry_busy):
    """One call; with retry_busy, a call that found the interpreter busy (which
    carries no output at all) is made again until it runs."""
    while True:
        seen = []
        result = await box.execute_code(_code(i), on_stdout=seen.append)
        if retry_busy and result.error == BUSY:
            assert (result.stdout, result.stderr, seen) == ("", "", [])
            await asyncio.sleep(0.01)
            continue
        return result, seen


def _gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as handle:
            stat = handle.read()
    except OSError:
        return True
    return stat[stat.rfind(")") + 1 :].split()[0] == "Z"


def _lite_daemon_pid(record):
    try:
        with open(record.host_path(LITE_PREFIX + ".pid")) as handle:
            return int(handle.read())
    except (OSError, ValueError):
        return None


@pytest.mark.parametrize("sandboxes", [1, 20], ids=["one-sandbox", "twenty-sandboxes"])
@pytest.mark.parametrize("backend", ["opensandbox", "lite"])
async def test_concurrent_calls_each_get_their_own_output(backend, sandboxes, osb, make_sandbox, lite_emulator):
    emulator = lite_emulator
    cls = importlib.import_module(LITE_MODULE).OpenSandboxLite if backend == "lite" else osb.OpenSandbox
    boxes = await asyncio.gather(*(make_sandbox(cls) for _ in range(sandboxes)))
    # The Lite interpreter takes one cell at a time and answers any other "busy".
    outcomes = await asyncio.gather(
        *(_call(boxes[i % sandboxes], i, retry_busy=backend == "lite") for i in range(CALLS))
    )
    for i, (result, seen) in enumerate(outcomes):
        assert (result.status.value, result.stdout, result.stderr, result.error) == (
            "success", f"out-{i}\nmore-{i}", f"err-{i}", ""), i
        assert seen == [f"out-{i}", f"more-{i}"], i

    records = [emulator.sandboxes[box.sandbox_id] for box in boxes]
    daemons = [_lite_daemon_pid(record) for record in records] if backend == "lite" else []
    assert all(pid is not None and not _gone(pid) for pid in daemons)
    await asyncio.gather(*(box.terminate() for box in boxes))
    assert all(box.sandbox_id is None for box in boxes)
    assert all(record.killed for record in emulator.sandboxes.values())
    assert [pid for record in emulator.sandboxes.values() for pid in record.processes()] == []
    assert all(_gone(pid) for pid in daemons)


async def test_command_output_that_is_not_utf8_is_replaced(sandbox):
    result = await sandbox.execute_command("printf 'a\\377b\\n'; printf '\\376c\\n' >&2")
    assert (result.status.value, result.stdout, result.stderr) == ("success", "a\ufffdb", "\ufffdc")


async def test_killing_a_sandbox_stops_everything_it_started(sandbox, opensandbox_emulator):
    record = opensandbox_emulator.sandboxes[sandbox.sandbox_id]
    # a process in a session of its own, left running by the command, and the code interpreter
    await sandbox.execute_command("setsid sleep 300 > /dev/null 2>&1 < /dev/null &")
    assert (await sandbox.execute_code("import os\nprint(os.getpid())")).status.value == "success"
    left = record.processes()
    assert len(left) == 2
    await sandbox.terminate()
    assert record.killed
    assert record.processes() == []
    assert all(_gone(pid) for pid in left)
