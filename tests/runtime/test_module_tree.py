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


@pytest.mark.parametrize(
    "module", ["vorn_tools", "vorn_tools.code_interpreter", "vorn_tools.code_interpreter.code_interpreter"]
)
def test_packages_load_only_their_own_modules(module):
    # The standard library's heavier modules (inspect and what it pulls in) included.
    loaded = run_fresh(
        f"""
        import json, sys
        before = set(sys.modules)
        import {module}
        print(json.dumps(sorted(set(sys.modules) - before)))
        """
    )
    assert [n for n in loaded if n.split(".")[0] != "vorn_tools"] == []


def test_lazy_names_read_like_module_globals():
    result = run_fresh(
        """
        import importlib, json
        from vorn_tools import _native_selftest as st
        out = {"made at import": list(st.lazy_makes), "listed": "lazy_value" in dir(st)}
        first = st.lazy_value
        out["first"] = first[0]
        out["same object"] = st.lazy_value is first and st.read_global("lazy_value") is first
        out["stored"] = vars(st)["lazy_value"] is first
        out["made"] = list(st.lazy_makes)
        st.lazy_value = "patched"
        out["patched"] = [st.lazy_value, st.read_global("lazy_value")]
        importlib.reload(st)
        out["after reload"] = [st.read_global("lazy_value")[0], st.lazy_value[0]]
        errors = []
        for read in (lambda: st.no_such_name, lambda: st.read_global("no_such_name")):
            try:
                read()
            except (AttributeError, NameError) as e:
                errors.append([type(e).__name__, str(e)])
        out["errors"] = errors
        out["builtin"] = st.read_global("len") is len
        print(json.dumps(out))
        """
    )
    assert result["made at import"] == []
    assert result["listed"]
    assert result["first"] == 1
    assert result["same object"] and result["stored"]
    assert result["made"] == [1]
    assert result["patched"] == ["patched", "patched"]
    assert result["after reload"] == [1, 1]  # the body ran again with a fresh list: made anew, once
    assert result["errors"] == [
        ["AttributeError", "module 'vorn_tools._native_selftest' has no attribute 'no_such_name'"],
        ["NameError", "name 'no_such_name' is not defined"],
    ]
    assert result["builtin"]


def test_native_function_entries_made_on_request_read_like_stored_ones():
    # The __signature__ of a native function is made on first request; reading,
    # deleting or replacing it behaves as for an entry stored from the start.
    result = run_fresh(
        """
        import json, sys
        from vorn_tools import _native_selftest as st
        out = {"dict": sorted(vars(st.await_value))}
        out["dict via object"] = sorted(object.__getattribute__(st.await_catch, "__dict__"))
        del st.await_all.__signature__
        try:
            del st.await_all.__signature__
        except AttributeError:
            out["deleted twice"] = "AttributeError"
        out["after delete"] = sorted(vars(st.await_all))
        st.nested.__dict__ = {"x": 1}
        out["replaced dict"] = sorted(vars(st.nested))
        st.raise_cpp.__signature__ = None
        out["replaced"] = st.raise_cpp.__signature__
        out["read directly"] = str(object.__getattribute__(st.return_value, "__signature__"))
        import inspect
        out["coroutine"] = [inspect.iscoroutinefunction(st.hold), inspect.iscoroutinefunction(st.read_global)]
        out["signature"] = str(inspect.signature(st.guarded))
        print(json.dumps(out))
        """
    )
    entries = ["__doc__", "__module__", "__name__", "__qualname__", "__signature__", "_is_coroutine_marker"]
    assert result["dict"] == result["dict via object"] == entries
    assert result["deleted twice"] == "AttributeError"
    assert result["after delete"] == [e for e in entries if e != "__signature__"]
    assert result["replaced dict"] == ["x"]
    assert result["replaced"] is None
    assert result["read directly"] == "(value)"
    assert result["coroutine"] == [True, False]
    assert result["signature"] == "(aw, on_exit)"


def test_result_models_and_masking_rules_are_made_on_first_use():
    result = run_fresh(
        """
        import json
        from vorn_tools.code_interpreter import redaction
        from vorn_tools.code_interpreter.code_sandbox import ExecutionResult, ExecutionStatus, FailureDetail
        out = {"at import": [ExecutionResult.__pydantic_complete__, FailureDetail.__pydantic_complete__,
                             "_PROVIDER_ERROR_RULES" in vars(redaction)]}
        made = ExecutionResult.create(ExecutionStatus.ERROR, "x", error=ValueError("token=abcdef123456"),
                                      failure={"exception_type": "E", "retry_safe": True})
        out["made"] = made.model_dump(mode="json")
        out["after use"] = [ExecutionResult.__pydantic_complete__, "_PROVIDER_ERROR_RULES" in vars(redaction)]
        out["detail"] = FailureDetail(exception_type="F", retry_safe=False).model_dump()
        out["detail built"] = FailureDetail.__pydantic_complete__
        out["config"] = [ExecutionResult.model_config, FailureDetail.model_config]
        print(json.dumps(out))
        """
    )
    assert result["at import"] == [False, False, False]
    assert result["made"]["failure"] == {"exception_type": "E", "retry_safe": True}
    assert result["made"]["error"] == "token=[REDACTED:GENERIC_CREDENTIAL_KV]"
    assert result["after use"] == [True, True]
    assert result["detail"] == {"exception_type": "F", "retry_safe": False} and result["detail built"]
    assert result["config"] == [{}, {}]


