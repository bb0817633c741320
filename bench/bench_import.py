"""Import cost of the packages and the backend modules, in fresh interpreters.

Every sample is a new interpreter process.

- ``import vorn_tools`` and ``import vorn_tools.code_interpreter`` are paired
  with a bare start-up (``python -c pass``): the difference is what importing
  the package adds. The time taken is the child's CPU time (user plus system,
  from the operating system's accounting of the finished process), which a
  busy machine disturbs little.
- For each backend module (and the code interpreter's module), ``-X importtime``
  splits one import into the time spent in this package's own module bodies
  (every ``vorn_tools`` module that the import runs; the target applies to
  their sum) and the time spent in all other modules (standard library, SDKs,
  pydantic, LangChain), whose import this package cannot avoid. Both sides come
  from the same kind of run, so the ratio is the share of the package in the
  import.

    PYTHONPATH=build/dev/python python bench/bench_import.py [--quick] [--rounds R]
"""

from __future__ import annotations

import os
import re
import subprocess
import sys

import pairs

PACKAGE_LIMIT = pairs.Limit.over(0.005)
BODIES_LIMIT = pairs.Limit.at_most(0.015)

PACKAGES = ["vorn_tools", "vorn_tools.code_interpreter"]
MODULES = [
    "vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter",
    "vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox",
    "vorn_tools.code_interpreter.code_sandbox.e2b_sandbox",
    "vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox",
    "vorn_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox",
    "vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox",
]


def child_cpu(code: str) -> float:
    """CPU seconds (user + system) of a fresh interpreter running ``code``."""
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    errors = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.returncode != 0:
        raise RuntimeError(f"{code!r} failed:\n{errors}")
    return usage.ru_utime + usage.ru_stime


def spawner(code: str) -> pairs.Runner:
    def run(n: int) -> float:
        return sum(child_cpu(code) for _ in range(n))

    return run


_IMPORT_LINE = re.compile(r"import time:\s+(\d+) \|\s+\d+ \|\s*(\S+)")


def self_times(module: str) -> tuple[float, float]:
    """Seconds spent in this package's module bodies and in all other modules' own bodies while importing
    ``module`` in a fresh interpreter (``-X importtime`` self times, nested imports excluded)."""
    done = subprocess.run([sys.executable, "-X", "importtime", "-c", product_import(module)], capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise RuntimeError(f"importing {module} failed:\n{done.stderr}")
    ours = outside = 0
    for line in done.stderr.splitlines():
        match = _IMPORT_LINE.match(line)
        if not match:
            continue
        if match[2].split(".")[0] == "vorn_tools":
            ours += int(match[1])
        else:
            outside += int(match[1])
    return ours / 1e6, outside / 1e6


def body_runner(module: str, side: int) -> pairs.Runner:
    def run(n: int) -> float:
        return sum(self_times(module)[side] for _ in range(n))

    return run


def exists(module: str) -> bool:
    probe = f"import importlib.util, sys\nsys.exit(0 if importlib.util.find_spec({module!r}) else 1)"
    return subprocess.run([sys.executable, "-c", probe], capture_output=True).returncode == 0


def product_import(module: str) -> str:
    return f"import warnings\nwarnings.simplefilter('ignore')\nimport {module}"


def cases(quick: bool) -> list[pairs.Case]:
    n = 2 if quick else 4
    out = [
        pairs.Case(f"import {name} vs bare start-up", spawner(f"import {name}"), spawner("pass"), n, PACKAGE_LIMIT,
                   "ms", "cpu")
        for name in PACKAGES
    ]
    for module in MODULES:
        if not exists(module):
            continue
        short = module.rpartition(".")[2]
        out.append(pairs.Case(f"{short}: own module bodies vs the other modules", body_runner(module, 0),
                              body_runner(module, 1), 1, BODIES_LIMIT, "ms", "wall"))
    return out


if __name__ == "__main__":
    pairs.main(cases, __doc__)
