"""The template builder contract: the package facade, the ensure-or-build flow and the Bedrock builder."""

import json
import logging
import subprocess
import sys
import textwrap
from importlib import import_module

import pytest
from pydantic import SecretStr

from vorn_tools.code_interpreter import code_template
from vorn_tools.code_interpreter.code_template import (
    BaseTemplateBuilder,
    SandboxProvider,
    TemplateBuildResult,
    TemplateBuildStatus,
    TemplateRef,
    TemplateSpec,
    models,
    template_builder,
)
from vorn_tools.code_interpreter.code_template.bedrock_template_builder import (
    _UNSUPPORTED_DETAIL,
    BedrockTemplateBuilder,
)
from vorn_tools.code_interpreter.errors import CodeInterpreterError, SandboxExecutionError, Stage
from vorn_tools.code_interpreter.redaction import register_secret

LOGGER = template_builder.__name__
SECRET = "builders-test-secret-6c2d90ab"
register_secret(SECRET)

S = TemplateBuildStatus
SUCCESS = TemplateBuildResult(status=S.SUCCESS, template_ref=TemplateRef(provider="e2b", value="t"), detail="built")
SKIPPED = TemplateBuildResult(status=S.SKIPPED, detail="nothing to do")
UNSUPPORTED = TemplateBuildResult(status=S.UNSUPPORTED, detail="no templates here")
FAILED = TemplateBuildResult(status=S.FAILED, detail="build broke", logs="step 3 failed")


class FakeBuilder(BaseTemplateBuilder):
    """Answers lookups from a script (a bool, or an exception to raise) and records every call."""

    def __init__(self, usable=(), build=SUCCESS, provider=SandboxProvider.E2B):
        self.usable = list(usable)
        self.outcome = build
        self._provider = provider
        self.calls = []

    @property
    def provider(self):
        return self._provider

    @property
    def supports_build(self):
        return True

    def is_usable(self, template_id):
        self.calls.append(("is_usable", template_id))
        answer = self.usable.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def build(self, spec):
        self.calls.append(("build", spec.template_id))
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome


