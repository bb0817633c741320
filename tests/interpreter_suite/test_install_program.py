"""The package-install program, run for real in throwaway virtual environments.

No network: pip runs with no package index, so only what is already installed
can be satisfied, and a missing package fails the way it would offline.
"""

import json
import os
import subprocess
import sys

import pytest

from vorn_tools.code_interpreter.code_sandbox import utils
from vorn_tools.code_interpreter.code_sandbox.constants import PackageInstallErrorMessage

PYTHON313 = "/root/.pyenv/versions/3.13.0/bin/python3.13"

# Runs the program the way a kernel would (top-level code in a fresh
# namespace) and reports the RuntimeError it raises, if any, as JSON.
_HARNESS = """
import json, sys
source = sys.stdin.read()
try:
    exec(compile(source, "<install>", "exec"), {"__name__": "__main__"})
except RuntimeError as error:
    sys.stdout.write(json.dumps(str(error)))
    sys.exit(3)
"""


def _make_venv(path, *extra):
    python = PYTHON313 if os.path.exists(PYTHON313) else sys.executable
    subprocess.run([python, "-m", "venv", *extra, str(path)], check=True, capture_output=True)
    return str(path / "bin" / "python")


@pytest.fixture(scope="module")
def venv_with_pip(tmp_path_factory):
    return _make_venv(tmp_path_factory.mktemp("with-pip") / "venv")


@pytest.fixture(scope="module")
def venv_without_pip(tmp_path_factory):
    return _make_venv(tmp_path_factory.mktemp("without-pip") / "venv", "--without-pip")


def run_install(python, packages):
    """Run the install program for `packages` under `python`; return (error text or None, stdout)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "PYTHON"))}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
    proc = subprocess.run(
        [python, "-c", _HARNESS],
        input=utils.get_install_code("python", packages),
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    if proc.returncode == 3:
        return json.loads(proc.stdout), proc.stdout
    assert proc.returncode == 0, proc.stderr
    return None, proc.stdout


@pytest.mark.parametrize(
    "packages",
    [
        ["pip"],
        ["pip[extra]>=1"],  # verified under its bare name
        ["PIP ; python_version >= '3'"],
        # Skipped markers: pip installs nothing; the URL requirement and the one
        # starting with a blank are not verified, so nothing is reported missing.
        ["ghost @ https://example.invalid/ghost.whl ; python_version < '3'", " ghost ; python_version < '3'"],
    ],
)
def test_satisfied_requirements_succeed_silently(venv_with_pip, packages):
    error, stdout = run_install(venv_with_pip, packages)
    assert error is None
    assert stdout == ""


def _not_found(name):
    return (
        f"ERROR: Could not find a version that satisfies the requirement {name} (from versions: none)\n"
        f"ERROR: No matching distribution found for {name}"
    )


@pytest.mark.parametrize("name", ["vt-missing-package", "vt-" + "m" * 1500])
def test_missing_package_reports_pips_error_tail(venv_with_pip, name):
    error, _ = run_install(venv_with_pip, ["pip", name])
    expected = _not_found(name)
    assert error == expected[-2000:]
    assert len(error) == min(len(expected), 2000)


def test_requirement_skipped_by_pip_is_reported_missing(venv_with_pip):
    error, _ = run_install(venv_with_pip, ["pip", "vt-ghost ; python_version < '3'", "vt-other[x]; python_version < '3'"])
    assert error == f"pip reported success but ['vt-ghost', 'vt-other'] is not installed for {venv_with_pip}"


def test_interpreter_without_pip(venv_without_pip):
    error, _ = run_install(venv_without_pip, ["numpy"])
    assert error == PackageInstallErrorMessage.PIP_UNAVAILABLE.format(venv_without_pip)
