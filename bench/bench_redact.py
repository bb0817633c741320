"""Throughput of ``redact`` next to the same two stages written in plain Python.

Run:  PYTHONPATH=build/dev/python python bench/bench_redact.py [--quick]

For texts of 1 KiB, 64 KiB and 1 MiB and 0, 10 and 100 registered secrets it
times the native ``redact`` and a plain-Python reference doing the same work in
the same process: the same replacement loop over the registry snapshot, then
the same ``vorn_core`` ``mask_text`` call with the same prepared rules. Both
read the module's live ``_SECRETS``, ``SECRET_PLACEHOLDER``, ``mask_text`` and
``_PROVIDER_ERROR_RULES``. It also times stage 1 alone (the replacement loop)
both ways, where the native side is ``redact`` with the engine swapped for an
identity function, so the per-call overhead of the native path shows up
without the engine's regular-expression work hiding it.

Reported figures are the best of several rounds (microseconds per call); a
ratio below 1 means the native version is faster.
"""

from __future__ import annotations

import argparse
import random
import string
import sys
import time

from vorn_tools.code_interpreter import redaction

SIZES = {"1 KiB": 1 << 10, "64 KiB": 64 << 10, "1 MiB": 1 << 20}
SECRET_COUNTS = (0, 10, 100)


def py_redact(text, fallback=redaction.REDACTION_FAILED):
    """Plain-Python twin of ``redaction.redact`` (late-bound the same way)."""
    mod = redaction
    for secret in mod._SECRETS.values:
        text = text.replace(secret, mod.SECRET_PLACEHOLDER)
    try:
        return mod.mask_text(text, mod._PROVIDER_ERROR_RULES)
    except mod.MaskingRuleError:
        return fallback


def make_secrets(count: int, rng: random.Random) -> list[str]:
    alphabet = string.ascii_letters + string.digits
    return [
        "cfg-" + "".join(rng.choices(alphabet, k=rng.randint(12, 40))) for _ in range(count)
    ]


def make_text(size: int, secrets: list[str], rng: random.Random) -> str:
    """Log-like prose with a few registered secrets and credential shapes in it."""
    words = (
        "request failed upstream returned status retry connection sandbox template "
        "timeout worker session closed reading body header client server the a of"
    ).split()
    shapes = [
        "https://svc:hunter2pass@api.internal/v1",
        "Authorization: Bearer abcdefghijklmnop123456",
        "sk-" + "q" * 24,
        "{'api_key': 'zzz'}",
        "ops@example.com",
    ]
    parts: list[str] = []
    length = 0
    while length < size:
        roll = rng.random()
        if secrets and roll < 0.01:
            piece = rng.choice(secrets)
        elif roll < 0.015:
            piece = rng.choice(shapes)
        else:
            piece = rng.choice(words)
        parts.append(piece)
        length += len(piece) + 1
    return " ".join(parts)[:size]


def best_of(fn, text, budget: float, rounds: int) -> float:
    """Best per-call time in seconds over `rounds` rounds of about `budget` seconds."""
    start = time.perf_counter()
    fn(text)
    once = max(time.perf_counter() - start, 1e-7)
    loops = max(1, int(budget / once))
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(loops):
            fn(text)
        best = min(best, (time.perf_counter() - start) / loops)
    return best


def identity(text, rules):
    return text


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter rounds")
    args = parser.parse_args()
    budget, rounds = (0.05, 3) if args.quick else (0.25, 5)

    rng = random.Random(1234)
    saved_registry = redaction._SECRETS
    saved_mask = redaction.mask_text
    rows = []
    try:
        for count in SECRET_COUNTS:
            secrets = make_secrets(count, rng)
            redaction._SECRETS = redaction._SecretRegistry()
            for secret in secrets:
                redaction.register_secret(secret)
            for label, size in SIZES.items():
                text = make_text(size, secrets, rng)
                assert redaction.redact(text) == py_redact(text)
                full_native = best_of(redaction.redact, text, budget, rounds)
                full_python = best_of(py_redact, text, budget, rounds)
                redaction.mask_text = identity
                try:
                    assert redaction.redact(text) == py_redact(text)
                    s1_native = best_of(redaction.redact, text, budget, rounds)
                    s1_python = best_of(py_redact, text, budget, rounds)
                finally:
                    redaction.mask_text = saved_mask
                rows.append((label, count, full_native, full_python, s1_native, s1_python))
    finally:
        redaction._SECRETS = saved_registry
        redaction.mask_text = saved_mask

    print(f"Python {sys.version.split()[0]}; best of {rounds} rounds, microseconds per call")
    print()
    header = (
        f"{'text':>7} {'secrets':>7} | {'native':>10} {'python':>10} {'ratio':>6} |"
        f" {'stage1 nat':>10} {'stage1 py':>10} {'ratio':>6}"
    )
    print(header)
    print("-" * len(header))
    for label, count, fn_, fp, sn, sp in rows:
        print(
            f"{label:>7} {count:>7} | {fn_ * 1e6:>10.1f} {fp * 1e6:>10.1f} {fn_ / fp:>6.2f} |"
            f" {sn * 1e6:>10.2f} {sp * 1e6:>10.2f} {sn / sp:>6.2f}"
        )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