def test_package_paths_answer_discovery_without_loading_bodies():
    found = run_fresh(
        """
        import json, pkgutil, sys
        import vorn_tools
        before = sorted(k for k in sys.modules if k.startswith("vorn_tools"))
        top = [[m.name, m.ispkg] for m in pkgutil.iter_modules(vorn_tools.__path__, "vorn_tools.")]
        loaded = sorted(k for k in sys.modules if k.startswith("vorn_tools"))
        import vorn_tools.mcp
        mcp = [[m.name, m.ispkg] for m in pkgutil.iter_modules(vorn_tools.mcp.__path__)]
        walked = sorted(m.name for m in pkgutil.walk_packages(vorn_tools.__path__, "vorn_tools."))
        not_found = pkgutil.get_importer(vorn_tools.__path__[0]).find_spec("vorn_tools.no_such_module")
        print(json.dumps({"before": before, "top": top, "loaded": loaded, "mcp": mcp,
                          "walked": walked, "spec_of_unknown": repr(not_found)}))
        """
    )
    assert found["before"] == found["loaded"] == ["vorn_tools"]
    assert found["top"] == [
        ["vorn_tools._native_selftest", False],
        ["vorn_tools.code_interpreter", True],
        ["vorn_tools.mcp", True],
    ]
    assert found["mcp"] == [["client", True]]
    assert found["spec_of_unknown"] == "None"
    walked = found["walked"]
    assert len(walked) == len(set(walked))
    for name in (
        "vorn_tools.code_interpreter.code_sandbox.e2b_sandbox",
        "vorn_tools.code_interpreter.code_template.bedrock_template_builder",
        "vorn_tools.code_interpreter.code_interpreter.tools.tools",
        "vorn_tools.mcp.client.langchain.client",
    ):
        assert name in walked
    # every module the walk names is one the tree serves
    for name in walked:
        importlib.import_module(name)


def test_pydoc_lists_the_submodules():
    done = subprocess.run(
        [sys.executable, "-m", "pydoc", "vorn_tools.code_interpreter.code_template"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert "PACKAGE CONTENTS" in done.stdout
    for name in ("bedrock_template_builder", "e2b_template_builder", "models", "template_builder"):
        assert f"    {name}\n" in done.stdout


_SANDBOX_INTERPRETER = "vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter"


@pytest.mark.parametrize("flags", [[], ["-W", "error::DeprecationWarning:__main__"]], ids=["default", "main-errors"])
def test_library_class_definitions_warn_in_the_library_module(flags):
    # the deprecated base subclassed by the library's own class: hidden by the default filters
    done = subprocess.run(
        [sys.executable, *flags, "-c", f"import {_SANDBOX_INTERPRETER}"], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""


def test_warnings_while_a_body_runs_are_located_in_its_module_and_user_subclasses_at_their_line(tmp_path):
    script = tmp_path / "app.py"
    script.write_text(
        textwrap.dedent(
            f"""
            import json, warnings
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                from {_SANDBOX_INTERPRETER} import SandboxCodeInterpreter

                class Mine(SandboxCodeInterpreter):
                    pass
            print(json.dumps([[str(w.message).split(" ")[0], w.category.__name__, w.filename, w.lineno]
                              for w in caught]))
            """
        )
    )
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    caught = json.loads(done.stdout)
    assert caught == [
        ["SandboxCodeInterpreter", "DeprecationWarning", f"<native {_SANDBOX_INTERPRETER}>", 1],
        ["Mine", "DeprecationWarning", str(script), 7],
    ]
    # under the default filters the user's own subclass still warns at its class statement
    plain = tmp_path / "plain.py"
    plain.write_text(f"from {_SANDBOX_INTERPRETER} import SandboxCodeInterpreter\n\nclass Mine(SandboxCodeInterpreter):\n    pass\n")
    done = subprocess.run([sys.executable, str(plain)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stderr.startswith(f"{plain}:3: DeprecationWarning: Mine subclasses BaseCodeInterpreter")
    assert "SandboxCodeInterpreter subclasses" not in done.stderr
