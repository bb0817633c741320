"""Runs the code interpreter end to end on this machine.

A scripted model asks for code that reads an attached CSV file, prints a
summary and writes a new CSV, then answers with a `sandbox:` link to it; the
code runs in a local subprocess sandbox. Prints the answer, each
code-execution result and the downloaded file.
"""

from __future__ import annotations

import asyncio
import os
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from local_sandbox import LocalSubprocessSandbox  # noqa: E402
from scripted_invoker import ScriptedLMInvoker, answer, attachment_path, code_call  # noqa: E402
from vorn_inference.schema import Attachment  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    from vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import (  # noqa: E402
        SandboxCodeInterpreter,
    )

SALES = b"region,amount\nnorth,120\nsouth,80\nnorth,30\neast,55\n"


def build_model(sandbox: LocalSubprocessSandbox) -> ScriptedLMInvoker:
    out_path = os.path.join(sandbox.root, "totals.csv")

    def first_turn(messages):
        src = attachment_path(messages, "sales.csv")
        code = (
            "import csv, collections\n"
            f"rows = list(csv.DictReader(open({src!r})))\n"
            "totals = collections.Counter()\n"
            "for row in rows:\n"
            "    totals[row['region']] += int(row['amount'])\n"
            f"with open({out_path!r}, 'w', newline='') as fh:\n"
            "    w = csv.writer(fh)\n"
            "    w.writerow(['region', 'total'])\n"
            "    for region, total in sorted(totals.items()):\n"
            "        w.writerow([region, total])\n"
            "print(f'{len(rows)} rows, grand total {sum(totals.values())}')\n"
            "print(dict(sorted(totals.items())))\n"
        )
        return code_call("call-1", code, "Let me total the sales per region.")

    def second_turn(messages):
        return answer(
            "The sales total 285 across three regions; north leads with 150.\n"
            f"[Download totals.csv](sandbox:{out_path})"
        )

    return ScriptedLMInvoker([first_turn, second_turn])


async def main() -> int:
    sandbox = LocalSubprocessSandbox()
    interpreter = SandboxCodeInterpreter(sandbox, build_model(sandbox))
    result = await interpreter.execute(
        "Total the sales per region and give me a CSV.",
        files=[Attachment.from_bytes(bytes=SALES, filename="sales.csv")],
    )
    print("Answer:")
    print(result.text)
    for item in result.code_exec_results:
        print(f"\nCode execution {item.id}:")
        print(item.code)
        for part in item.output:
            if isinstance(part, str):
                print("Output:", part.rstrip())
            else:
                print(f"File: {part.filename} ({len(part.data)} bytes)")
    await sandbox.terminate()
    return 0 if result.code_exec_results else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
