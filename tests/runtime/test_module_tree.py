"""The module tree served by the extension: import order, laziness, errors, reload, names.

Checks that depend on what a process has imported so far run in a fresh interpreter.
"""

import importlib
import json
import subprocess
import sys
import textwrap

import pytest

THIRD_PARTY = [
    "pydantic",
    "vorn_core",
    "vorn_inference",
    "mcp",
    "langchain_core",
    "opentelemetry",
    "aioboto3",
    "botocore",
    "httpx",
    "e2b",
    "opensandbox",
]


def run_fresh(code):
    """Runs `code` in a new interpreter and returns what it printed as JSON."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_parents_run_before_children():
    events = run_fresh(
        """
        import json, sys
        import vorn_tools
        finder = next(f for f in sys.meta_path if getattr(f, "_vorn_tools_finder", False))
        events = []
        original = type(finder).exec_module

        def exec_module(self, module):
            events.append(["start", module.__name__])
            original(self, module)
            events.append(["end", module.__name__])

        type(finder).exec_module = exec_module
        import vorn_tools.code_interpreter.errors
        print(json.dumps(events))
        """
    )
    assert events == [
        ["start", "vorn_tools.code_interpreter"],
        ["end", "vorn_tools.code_interpreter"],
        ["start", "vorn_tools.code_interpreter.errors"],
        ["start", "vorn_tools.code_interpreter.redaction"],
        ["end", "vorn_tools.code_interpreter.redaction"],
        ["end", "vorn_tools.code_interpreter.errors"],
    ]


@pytest.mark.parametrize(
    "module", ["vorn_tools", "vorn_tools.code_interpreter", "vorn_tools.code_interpreter.code_interpreter"]
)
def test_packages_load_nothing_else(module):
    loaded = run_fresh(
        f"""
        import json, sys
        import {module} as m
        names = {THIRD_PARTY!r}
        print(json.dumps({{
            "outside": [n for n in sys.modules if n.split(".")[0] in names],
            "ours": [n for n in sys.modules if n.split(".")[0] == "vorn_tools"],
            "public": [n for n in vars(m) if not n.startswith("_")],
            "doc": m.__doc__,
        }}))
        """
    )
    assert loaded["outside"] == []
    expected = ["vorn_tools"]
    for part in module.split(".")[1:]:
        expected.append(f"{expected[-1]}.{part}")
    assert loaded["ours"] == expected
    if module != "vorn_tools":
        # the package bodies document themselves and publish nothing (besides subpackages)
        assert set(loaded["public"]) <= {"code_interpreter"}
        assert loaded["doc"] == {
            "vorn_tools.code_interpreter": "VORN Tools Code Interpreter module components.",
            "vorn_tools.code_interpreter.code_interpreter": "VORN Tools Code Interpreter module.",
        }[module]


@pytest.mark.parametrize(
    "name, missing",
    [
        ("vorn_tools.no_such_module", "vorn_tools.no_such_module"),
        ("vorn_tools.code_interpreter.no_such_module", "vorn_tools.code_interpreter.no_such_module"),
        ("vorn_tools.no_such_package.errors", "vorn_tools.no_such_package"),
        ("vorn_tools.code_interpreter.errors.inner", "vorn_tools.code_interpreter.errors.inner"),
    ],
)
def test_unknown_names_are_not_found(name, missing):
    with pytest.raises(ModuleNotFoundError) as raised:
        importlib.import_module(name)
    assert raised.value.name == missing
    assert missing not in sys.modules


def test_unknown_name_in_a_from_import():
    with pytest.raises(ImportError, match="^cannot import name 'no_such_name' from 'vorn_tools.code_interpreter'"):
        exec("from vorn_tools.code_interpreter import no_such_name", {})


def test_reload_runs_the_body_again():
    result = run_fresh(
        """
        import importlib, json
        from vorn_tools.code_interpreter import errors
        old_base, old_stage, old_start = errors.CodeInterpreterError, errors.Stage, errors.SandboxStartError
        old_error = old_start("before reload", stage=old_stage.CREATE)
        assert importlib.reload(errors) is errors
        new_error = errors.SandboxNotInitializedError(stage=errors.Stage.CREATE)
        print(json.dumps({
            "new classes": [errors.CodeInterpreterError is not old_base, errors.Stage is not old_stage,
                            errors.SandboxStartError is not old_start],
            "subclassing": issubclass(errors.SandboxStartError, errors.CodeInterpreterError)
                           and not issubclass(errors.SandboxStartError, old_base),
            "stages": [[m.name, m.value] for m in errors.Stage],
            "new error": [str(new_error), new_error.stage is errors.Stage.NOT_INITIALIZED],
            "old error": [str(old_error), old_error.stage is old_stage.CREATE, isinstance(old_error, old_base)],
        }))
        """
    )
    assert result["new classes"] == [True, True, True]
    assert result["subclassing"]
    assert result["stages"][1] == ["CREATE", "create"] and len(result["stages"]) == 14
    assert result["new error"] == ["Sandbox is not initialized", True]
    assert result["old error"] == ["before reload", True, True]


def test_star_import_without_all_binds_public_names():
    from vorn_tools.code_interpreter import redaction

    assert not hasattr(redaction, "__all__")
    namespace = {}
    exec("from vorn_tools.code_interpreter.redaction import *", namespace)
    del namespace["__builtins__"]
    assert set(namespace) == {n for n in vars(redaction) if not n.startswith("_")}
    assert {"redact", "register_secret", "RedactingFilter", "get_redacting_logger"} <= set(namespace)
    assert "_SECRETS" not in namespace


def test_star_import_follows_all():
    package = importlib.import_module("vorn_tools.code_interpreter.code_sandbox")
    namespace = {}
    exec("from vorn_tools.code_interpreter.code_sandbox import *", namespace)
    del namespace["__builtins__"]
    assert sorted(namespace) == sorted(package.__all__)
    assert len(package.__all__) == 12


@pytest.mark.parametrize(
    "module, qualnames",
    [
        (
            "vorn_tools.code_interpreter.errors",
            [
                "Stage",
                "CodeInterpreterError",
                "TemplateBuildError",
                "SandboxStartError",
                "SandboxExecutionError",
                "SandboxTerminateError",
                "SandboxNotInitializedError",
                "CodeInterpreterError.__init__",
                "SandboxNotInitializedError.__init__",
            ],
        ),
        ("vorn_tools.code_interpreter.redaction", ["RedactingFilter", "RedactingFilter.filter", "redact"]),
    ],
)
def test_names_are_the_public_paths(module, qualnames):
    mod = importlib.import_module(module)
    for qualname in qualnames:
        obj = mod
        for part in qualname.split("."):
            obj = getattr(obj, part)
        assert obj.__module__ == module, qualname
        assert obj.__qualname__ == qualname
        assert obj.__name__ == qualname.rpartition(".")[2]
    assert mod.__name__ == mod.__spec__.name == module
    assert not hasattr(mod, "__path__")
