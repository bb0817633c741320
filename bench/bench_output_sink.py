"""Append rate of BoundedOutputSink beside a plain-Python deque sink.

Both sinks get the same lines in the same run; the best of several interleaved
rounds is reported for each, with the ratio. The rendered outputs are compared,
so the two really did the same work.

    PYTHONPATH=build/dev/python python bench/bench_output_sink.py [--lines N] [--rounds R]
"""

import argparse
import random
import time
from collections import deque

from vorn_tools.code_interpreter.code_sandbox.utils import BoundedOutputSink

_MAX = 256 * 1024
_NOTICE = f"[... earlier output truncated, keeping the last {_MAX // 1024}K characters ...]"


class PythonSink:
    """The same rules written directly in Python."""

    def __init__(self):
        self._lines = deque()
        self._size = 0
        self._truncated = False

    def append(self, line):
        self._lines.append(line)
        self._size += len(line) + 1
        while self._size > _MAX and len(self._lines) > 1:
            dropped = self._lines.popleft()
            self._size -= len(dropped) + 1
            self._truncated = True

    def render(self):
        if not self._lines:
            return ""
        joined = "\n".join(self._lines)
        return f"{_NOTICE}\n{joined}" if self._truncated else joined


def make_lines(count, seed=1):
    rng = random.Random(seed)
    words = ["step", "loss", "0.0312", "epoch", "ok", "résumé", "数据", "warning:", "/tmp/x.csv", "=" * 20]
    return [" ".join(rng.choice(words) for _ in range(rng.randint(0, 16))) for _ in range(count)]


def one_round(factory, lines):
    sink = factory()
    append = sink.append
    start = time.perf_counter()
    for line in lines:
        append(line)
    return time.perf_counter() - start, sink


def main_rounds(lines, rounds):
    """Alternate the two sinks round by round, so background load hits both alike."""
    best = {BoundedOutputSink: float("inf"), PythonSink: float("inf")}
    sinks = {}
    for _ in range(rounds):
        for factory in best:
            elapsed, sinks[factory] = one_round(factory, lines)
            best[factory] = min(best[factory], elapsed)
    return {factory: len(lines) / seconds for factory, seconds in best.items()}, sinks


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    lines = make_lines(args.lines)
    rates, sinks = main_rounds(lines, args.rounds)
    native_rate, python_rate = rates[BoundedOutputSink], rates[PythonSink]
    assert sinks[BoundedOutputSink].render() == sinks[PythonSink].render(), "the two sinks disagree"

    print(f"lines per round      : {len(lines):,} (avg {sum(map(len, lines)) / len(lines):.1f} chars)")
    print(f"BoundedOutputSink    : {native_rate / 1e6:8.2f} M appends/s ({1e9 / native_rate:6.1f} ns/append)")
    print(f"Python deque sink    : {python_rate / 1e6:8.2f} M appends/s ({1e9 / python_rate:6.1f} ns/append)")
    print(f"ratio native/python  : {native_rate / python_rate:8.2f}x")


if __name__ == "__main__":
    main()