@pytest.fixture
def warnings_logged(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [r for r in caplog.records if r.name == LOGGER]


def spec(force=False, template_id="py-base"):
    return TemplateSpec(template_id=template_id, image="python:3.12", force_rebuild=force)


LOOKUP = ("is_usable", "py-base")
BUILD = ("build", "py-base")


@pytest.mark.parametrize(
    "force, usable, build, calls, expected",
    [
        # usable and not forced: skipped without a build
        (False, [True], FAILED, [LOOKUP], ("skip", "already usable")),
        # forced: no lookup, the build's result whatever it is
        (True, [], FAILED, [BUILD], FAILED),
        (True, [], SUCCESS, [BUILD], SUCCESS),
        # not usable: a result other than FAILED comes back unchanged, no second lookup
        (False, [False], SUCCESS, [LOOKUP, BUILD], SUCCESS),
        (False, [False], SKIPPED, [LOOKUP, BUILD], SKIPPED),
        (False, [False], UNSUPPORTED, [LOOKUP, BUILD], UNSUPPORTED),
        # a failed build after which the template resolves: another builder won the race
        (False, [False, True], FAILED, [LOOKUP, BUILD, LOOKUP],
         ("skip", "usable after failed build (concurrent build?)")),
        # still not resolvable: the build's own failure, without a stage
        (False, [False, False], FAILED, [LOOKUP, BUILD, LOOKUP], FAILED),
        # truth values, not identities
        (False, [1], FAILED, [LOOKUP], ("skip", "already usable")),
        (False, [[], ""], FAILED, [LOOKUP, BUILD, LOOKUP], FAILED),
    ],
)
def test_ensure_outcomes(warnings_logged, force, usable, build, calls, expected):
    builder = FakeBuilder(usable=usable, build=build, provider=SandboxProvider.OPENSANDBOX)
    result = builder.ensure(spec(force))
    assert builder.calls == calls
    if isinstance(expected, tuple):
        assert result.status is S.SKIPPED
        assert result.template_ref == TemplateRef(provider=SandboxProvider.OPENSANDBOX, value="py-base")
        assert (result.detail, result.stage, result.logs) == (expected[1], None, "")
    else:
        assert result is expected
    assert warnings_logged() == []


class ResolvingBuilder(FakeBuilder):
    def _resolve_ref(self, template_id):
        return self.usable.pop(0)


@pytest.mark.parametrize("usable", [["snap-name"], ["", "never read"], [None, "late-name"]])
def test_overridden_resolution_names_the_reference(usable):
    builder = ResolvingBuilder(usable=usable, build=FAILED)
    result = builder.ensure(spec())
    name = next(u for u in usable if u is not None)
    assert result.status is S.SKIPPED and result.template_ref.value == name  # even an empty name is present


@pytest.mark.parametrize(
    "usable, build, stage, text, calls",
    [
        ([RuntimeError("lookup refused")], SUCCESS, Stage.TEMPLATE_BUILD, "lookup refused", [LOOKUP]),
        ([False], SandboxExecutionError("pip failed", stage=Stage.PACKAGE_INSTALL), Stage.PACKAGE_INSTALL,
         "pip failed", [LOOKUP, BUILD]),
        ([False, CodeInterpreterError("lookup down", stage=Stage.SNAPSHOT_RESOLVE)], FAILED,
         Stage.SNAPSHOT_RESOLVE, "lookup down", [LOOKUP, BUILD, LOOKUP]),
        ([False], ValueError(), Stage.TEMPLATE_BUILD, "", [LOOKUP, BUILD]),
        ([False], KeyError("k"), Stage.TEMPLATE_BUILD, "'k'", [LOOKUP, BUILD]),
        ([False], OSError(f"auth with {SECRET} refused"), Stage.TEMPLATE_BUILD, "auth with [SECRET] refused",
         [LOOKUP, BUILD]),
    ],
    ids=["lookup-raises", "build-raises-staged", "second-lookup-raises", "empty-text", "key-error", "secret"],
)
def test_ensure_turns_errors_into_failed_results(warnings_logged, usable, build, stage, text, calls):
    builder = FakeBuilder(usable=usable, build=build)
    result = builder.ensure(spec(template_id="py-base"))
    assert builder.calls == calls
    assert result.status is S.FAILED and result.template_ref is None
    assert (result.detail, result.stage, result.logs) == (text, stage, "")
    (record,) = warnings_logged()
    assert record.levelno == logging.WARNING
    assert record.getMessage() == f"ensure failed for template 'py-base': {text}"
    assert record.error_code is stage
    assert "Traceback (most recent call last)" in record.exc_text
    assert SECRET not in record.getMessage() + record.exc_text


def test_ensure_warning_renders_the_handle_as_repr(warnings_logged):
    builder = FakeBuilder(usable=[RuntimeError("x")])
    builder.ensure(spec(template_id="it's"))
    (record,) = warnings_logged()
    assert record.getMessage() == "ensure failed for template \"it's\": x"


def test_ensure_errors_from_result_records_are_caught(warnings_logged):
    class BadProvider(FakeBuilder):
        @property
        def provider(self):
            return "not-a-provider"

    result = BadProvider(usable=[True]).ensure(spec())
    assert result.status is S.FAILED and result.stage is Stage.TEMPLATE_BUILD
    assert "provider" in result.detail and len(warnings_logged()) == 1


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt(), SystemExit(3)])
def test_ensure_lets_interrupts_through(warnings_logged, interrupt):
    with pytest.raises(type(interrupt)):
        FakeBuilder(usable=[False], build=interrupt).ensure(spec())
    assert warnings_logged() == []


def test_failure_while_handling_reaches_the_caller(monkeypatch):
    class Broken:
        def warning(self, *args, **kwargs):
            raise RuntimeError("log sink down")

    monkeypatch.setattr(template_builder, "logger", Broken())
    first = ValueError("first")
    with pytest.raises(RuntimeError, match="log sink down") as raised:
        FakeBuilder(usable=[first]).ensure(spec())
    assert raised.value.__context__ is first  # raised while the lookup error was being handled


def test_helpers_read_the_provider_on_every_call():
    builder = FakeBuilder(usable=[True, False])
    assert builder._resolve_ref("a") == "a" and builder._resolve_ref("b") is None
    assert builder._make_ref("a") == TemplateRef(provider="e2b", value="a")
    builder._provider = SandboxProvider.BEDROCK
    result = builder._skipped("v", "why")
    assert result.template_ref.provider is SandboxProvider.BEDROCK
    assert (result.status, result.detail, result.stage, result.logs) == (S.SKIPPED, "why", None, "")


@pytest.mark.parametrize("missing", ["provider", "supports_build", "is_usable", "build"])
def test_abstract_operations(missing):
    assert BaseTemplateBuilder.__abstractmethods__ == {"provider", "supports_build", "is_usable", "build"}
    partial = type("Partial", (FakeBuilder,), {missing: BaseTemplateBuilder.__dict__[missing]})
    with pytest.raises(TypeError, match="abstract"):
        partial()
    builder = FakeBuilder()
    base = BaseTemplateBuilder.__dict__[missing]
    with pytest.raises(NotImplementedError) as raised:
        base.fget(builder) if isinstance(base, property) else base(builder, "x")
    assert raised.value.args == ()


