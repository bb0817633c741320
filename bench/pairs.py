"""Product-versus-plain measurements shared by the paired benchmarks.

A paired benchmark times an operation of the product and the plain alternative
a user would write for the same work (bare Python, the plain SDK calls), in the
same process, round by round: each round runs both sides once, in alternating
order, so background load hits both alike. Per-operation times are the medians
over the rounds, and the ratio is the median of the per-round ratios.

A benchmark module lists its cases in ``cases(quick)`` and ends with::

    if __name__ == "__main__":
        pairs.main(cases, __doc__)

which measures the cases and prints them as a table (``--json`` prints the
results as JSON lines instead, for ``run_all.py``).

Each side of a case is a callable ``run(n) -> seconds`` that performs the
operation ``n`` times and returns how long that took on the case's clock
(wall time by default, CPU time where the target is CPU time). The helpers
``sync_loop`` and ``async_loop`` build such callables from a plain function or
a coroutine function.

``--instructions`` counts instead of timing: the cases are first timed as
usual, then the benchmark runs again under valgrind's callgrind, which counts
the instructions each side executes per operation, round by round. Counts do
not move with the machine's load, so a small difference between two large
operations can be told from noise. The difference is also shown as CPU time,
at the rate the plain side ran at when timed (its time per instruction); a
target in seconds is judged on that estimate as well as on the timings, a
ratio target on the timings only. A target in seconds made with
``counted=True`` (``Limit.over(seconds, counted=True)``) is for a small
difference between large operations, which the timings cannot tell from noise:
it is judged on the estimate only. Its timed row shows the target, marked
"judged on counts", with no verdict; without ``--instructions`` such a case is
not judged at all (``unjudged`` names those cases).
Needs valgrind, its headers and a C compiler.
"""

from __future__ import annotations

import argparse
import asyncio
import ctypes
import dataclasses
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from typing import Any

Runner = Callable[[int], float]


@dataclasses.dataclass(frozen=True)
class Limit:
    """A target for a case: a ratio to the plain side, an excess over it, or an absolute bound."""

    kind: str  # "ratio", "over" or "at_most"
    value: float  # a ratio, or seconds per operation
    counted: bool = False  # judged on the instruction counts only, never on the timings

    def __post_init__(self) -> None:
        if self.counted and self.kind == "ratio":
            # The counts' ratio is not the times' ratio (see counted_results).
            raise ValueError("a ratio target is judged on the timings; only a target in seconds can be counted")

    @classmethod
    def ratio(cls, value: float) -> Limit:
        return cls("ratio", value)

    @classmethod
    def over(cls, seconds: float, counted: bool = False) -> Limit:
        return cls("over", seconds, counted)

    @classmethod
    def at_most(cls, seconds: float, counted: bool = False) -> Limit:
        return cls("at_most", seconds, counted)

    def met(self, product: float, plain: float, ratio: float) -> bool:
        if self.kind == "ratio":
            return ratio <= self.value
        if self.kind == "over":
            return product - plain <= self.value
        return product <= self.value

    def describe(self, unit: str) -> str:
        if self.kind == "ratio":
            return f"<= {self.value:.2f}x"
        scaled = format_time(self.value, unit)
        return f"<= {scaled} over" if self.kind == "over" else f"<= {scaled}"

    def describe_timed(self, unit: str) -> str:
        """The target column of the timed row."""
        text = self.describe(unit)
        return f"{text}, judged on counts" if self.counted else text


@dataclasses.dataclass
class Case:
    """One product operation paired with its plain alternative."""

    name: str
    product: Runner
    plain: Runner
    number: int  # operations per side and round
    limit: Limit | None = None
    unit: str = "ns"  # display unit: "ns", "us" or "ms"
    clock: str = "wall"  # "wall" or "cpu"; informational, the runners apply it
    setup: Callable[[], Any] | None = None  # run once before the rounds
    check: Callable[[], Any] | None = None  # run once after the rounds; raises when the sides disagree


@dataclasses.dataclass
class Result:
    name: str
    product: float  # seconds per operation (median)
    plain: float
    ratio: float  # median of the per-round ratios
    unit: str
    clock: str
    limit: str
    met: bool | None
    rounds: int
    estimate: str = ""  # instruction counts: the difference as CPU time
    # A timed row whose target is judged on its counted row instead (met is None here).
    judged_on_counts: bool = False

    def row(self) -> list[str]:
        verdict = "-" if self.met is None else ("ok" if self.met else "MISSED")
        difference = format_time(self.product - self.plain, self.unit, signed=True)
        if self.estimate:
            difference += f" ~ {self.estimate}"
        return [
            self.name,
            format_time(self.product, self.unit),
            format_time(self.plain, self.unit),
            f"{self.ratio:.2f}x",
            difference,
            self.limit or "-",
            verdict,
        ]


def counted_name(name: str) -> str:
    """The name of the counted row of case ``name``."""
    return f"{name} (instructions)"


