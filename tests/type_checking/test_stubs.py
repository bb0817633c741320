"""Type information: the stub files of the module tree, held against the built
extension (stubtest) and against what a type checker makes of an application."""

from __future__ import annotations

import os
import pkgutil
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import vorn_tools

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
STUBS = ROOT / "stubs"
# The host libraries' stand-ins from the source tree, so that checking against the
# source stubs does not depend on how the stand-ins were installed.
HOSTLIBS = [ROOT / "hostlibs" / "vorn_core", ROOT / "hostlibs" / "vorn_inference"]
EXTENSION_DIR = Path(vorn_tools.__file__).resolve().parent
APPS = [HERE / "app_clean.py", HERE / "app_faults.py"]

ERROR_LINE = re.compile(r"^(?P<path>.+?):(?P<line>\d+): error: (?P<message>.*?)  \[(?P<code>[\w-]+)\]$")
EXPECTED = re.compile(r"# E: \[(?P<code>[\w-]+)\] (?P<text>.+)$")


def run_module(args: list[str], cwd: Path, **env: str | None) -> subprocess.CompletedProcess[str]:
    environment = dict(os.environ)
    for name, value in env.items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return subprocess.run(
        [sys.executable, "-m", *args], cwd=cwd, env=environment, capture_output=True, text=True, timeout=600
    )


def source_search_path() -> str:
    return os.pathsep.join(str(path) for path in [STUBS, *HOSTLIBS])


def stub_modules(root: Path) -> dict[str, bool]:
    """Module name -> is a package, for the stub files under ``root``."""
    modules = {}
    for path in root.rglob("*.pyi"):
        parts = list(path.relative_to(root).with_suffix("").parts)
        package = parts[-1] == "__init__"
        if package:
            parts.pop()
        modules[".".join(["vorn_tools", *parts])] = package
    return modules


def installed() -> bool:
    site_dirs = {Path(sysconfig.get_path(key)).resolve() for key in ("purelib", "platlib")}
    return EXTENSION_DIR in site_dirs


def test_every_public_module_of_the_tree_has_its_stub():
    # the tree as the extension serves it, walked as documentation tools walk it
    declared = {"vorn_tools": True}
    for info in pkgutil.walk_packages(vorn_tools.__path__, "vorn_tools."):
        if not any(part.startswith("_") for part in info.name.split(".")):
            declared[info.name] = info.ispkg
    assert len(declared) > 30
    assert stub_modules(STUBS / "vorn_tools") == declared


def test_stubs_agree_with_the_built_extension(tmp_path):
    # stubtest imports every module of the stub tree from the extension under test
    # and compares names, kinds, signatures, defaults, constants and enum members.
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n")
    python_path = os.pathsep.join(filter(None, [str(EXTENSION_DIR), os.environ.get("PYTHONPATH")]))
    result = run_module(
        [
            "mypy.stubtest",
            "vorn_tools",
            "--mypy-config-file",
            str(config),
            "--allowlist",
            str(HERE / "stubtest-allowlist.txt"),
        ],
        cwd=tmp_path,
        PYTHONPATH=python_path,
        MYPYPATH=source_search_path(),
    )
    assert result.returncode == 0, result.stdout + result.stderr


def expected_errors() -> dict[tuple[str, int], tuple[str, str]]:
    expected = {}
    for app in APPS:
        for number, line in enumerate(app.read_text().splitlines(), start=1):
            if match := EXPECTED.search(line):
                expected[(app.name, number)] = (match["code"], match["text"])
    return expected


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    # Shared by both runs: the libraries the stubs refer to are analysed once, and
    # mypy rechecks whatever it now finds at another path.
    return tmp_path_factory.mktemp("mypy-cache")


@pytest.mark.parametrize("stubs", ["source", "installed"])
def test_applications_type_check_as_expected(stubs, mypy_cache):
    """The clean application passes strict checking (its assert_type calls pin the
    types); every fault of the other is reported with its code and text, and
    nothing else is."""
    if stubs == "source":
        search_path: str | None = source_search_path()
    else:
        if not installed():
            pytest.skip("the extension under test is a development build, not an installed one")
        # An installed extension comes with its stub package, found by the type
        # checker in site-packages without any search path.
        installed_stubs = EXTENSION_DIR / "vorn_tools-stubs"
        assert stub_modules(installed_stubs) == stub_modules(STUBS / "vorn_tools")
        for path in installed_stubs.rglob("*.pyi"):
            assert path.read_bytes() == (STUBS / "vorn_tools" / path.relative_to(installed_stubs)).read_bytes()
        search_path = None
    result = run_module(
        [
            "mypy",
            "--config-file",
            str(HERE / "mypy.ini"),
            "--cache-dir",
            str(mypy_cache),
            "--no-error-summary",
            "--hide-error-context",
            *map(str, APPS),
        ],
        cwd=HERE,
        MYPYPATH=search_path,
    )
    assert result.returncode in (0, 1), result.stdout + result.stderr
    reported = {}
    for line in result.stdout.splitlines():
        if match := ERROR_LINE.match(line):
            reported[(Path(match["path"]).name, int(match["line"]))] = (match["code"], match["message"])
        else:
            assert ": note: " in line, line
    expected = expected_errors()
    assert len(expected) >= 20
    assert {place: code for place, (code, _) in reported.items()} == {
        place: code for place, (code, _) in expected.items()
    }, result.stdout
    for place, (code, text) in expected.items():
        assert text in reported[place][1], (place, reported[place][1])
