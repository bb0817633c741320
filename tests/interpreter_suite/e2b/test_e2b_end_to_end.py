"""The code interpreter over E2B sandboxes on the loopback emulator: a scripted
model's question answered with an attached file and a produced file linked
back, and many runs at once on one sandbox and on many."""

from __future__ import annotations

import asyncio
import warnings

from vorn_inference.schema import Attachment, Message, ToolResult

from tests.e2b_emulator.emulator import API_KEY

from ..test_interpreter import Scripted, call, out

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    from vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter

SALES = b"region,amount\nnorth,120\nsouth,80\nnorth,30\neast,55\n"
TOTALS = (
    "import csv, collections\n"
    "rows = list(csv.DictReader(open('/files/sales.csv')))\n"
    "totals = collections.Counter()\n"
    "for row in rows:\n"
    "    totals[row['region']] += int(row['amount'])\n"
    "with open('/files/totals.csv', 'w', newline='') as fh:\n"
    "    writer = csv.writer(fh)\n"
    "    writer.writerow(['region', 'total'])\n"
    "    for region, total in sorted(totals.items()):\n"
    "        writer.writerow([region, total])\n"
    "print(f'{len(rows)} rows, grand total {sum(totals.values())}')\n"
    "print(dict(sorted(totals.items())))\n"
)
PRINTED = "4 rows, grand total 285\n{'east': 55, 'north': 150, 'south': 80}\n"


async def test_the_interpreter_answers_with_a_produced_file(sandbox, e2b_sandbox_emulator):
    final = "North leads with 150.\n[Download totals.csv](sandbox:/files/totals.csv)"
    lm = Scripted([out("Let me total the sales.", call("call-1", TOTALS)), out(final)])
    interpreter = SandboxCodeInterpreter(sandbox, lm)
    result = await interpreter.execute(
        "Total the sales per region and give me a CSV.",
        files=[Attachment.from_bytes(bytes=SALES, filename="sales.csv")],
    )
    assert result.text == final
    system = lm.prompts[0][0].contents[0]
    assert "- sales.csv [file_path: /files/sales.csv]" in system
    assert lm.prompts[1][-1] == Message.user(ToolResult(id="call-1", output=PRINTED.rstrip()))
    (item,) = result.code_exec_results
    assert (item.id, item.code, item.output[0]) == ("call-1", TOTALS, PRINTED)
    (produced,) = item.output[1:]
    assert produced.filename == "totals.csv"
    assert produced.data.decode().splitlines() == ["region,total", "east,55", "north,150", "south,80"]
    assert e2b_sandbox_emulator.sandboxes["sbx-1"].writes == [["/files/sales.csv"]]
    assert e2b_sandbox_emulator.counts["download"] == 1
    await sandbox.terminate()
    assert e2b_sandbox_emulator.live_sandboxes() == []


async def _run_many(sandboxes, count):
    calls = [sandboxes[i % len(sandboxes)].execute_code(f"import time\ntime.sleep(0.01)\nprint('call', {i}, {i} * {i})")
             for i in range(count)]
    results = await asyncio.gather(*calls)
    assert [r.stdout for r in results] == [f"call {i} {i * i}\n" for i in range(count)]
    assert all(r.error == "" for r in results)


async def test_fifty_concurrent_runs_on_one_sandbox(sandbox, e2b_sandbox_emulator):
    await _run_many([sandbox], 50)
    await sandbox.terminate()
    assert await e2b_sandbox_emulator.settled()
    assert e2b_sandbox_emulator.live_sandboxes() == [] and e2b_sandbox_emulator.live_processes() == []


async def test_fifty_concurrent_runs_on_twenty_sandboxes(e2b, e2b_sandbox_emulator):
    sandboxes = await asyncio.gather(*(e2b.E2BSandbox.create(api_key=API_KEY) for _ in range(20)))
    try:
        assert len({s.sandbox_id for s in sandboxes}) == 20
        await _run_many(sandboxes, 50)
    finally:
        await asyncio.gather(*(s.terminate() for s in sandboxes))
    assert await e2b_sandbox_emulator.settled()
    assert e2b_sandbox_emulator.live_sandboxes() == [] and e2b_sandbox_emulator.live_processes() == []
    assert sorted(e2b_sandbox_emulator.killed) == sorted(s for s in e2b_sandbox_emulator.sandboxes)