def unjudged(results: list[Result]) -> list[str]:
    """Cases whose target is judged on instruction counts but that have no judged counted row."""
    judged = {r.name for r in results if r.clock == "instructions" and r.met is not None}
    return [r.name for r in results if r.judged_on_counts and counted_name(r.name) not in judged]


# "kinstr" values are instruction counts, not seconds.
_SCALE = {"ns": 1e9, "us": 1e6, "ms": 1e3, "kinstr": 1e-3}
_SUFFIX = {"ns": "ns", "us": "us", "ms": "ms", "kinstr": "k instr"}


def format_time(seconds: float, unit: str, signed: bool = False) -> str:
    value = seconds * _SCALE[unit]
    text = f"{value:+,.1f}" if signed else f"{value:,.1f}"
    return f"{text} {_SUFFIX[unit]}"


def measure(case: Case, rounds: int) -> Result:
    """Alternate the two sides round by round and summarise them."""
    if case.setup is not None:
        case.setup()
    # One unmeasured round each: first-call costs (imports, caches) stay out.
    case.product(max(1, case.number // 10))
    case.plain(max(1, case.number // 10))
    products: list[float] = []
    plains: list[float] = []
    for i in range(rounds):
        sides = ((case.product, products), (case.plain, plains))
        for run, out in sides if i % 2 == 0 else reversed(sides):
            out.append(run(case.number) / case.number)
    if case.check is not None:
        case.check()
    product = statistics.median(products)
    plain = statistics.median(plains)
    ratio = statistics.median(p / q for p, q in zip(products, plains))
    counted = case.limit is not None and case.limit.counted
    met = case.limit.met(product, plain, ratio) if case.limit and not counted else None
    limit = case.limit.describe_timed(case.unit) if case.limit else ""
    return Result(case.name, product, plain, ratio, case.unit, case.clock, limit, met, rounds,
                  judged_on_counts=counted)


HEADER = ["case", "product", "plain", "ratio", "difference", "target", "verdict"]


def table(results: list[Result]) -> str:
    rows = [HEADER] + [r.row() for r in results]
    widths = [max(len(row[i]) for row in rows) for i in range(len(HEADER))]
    lines = []
    for n, row in enumerate(rows):
        cells = [row[0].ljust(widths[0])] + [cell.rjust(w) for cell, w in zip(row[1:], widths[1:])]
        lines.append("  ".join(cells))
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


# ---------------------------------------------------------------- runners


def _clock(kind: str) -> Callable[[], float]:
    return time.process_time if kind == "cpu" else time.perf_counter


def sync_loop(fn: Callable[[], Any], clock: str = "wall") -> Runner:
    """A runner calling ``fn()`` n times."""
    now = _clock(clock)

    def run(n: int) -> float:
        start = now()
        for _ in range(n):
            fn()
        return now() - start

    return run


class LoopHost:
    """One event loop kept for all asynchronous runners of a benchmark process."""

    loop: asyncio.AbstractEventLoop | None = None

    @classmethod
    def get(cls) -> asyncio.AbstractEventLoop:
        if cls.loop is None:
            cls.loop = asyncio.new_event_loop()
        return cls.loop


def async_loop(fn: Callable[[], Any], clock: str = "wall") -> Runner:
    """A runner awaiting ``fn()`` n times inside one coroutine on the shared loop."""
    now = _clock(clock)

    async def body(n: int) -> float:
        start = now()
        for _ in range(n):
            await fn()
        return now() - start

    def run(n: int) -> float:
        return LoopHost.get().run_until_complete(body(n))

    return run


def async_runner(body: Callable[[int], Any]) -> Runner:
    """A runner from a coroutine function ``body(n) -> seconds`` run on the shared loop."""

    def run(n: int) -> float:
        return LoopHost.get().run_until_complete(body(n))

    return run


# ---------------------------------------------------------------- instruction counts

_HELPER_C = r"""
#include <valgrind/callgrind.h>
void pairs_dump(const char* label) { CALLGRIND_DUMP_STATS_AT(label); }
int pairs_on_valgrind(void) { return RUNNING_ON_VALGRIND; }
"""


class Counter:
    """Reads callgrind's instruction count between two points of this process.

    Every dump writes the counts gathered since the previous one to a file of
    its own (``<out>.<n>``) and starts counting afresh.
    """

    def __init__(self, out_dir: str, helper: str) -> None:
        self.lib = ctypes.CDLL(helper)
        if not self.lib.pairs_on_valgrind():
            raise SystemExit("--count-instructions runs only under valgrind's callgrind")
        self.prefix = os.path.join(out_dir, f"cg.{os.getpid()}")
        self.dumps = 0

    def _dump(self) -> int:
        self.lib.pairs_dump(b"pairs")
        self.dumps += 1
        path = f"{self.prefix}.{self.dumps}"
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith("summary:"):
                        return int(line.split()[1])
        finally:
            os.unlink(path)
        raise RuntimeError(f"no summary in {path}")

    def count(self, run: Runner, n: int) -> int:
        """Instructions executed (all threads of the process) by ``run(n)``."""
        self._dump()
        run(n)
        return self._dump()


def count_case(case: Case, counter: Counter, rounds: int) -> dict:
    if case.setup is not None:
        case.setup()
    number = max(1, case.number // 5)
    case.product(max(1, number // 10))
    case.plain(max(1, number // 10))
    products: list[float] = []
    plains: list[float] = []
    for i in range(rounds):
        sides = ((case.product, products), (case.plain, plains))
        for run, out in sides if i % 2 == 0 else reversed(sides):
            out.append(counter.count(run, number) / number)
    return {
        "name": case.name,
        "product": statistics.median(products),
        "plain": statistics.median(plains),
        "ratio": statistics.median(p / q for p, q in zip(products, plains)),
    }


def _build_helper(directory: str) -> str:
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        raise SystemExit("--instructions needs a C compiler (cc)")
    source = os.path.join(directory, "pairs_callgrind.c")
    helper = os.path.join(directory, "pairs_callgrind.so")
    with open(source, "w") as f:
        f.write(_HELPER_C)
    done = subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", helper, source], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"building the callgrind helper failed (valgrind headers missing?):\n{done.stderr}")
    return helper


def counted_results(timed: list[Result], cases: list[Case], args: argparse.Namespace) -> list[Result]:
    """Runs this benchmark again under callgrind and pairs its counts with the timings."""
    valgrind = shutil.which("valgrind")
    if not valgrind:
        raise SystemExit("--instructions needs valgrind")
    with tempfile.TemporaryDirectory(prefix="pairs-callgrind-") as directory:
        helper = _build_helper(directory)
        command = [valgrind, "--tool=callgrind", "-q", f"--callgrind-out-file={directory}/cg.%p",
                   sys.executable, sys.argv[0], "--count-instructions", directory, "--helper", helper,
                   "--rounds", str(args.instruction_rounds)]
        if args.quick:
            command.append("--quick")
        if args.only:
            command += ["--only", args.only]
        done = subprocess.run(command, capture_output=True, text=True, env=dict(os.environ))
        if done.returncode != 0:
            raise SystemExit(f"the counting run failed (exit {done.returncode}):\n{done.stderr[-4000:]}")
    counts = {c["name"]: c for c in map(json.loads, (l for l in done.stdout.splitlines() if l.startswith("{")))}
    limits = {case.name: case.limit for case in cases}
    results = []
    for r in timed:
        c = counts[r.name]
        seconds_per_instruction = r.plain / c["plain"]
        difference = (c["product"] - c["plain"]) * seconds_per_instruction
        # A ratio target is judged on the timings only: an instruction is not a
        # fixed amount of time, so the counts' ratio is not the times' ratio.
        limit = limits.get(r.name)
        met = None
        if limit is not None and limit.kind == "over":
            met = difference <= limit.value
        elif limit is not None and limit.kind == "at_most":
            met = c["product"] * seconds_per_instruction <= limit.value
        results.append(Result(
            counted_name(r.name), c["product"], c["plain"], c["ratio"], "kinstr", "instructions",
            limit.describe(r.unit) if met is not None else "", met, args.instruction_rounds,
            estimate=format_time(difference, r.unit, signed=True),
        ))
    return results


# ---------------------------------------------------------------- entry point


def run_cases(cases: list[Case], rounds: int, only: str | None = None) -> list[Result]:
    results = []
    for case in cases:
        if only and only not in case.name:
            continue
        results.append(measure(case, rounds))
    return results




def main(make_cases: Callable[[bool], list[Case]], doc: str | None = None) -> None:
    parser = argparse.ArgumentParser(description=(doc or "").strip().splitlines()[0] if doc else None)
    parser.add_argument("--rounds", type=int, default=15, help="interleaved rounds per case (default 15)")
    parser.add_argument("--quick", action="store_true", help="fewer operations per round")
    parser.add_argument("--only", help="run only the cases whose name contains this text")
    parser.add_argument("--json", action="store_true", help="print one JSON object per result")
    parser.add_argument("--instructions", action="store_true",
                        help="also count the instructions of each side under callgrind")
    parser.add_argument("--instruction-rounds", type=int, default=3, help="rounds of the counting run (default 3)")
    parser.add_argument("--count-instructions", metavar="DIR", help=argparse.SUPPRESS)
    parser.add_argument("--helper", help=argparse.SUPPRESS)
    args = parser.parse_args()
    cases = [case for case in make_cases(args.quick) if not args.only or args.only in case.name]
    if args.count_instructions:
        counter = Counter(args.count_instructions, args.helper)
        for case in cases:
            print(json.dumps(count_case(case, counter, args.rounds)), flush=True)
        return
    results = run_cases(cases, args.rounds)
    if args.instructions:
        counted = counted_results(results, cases, args)
        results = [r for pair in zip(results, counted) for r in pair]
    if args.json:
        for r in results:
            print(json.dumps(dataclasses.asdict(r)))
    else:
        print(table(results))
        waiting = unjudged(results)
        if waiting:
            print(f"\nnot judged (target judged on instruction counts; run with --instructions): "
                  + "; ".join(waiting))
    sys.stdout.flush()