def test_package_facade():
    assert code_template.__all__ == [
        "AwsAuth", "BaseTemplateBuilder", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider",
        "TemplateBuildResult", "TemplateBuildStatus", "TemplateRef", "TemplateSpec",
    ]
    for name in code_template.__all__:
        origin = template_builder if name == "BaseTemplateBuilder" else models
        assert getattr(code_template, name) is getattr(origin, name)
    assert (BaseTemplateBuilder.__module__, BaseTemplateBuilder.__qualname__) == (LOGGER, "BaseTemplateBuilder")
    assert BaseTemplateBuilder.ensure.__qualname__ == "BaseTemplateBuilder.ensure"
    assert BedrockTemplateBuilder.__module__ == "vorn_tools.code_interpreter.code_template.bedrock_template_builder"


@pytest.mark.parametrize(
    "module",
    ["vorn_tools.code_interpreter.code_template",
     "vorn_tools.code_interpreter.code_template.bedrock_template_builder"],
)
def test_importing_loads_no_provider_sdk(module):
    code = f"""
        import json, sys
        import {module}
        print(json.dumps(sorted(n for n in sys.modules
                                if n.split(".")[0] in ("e2b", "e2b_code_interpreter", "opensandbox", "boto3",
                                                       "botocore", "aioboto3", "aiobotocore"))))
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == []


BEDROCK_SPECS = [
    TemplateSpec(template_id=""),
    TemplateSpec(template_id="with-packages", packages=["numpy"], start_cmd="run", cpu_count=2),
    TemplateSpec(template_id="private", image="acct.dkr.ecr/x:1",
                 registry_auth={"type": "basic", "username": "u", "password": SECRET}),
    TemplateSpec(template_id="forced", image="python:3.12", force_rebuild=True),
]


@pytest.mark.parametrize("spec_", BEDROCK_SPECS, ids=lambda s: s.template_id or "empty")
def test_bedrock_builder_reports_unsupported(warnings_logged, spec_):
    builder = BedrockTemplateBuilder()
    assert builder.provider is SandboxProvider.BEDROCK and builder.supports_build is False
    assert builder.is_usable(spec_.template_id) is False
    expected = (S.UNSUPPORTED, None, _UNSUPPORTED_DETAIL, None, "")
    for result in (builder.build(spec_), builder.ensure(spec_)):
        assert (result.status, result.template_ref, result.detail, result.stage, result.logs) == expected
    assert _UNSUPPORTED_DETAIL == (
        "Bedrock AgentCore has no template mechanism; install packages per session via "
        "BedrockAgentCoreSandbox.execute_command('pip install ...')."
    )
    assert warnings_logged() == []


def test_bedrock_ensure_looks_up_once_and_builds_once():
    class Counting(BedrockTemplateBuilder):
        seen = []

        def is_usable(self, template_id):
            self.seen.append("is_usable")
            return super().is_usable(template_id)

        def build(self, spec):
            self.seen.append("build")
            return super().build(spec)

    assert Counting().ensure(BEDROCK_SPECS[1]).status is S.UNSUPPORTED
    assert Counting.seen == ["is_usable", "build"]


@pytest.fixture
def fresh_secrets(monkeypatch):
    """An empty secret registry in place of the process-wide one, so nothing registered here outlives the test."""
    from vorn_tools.code_interpreter import redaction

    monkeypatch.setattr(redaction, "_SECRETS", redaction._SecretRegistry())
    return redaction


@pytest.mark.parametrize("module_name, class_name", [("e2b_template_builder", "E2BTemplateBuilder"),
                                                     ("opensandbox_template_builder", "OpenSandboxTemplateBuilder")])
@pytest.mark.parametrize("key", [SecretStr("e2b_0123456789abcdef"), b"e2b_0123456789abcdef"], ids=["SecretStr", "bytes"])
def test_an_api_key_that_is_not_text_is_refused_and_masking_keeps_working(fresh_secrets, module_name, class_name, key):
    # A settings object's SecretStr handed over as it is: registering it would break every later redaction.
    builder_class = getattr(import_module(f"vorn_tools.code_interpreter.code_template.{module_name}"), class_name)
    with pytest.raises(TypeError, match=f"^secret values must be str, not {type(key).__name__}$"):
        builder_class(api_key=key)
    assert fresh_secrets._SECRETS.values == ()
    fresh_secrets.register_secret("still-masked-123")
    assert fresh_secrets.redact("a still-masked-123 b") == "a [SECRET] b"
