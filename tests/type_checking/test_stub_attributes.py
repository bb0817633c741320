"""What stubtest does not compare: the fields of the pydantic records, the keys of
the configuration shapes and the instance attributes that the stubs declare, held
against the objects the extension makes."""

from __future__ import annotations

import ast
import importlib
import sys
import warnings
from pathlib import Path
from typing import Any

import pytest
from pydantic import BaseModel

STUBS = Path(__file__).resolve().parents[2] / "stubs" / "vorn_tools"
SERVER = Path(__file__).resolve().parents[1] / "run_python_server" / "server.py"
SIMPLE_TYPES = {"str": str, "int": int, "bool": bool, "float": (int, float), "list": list, "dict": dict}


def stub_classes() -> dict[str, tuple[list[str], list[tuple[str, bool, ast.expr]]]]:
    """'module.Class' -> (base names, [(attribute, has a value, annotation)]) for every
    class of the stubs; ClassVar and Final names are left out."""
    classes = {}
    for path in STUBS.rglob("*.pyi"):
        parts = list(path.relative_to(STUBS).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        module = ".".join(["vorn_tools", *parts])
        for node in ast.parse(path.read_text()).body:
            if not isinstance(node, ast.ClassDef):
                continue
            attributes = []
            for statement in node.body:
                if isinstance(statement, ast.AnnAssign) and isinstance(statement.target, ast.Name):
                    annotation = statement.annotation
                    head = annotation.value if isinstance(annotation, ast.Subscript) else annotation
                    if isinstance(head, ast.Name) and head.id in ("ClassVar", "Final"):
                        continue
                    attributes.append((statement.target.id, statement.value is not None, annotation))
            bases = [ast.unparse(base) for base in node.bases]
            classes[f"{module}.{node.name}"] = (bases, attributes)
    return classes


CLASSES = stub_classes()


def runtime_class(qualified: str) -> type:
    module, name = qualified.rsplit(".", 1)
    return getattr(importlib.import_module(module), name)


def kind(qualified: str) -> str:
    cls = runtime_class(qualified)
    if isinstance(cls, type) and issubclass(cls, BaseModel):
        return "record"
    if hasattr(cls, "__required_keys__"):
        return "shape"
    return "plain"


def of_kind(wanted: str) -> list[str]:
    return sorted(name for name, (_, attributes) in CLASSES.items() if attributes and kind(name) == wanted)


@pytest.mark.parametrize("qualified", of_kind("record"))
def test_record_fields_are_the_models_fields(qualified):
    _, attributes = CLASSES[qualified]
    declared = [(name, has_value) for name, has_value, _ in attributes]
    fields = runtime_class(qualified).model_fields
    assert declared == [(name, not field.is_required()) for name, field in fields.items()]


@pytest.mark.parametrize("qualified", of_kind("shape"))
def test_configuration_shapes_have_the_runtime_keys(qualified):
    keys: set[str] = set()
    pending = [qualified]
    while pending:
        bases, attributes = CLASSES[pending.pop()]
        keys |= {name for name, _, _ in attributes}
        module = qualified.rsplit(".", 1)[0]
        pending += [f"{module}.{base}" for base in bases if f"{module}.{base}" in CLASSES]
    cls = runtime_class(qualified)
    assert keys == set(cls.__annotations__) == set(cls.__required_keys__)


def _interpreter() -> Any:
    from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker

    from vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter
    from vorn_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox

    class Invoker(BaseLMInvoker):
        async def invoke(self, prompt, **kwargs):
            return ""

    return SandboxCodeInterpreter(E2BSandbox(), Invoker())


def _executor(monkeypatch) -> Any:
    module = importlib.import_module("vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox")
    monkeypatch.setattr(module, "_MCP_SERVER_ARGS", (str(SERVER),))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return module.PydanticExecutorSandbox(mcp_server_path=sys.executable)


def _module(name: str) -> Any:
    return importlib.import_module(f"vorn_tools.{name}")


# An instance of every class whose stub declares instance attributes.
INSTANCES = {
    "vorn_tools.code_interpreter.errors.CodeInterpreterError": lambda mp: _module("code_interpreter.errors")
    .CodeInterpreterError("failed", stage=_module("code_interpreter.errors").Stage.CREATE),
    "vorn_tools.code_interpreter.code_sandbox.code_interpreter_sandbox.CodeInterpreterSandbox": lambda mp: _module(
        "code_interpreter.code_sandbox.opensandbox_sandbox"
    ).OpenSandbox(additional_packages=["pandas"]),
    "vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox.BedrockAgentCoreSandbox": lambda mp: _module(
        "code_interpreter.code_sandbox.bedrock_agentcore_sandbox"
    ).BedrockAgentCoreSandbox(),
    "vorn_tools.code_interpreter.code_sandbox.e2b_sandbox.E2BSandbox": lambda mp: _module(
        "code_interpreter.code_sandbox.e2b_sandbox"
    ).E2BSandbox(),
    "vorn_tools.code_interpreter.code_sandbox.pydantic_executor_sandbox.PydanticExecutorSandbox": _executor,
    "vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter.SandboxCodeInterpreter": lambda mp: (
        _interpreter()
    ),
    "vorn_tools.mcp.client.tool.MCPTool": lambda mp: _module("mcp.client.tool").MCPTool(name="add", parameters={}),
    "vorn_tools.mcp.client.resource.MCPResource": lambda mp: _module("mcp.client.resource").MCPResource("readme"),
    "vorn_tools.mcp.client.client.MCPClient": lambda mp: _module("mcp.client.client").MCPClient({"calc": {}}),
    "vorn_tools.mcp.client.langchain.client.LangchainMCPClient": lambda mp: _module(
        "mcp.client.langchain.client"
    ).LangchainMCPClient({"calc": {}}),
}


def test_every_class_with_instance_attributes_is_checked():
    assert sorted(INSTANCES) == of_kind("plain")


def simple_type(annotation: ast.expr) -> tuple[type, ...] | None:
    """The run-time types an annotation made of builtin types (and None) admits,
    or None when it names anything else."""
    if isinstance(annotation, ast.BinOp) and isinstance(annotation.op, ast.BitOr):
        left, right = simple_type(annotation.left), simple_type(annotation.right)
        return None if left is None or right is None else left + right
    if isinstance(annotation, ast.Constant) and annotation.value is None:
        return (type(None),)
    if isinstance(annotation, ast.Subscript):
        annotation = annotation.value
    if isinstance(annotation, ast.Name) and annotation.id in SIMPLE_TYPES:
        found = SIMPLE_TYPES[annotation.id]
        return found if isinstance(found, tuple) else (found,)
    return None


@pytest.mark.parametrize("qualified", sorted(INSTANCES))
async def test_instances_have_the_declared_attributes(qualified, monkeypatch):
    instance = INSTANCES[qualified](monkeypatch)
    try:
        assert isinstance(instance, runtime_class(qualified))
        for name, _, annotation in CLASSES[qualified][1]:
            assert hasattr(instance, name), name
            admitted = simple_type(annotation)
            if admitted is not None:
                assert isinstance(getattr(instance, name), admitted), (name, getattr(instance, name))
    finally:
        if hasattr(instance, "mcp_process"):
            await instance.terminate()
