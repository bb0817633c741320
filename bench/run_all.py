"""Runs every paired benchmark and prints one table of product against plain.

Each benchmark module of ``BENCHMARKS`` runs in a process of its own (so
process-wide state such as an installed tracer provider or a first import
stays with its benchmark), with ``--json``; the results are gathered here.
A new benchmark is a module that lists its cases in ``cases(quick)`` and ends
with ``pairs.main(cases, __doc__)`` (see ``pairs.py``); add its name below.

    PYTHONPATH=build/dev/python python bench/run_all.py [--quick] [--rounds R] [--only TEXT] [--check] [--instructions]

``--check`` makes the exit status 1 when a judged target is missed. Timings
are noisy on a busy machine: both sides of a case are interleaved round by
round and summarised by medians, so background load hits them alike.
``--instructions`` also counts instructions under callgrind for the
benchmarks of ``COUNTED`` (see ``pairs.py``), whose per-call differences are
small beside operations of milliseconds. A target made with ``counted=True``
is judged on those counts only: its timed row carries no verdict, and without
``--instructions`` the case is not judged at all. Such cases are then listed
as not judged after the table; they do not change the exit status by
themselves, and neither are they counted as met.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys

import pairs

BENCH_DIR = pathlib.Path(__file__).resolve().parent

# In the order they run; each is bench/<name>.py.
BENCHMARKS = [
    "bench_traced",
    "bench_result_create",
    "bench_bridge",
    "bench_mcp_http",
    "bench_import",
    "bench_interpreter",
    "bench_backend_glue",
]

# Benchmarks that --instructions runs under callgrind as well. Only those whose
# work stays in their own process: callgrind counts no child process.
COUNTED = {"bench_backend_glue", "bench_bridge"}


def run_module(name: str, args: argparse.Namespace) -> list[pairs.Result]:
    command = [sys.executable, str(BENCH_DIR / f"{name}.py"), "--json", "--rounds", str(args.rounds)]
    if args.quick:
        command.append("--quick")
    if args.only and args.only not in name:
        command += ["--only", args.only]
    if args.instructions and name in COUNTED:
        command.append("--instructions")
    proc = subprocess.run(command, capture_output=True, text=True, env=dict(os.environ))
    if proc.returncode != 0:
        raise SystemExit(f"{name} failed (exit {proc.returncode}):\n{proc.stderr}")
    results = []
    for line in proc.stdout.splitlines():
        if line.startswith("{"):
            results.append(pairs.Result(**json.loads(line)))
    return results


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15, help="interleaved rounds per case (default 15)")
    parser.add_argument("--quick", action="store_true", help="fewer operations per round")
    parser.add_argument("--only", help="only benchmarks, or cases, whose name contains this text")
    parser.add_argument("--check", action="store_true", help="exit with 1 when a target is missed")
    parser.add_argument("--instructions", action="store_true",
                        help="also count instructions under callgrind where that is meaningful")
    args = parser.parse_args()

    results: list[pairs.Result] = []
    for name in BENCHMARKS:
        if args.only and args.only not in name and not _has_matching_case(name, args.only):
            continue
        print(f"running {name} ...", file=sys.stderr, flush=True)
        results.extend(run_module(name, args))
    print(pairs.table(results))
    missed = [r.name for r in results if r.met is False]
    if missed:
        print(f"\n{len(missed)} target(s) missed: " + "; ".join(missed))
    waiting = pairs.unjudged(results)
    if waiting:
        if args.instructions:
            how = "their benchmark is not counted under callgrind (see COUNTED)"
        else:
            how = "run with --instructions to judge them"
        print(f"\n{len(waiting)} target(s) judged on instruction counts were not judged ({how}): "
              + "; ".join(waiting))
    judged = [r for r in results if r.met is not None]
    if args.check and not missed:
        print(f"\n--check: {len(judged)} judged target(s) met" + (f", {len(waiting)} not judged" if waiting else ""))
    return 1 if (args.check and missed) else 0


def _has_matching_case(name: str, text: str) -> bool:
    # Case names are only known inside the benchmark's process; a module is
    # run when the text does not name a module at all.
    return not any(text in module for module in BENCHMARKS)


if __name__ == "__main__":
    sys.exit(main())
