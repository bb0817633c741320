"""Many concurrent code runs on the AgentCore sandbox, on one session and
spread over several: each call gets its own output, every session is stopped
afterwards and no process of a run is left behind."""

from __future__ import annotations

import asyncio
import uuid

import psutil
import pytest

CALLS = 50


def leftover_processes(marker: str) -> list[psutil.Process]:
    """Processes whose command line holds the marker (the emulator runs code
    with ``python -c <code>``)."""
    found = []
    for process in psutil.process_iter(["cmdline"]):
        cmdline = process.info["cmdline"] or []
        if any(marker in part for part in cmdline):
            found.append(process)
    return found


@pytest.mark.parametrize("sandbox_count", [1, 20])
async def test_concurrent_runs(make_sandbox, agentcore_emulator, sandbox_count):
    marker = f"load-{uuid.uuid4().hex}"
    sandboxes = [make_sandbox() for _ in range(sandbox_count)]
    codes = [f"# {marker}\nprint('call {i}:', {i} * {i})" for i in range(CALLS)]
    calls = [sandboxes[i % sandbox_count].execute_code(code, timeout=120) for i, code in enumerate(codes)]
    # a safety bound only: the calls finish long before it
    results = await asyncio.wait_for(asyncio.gather(*calls), 600)

    assert [(r.status.value, r.stdout, r.error) for r in results] == [
        ("success", f"call {i}: {i * i}\n", "") for i in range(CALLS)]
    session_ids = {s.sandbox_id for s in sandboxes}
    assert len(session_ids) == sandbox_count and None not in session_ids
    # each sandbox started one session, shared by all its callers
    assert agentcore_emulator.request_counts() == {"StartCodeInterpreterSession": sandbox_count,
                                                   "executeCode": CALLS}
    assert {r.arguments["code"]: r.session_id for r in agentcore_emulator.requests_for("executeCode")} == {
        code: sandboxes[i % sandbox_count].sandbox_id for i, code in enumerate(codes)}

    await asyncio.gather(*(sandbox.terminate() for sandbox in sandboxes))
    assert agentcore_emulator.request_counts()["StopCodeInterpreterSession"] == sandbox_count
    assert {s.sandbox_id for s in sandboxes} == {None}
    sessions = agentcore_emulator.sessions
    assert set(sessions) == session_ids
    assert all(not s.active and s.stopped_at is not None for s in sessions.values())
    assert agentcore_emulator.active_sessions() == []
    assert leftover_processes(marker) == []
