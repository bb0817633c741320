"""Native coroutine frames are released in every lifetime scenario.

The scenarios are those of `bench/leakcheck.py` (which runs them 100,000 times
each and prints the figures); here each runs a small count twice. After every
half the sentinel that each frame holds must be back at its baseline reference
count, and the allocator blocks and the C heap in use must not grow with the
number of iterations (the second half adds next to nothing to the first).
"""

import importlib.util
import pathlib

import pytest

_PATH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "leakcheck.py"
_spec = importlib.util.spec_from_file_location("_leakcheck", _PATH)
leakcheck = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(leakcheck)

N = 1400  # per half; about 20,000 iterations over all scenarios


@pytest.fixture(scope="module", autouse=True)
def _close_runner():
    yield
    if leakcheck._RUNNER is not None:
        leakcheck._RUNNER.close()
        leakcheck._RUNNER = None


@pytest.mark.parametrize("scenario", leakcheck.SCENARIOS.values(), ids=leakcheck.SCENARIOS.keys())
def test_frames_are_released(scenario):
    figures = leakcheck.measure(scenario, N)
    base = figures["refs"][0]
    assert figures["refs"] == [base, base, base], "a frame kept its parameters"
    first, both = figures["blocks"]
    # a leak of one object per iteration would add N blocks in the second half
    assert both - first < N // 2, figures
    if figures["heap"][0] is not None:
        first, both = figures["heap"]
        # a leaked C++ frame is well over a hundred bytes; loop timers add some noise
        assert both - first < N * 64, figures
