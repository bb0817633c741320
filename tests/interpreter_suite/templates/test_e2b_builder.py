"""The E2B template builder against the real e2b SDK, which talks to a loopback
emulator of the E2B template API."""

import json
import logging
import subprocess
import sys
import textwrap
import warnings

import pytest

from tests.e2b_emulator.emulator import API_KEY
from tests.e2b_emulator.fixtures import e2b_emulator, e2b_emulator_server  # noqa: F401
from vorn_tools.code_interpreter.code_sandbox.constants import DEFAULT_SANDBOX_IMAGE
from vorn_tools.code_interpreter.code_template import (
    AwsAuth,
    BasicAuth,
    GcpAuth,
    SandboxProvider,
    TemplateBuildStatus,
    TemplateRef,
    TemplateSpec,
)
from vorn_tools.code_interpreter.code_template import e2b_template_builder as module
from vorn_tools.code_interpreter.code_template.e2b_template_builder import E2BTemplateBuilder
from vorn_tools.code_interpreter.redaction import redact

S = TemplateBuildStatus
START = "sudo /root/.jupyter/start-up.sh"
READY_49999 = '[ -n "$(ss -Htuln sport = :49999)" ]'
NO_SOURCE = "E2B build requires 'image' (or deprecated 'dockerfile'/'base_template')"
PRIVATE_KEY = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC-e2b-test\n-----END PRIVATE KEY-----\n"
GCP_KEY = {"type": "service_account", "project_id": "p", "private_key": PRIVATE_KEY,
           "client_email": "builder@p.iam.gserviceaccount.com"}


@pytest.fixture
def builder(e2b_emulator):
    return E2BTemplateBuilder(api_key=API_KEY)


@pytest.fixture
def logged(caplog):
    """(level name, message) of the builder's own log records."""
    caplog.set_level(logging.INFO, logger=module.__name__)
    return lambda level="WARNING": [r.getMessage() for r in caplog.records
                                    if r.name == module.__name__ and r.levelname == level]


def spec(**fields):
    fields.setdefault("template_id", "tpl")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # dockerfile / base_template
        return TemplateSpec(**fields)


def test_identity():
    builder = E2BTemplateBuilder()
    assert builder.provider is SandboxProvider.E2B and builder.provider == "e2b"
    assert builder.supports_build is True
    assert (module._DEFAULT_CI_START_CMD, module._DEFAULT_CI_PORT) == (START, 49999)
    assert (E2BTemplateBuilder.__module__, E2BTemplateBuilder.__qualname__) == (module.__name__, "E2BTemplateBuilder")


@pytest.mark.parametrize(
    "kwargs, opts, registered",
    [
        ({}, {}, False),
        ({"api_key": ""}, {"api_key": ""}, False),
        ({"api_key": "e2b_abc", "domain": ""}, {"api_key": "e2b_abc", "domain": ""}, False),
        ({"api_key": "e2b_0badc0ffee5eed", "domain": "example.test"},
         {"api_key": "e2b_0badc0ffee5eed", "domain": "example.test"}, True),
    ],
)
def test_api_options_and_key_registration(kwargs, opts, registered):
    builder = E2BTemplateBuilder(**kwargs)
    assert builder._api_opts() == opts
    key = kwargs.get("api_key")
    if key:
        assert (redact(f"key={key}") == "key=[SECRET]") is registered


def test_without_a_key_the_sdk_uses_the_environment(e2b_emulator, monkeypatch):
    monkeypatch.setenv("E2B_API_KEY", API_KEY)
    e2b_emulator.add_alias("tpl")
    assert E2BTemplateBuilder().is_usable("tpl") is True
    assert [r.headers["x-api-key"] for r in e2b_emulator.requests] == [API_KEY, API_KEY]


@pytest.mark.parametrize(
    "alias, usable, paths, warning",
    [
        (None, False, ["GET /templates/aliases/tpl"], None),
        ({}, True, ["GET /templates/aliases/tpl", "GET /templates/tpl/tags"], None),
        ({"tags": ()}, False, ["GET /templates/aliases/tpl", "GET /templates/tpl/tags"], None),
        ({"status": 500}, False, ["GET /templates/aliases/tpl"],
         "E2B template exists check failed for 'tpl': 500: alias lookup answered 500"),
        ({"tags_status": 500}, False, ["GET /templates/aliases/tpl", "GET /templates/tpl/tags"],
         "E2B template tag check failed for 'tpl': 500: tag listing failed"),
        # 403 means "exists, but not yours": the tag lookup then decides.
        ({"status": 403, "tags_status": 403}, False, ["GET /templates/aliases/tpl", "GET /templates/tpl/tags"],
         "E2B template tag check failed for 'tpl': 403: tag listing failed"),
    ],
)
def test_is_usable(builder, e2b_emulator, logged, alias, usable, paths, warning):
    if alias is not None:
        e2b_emulator.add_alias("tpl", **alias)
    assert builder.is_usable("tpl") is usable
    assert e2b_emulator.paths() == paths
    assert logged() == ([warning] if warning else [])


def test_a_rejected_key_makes_the_alias_unusable(e2b_emulator, logged):
    e2b_emulator.add_alias("tpl")
    assert E2BTemplateBuilder(api_key="e2b_ffff0000").is_usable("tpl") is False
    assert e2b_emulator.paths() == ["GET /templates/aliases/tpl"]
    (warning,) = logged()
    assert warning.startswith("E2B template exists check failed for 'tpl': ")


@pytest.mark.parametrize(
    "fields, resources, definition",
    [
        ({"image": "python:3.12"}, (1, 1024),
         {"fromImage": "python:3.12", "steps": [], "startCmd": START, "readyCmd": READY_49999}),
        ({"image": "python:3.12", "packages": ["numpy", "pandas>=2.0", "my pkg", "it's", ""], "cpu_count": 4},
         (4, 1024),
         {"fromImage": "python:3.12", "startCmd": START, "readyCmd": READY_49999,
          "steps": [{"type": "RUN", "force": False,
                     "args": ["pip install -q numpy 'pandas>=2.0' 'my pkg' 'it'\"'\"'s' ''"]}]}),
        ({"image": "python:3.12", "packages": [], "start_cmd": "run-me", "ready_cmd": "test -f /ready",
          "memory_mb": 4096}, (1, 4096),
         {"fromImage": "python:3.12", "steps": [], "startCmd": "run-me", "readyCmd": "test -f /ready"}),
        ({"dockerfile": "FROM python:3.11\nRUN echo hi", "ready_cmd": "ignored"}, (1, 1024),
         {"fromImage": "python:3.11", "steps": [{"type": "RUN", "force": False, "args": ["echo hi"]}]}),
        ({"dockerfile": "FROM python:3.11", "start_cmd": "serve"}, (1, 1024),
         {"fromImage": "python:3.11", "steps": [], "startCmd": "serve", "readyCmd": READY_49999}),
        ({"image": "", "dockerfile": "FROM python:3.11", "registry_auth": BasicAuth(username="u", password="pw")},
         (1, 1024), {"fromImage": "python:3.11", "steps": []}),
        ({"image": "python:3.12", "dockerfile": "FROM python:3.11"}, (1, 1024),
         {"fromImage": "python:3.12", "steps": [], "startCmd": START, "readyCmd": READY_49999}),
        ({"base_template": "base-alias", "packages": ["numpy"]}, (1, 1024),
         {"fromTemplate": "base-alias",
          "steps": [{"type": "RUN", "force": False, "args": ["pip install -q numpy"]}]}),
    ],
)
def test_successful_build_sends_the_definition(builder, e2b_emulator, logged, fields, resources, definition):
    result = builder.build(spec(**fields))
    assert (result.status, result.template_ref, result.detail, result.stage, result.logs) == (
        S.SUCCESS, TemplateRef(provider="e2b", value="tpl"), "", None, "")
    assert e2b_emulator.build_requests == [{"name": "tpl", "cpuCount": resources[0], "memoryMB": resources[1]}]
    (sent,) = e2b_emulator.definitions
    sent.pop("force")
    # The SDK's Dockerfile reading adds USER/WORKDIR steps of its own; the builder adds RUN steps only.
    sent["steps"] = [step for step in sent["steps"] if step["type"] == "RUN"]
    assert sent == definition
    assert logged("INFO")[-1] == "E2B template built: tpl"
    assert logged() == []


def test_build_logs_name_each_step(builder, logged):
    builder.build(spec(image="python:3.12", packages=["numpy", "a b"]))
    assert logged("INFO") == [
        "Creating E2B template from image registry: python:3.12",
        "Baking packages into template: numpy 'a b'",
        f"Setting E2B start command: {START}",
        "E2B template built: tpl",
    ]


@pytest.mark.parametrize(
    "script, detail",
    [
        ({"outcome": "error", "error_message": "pip exited with 1", "build_logs": ["installing", "boom"]},
         "build failed: pip exited with 1"),
        ({"request_build_error": (409, "template is being built")}, "build failed: 409: template is being built"),
    ],
)
def test_build_failure(builder, e2b_emulator, logged, script, detail):
    for name, value in script.items():
        setattr(e2b_emulator, name, value)
    result = builder.build(spec(image="python:3.12"))
    assert (result.status, result.template_ref, result.detail, result.stage, result.logs) == (
        S.FAILED, None, detail, None, "")
    assert logged() == ["E2B template build failed for 'tpl': " + detail.removeprefix("build failed: ")]


_BUILD_STEPS = {
    "request": ("POST", r"/v3/templates", 0),
    "trigger": ("POST", r"/v2/templates/.+", 0),
    "status": ("GET", r"/templates/.+/status", 1),
}


@pytest.mark.parametrize(
    "step, status, payload, text",
    [(step, status, {"code": status, "message": f"{step} refused ({status})"}, f"{step} refused ({status})")
     for step in _BUILD_STEPS for status in (401, 403, 404, 429, 500)]
    + [("request", 200, b"{not json", None), ("status", 200, b"{not json", None),
       ("status", 200, {"templateID": "tpl-tpl"}, None), ("status", 502, b"<html>bad gateway</html>", None)],
)
def test_a_provider_error_at_any_build_step_is_a_failed_result(builder, e2b_emulator, logged, step, status, payload,
                                                               text):
    method, path, definitions = _BUILD_STEPS[step]
    e2b_emulator.answer_template(method, path, status, payload)
    result = builder.build(spec(image="python:3.12"))
    assert (result.status, result.template_ref, result.stage, result.logs) == (S.FAILED, None, None, "")
    assert result.detail.startswith("build failed: ") and result.detail != "build failed: "
    if text is not None:
        assert text in result.detail
    assert logged() == ["E2B template build failed for 'tpl': " + result.detail.removeprefix("build failed: ")]
    assert len(e2b_emulator.definitions) == definitions  # nothing goes on after the failing step


@pytest.mark.parametrize("lookup, method, path", [("exists", "GET", r"/templates/aliases/tpl"),
                                                  ("tag", "GET", r"/templates/[^/]+/tags")])
@pytest.mark.parametrize("status, payload", [(401, {"code": 401, "message": "key revoked"}),
                                             (429, {"code": 429, "message": "slow down"}),
                                             (200, b"{not json"), (500, b"<html>oops</html>")])
def test_a_provider_error_in_a_lookup_reads_as_unusable(builder, e2b_emulator, logged, lookup, method, path, status,
                                                        payload):
    e2b_emulator.add_alias("tpl")
    e2b_emulator.answer_template(method, path, status, payload)
    assert builder.is_usable("tpl") is False
    (warning,) = logged()
    assert warning.startswith(f"E2B template {lookup} check failed for 'tpl': ")


@pytest.mark.parametrize(
    "fields, error",
    [
        ({}, NO_SOURCE),
        ({"image": "", "dockerfile": "", "base_template": ""}, NO_SOURCE),
        ({"image": "private/img:1", "registry_auth": BasicAuth(username="", password="pw")},
         "Both username and password are required when providing registry credentials"),
        ({"image": "gcr.io/p/img:1", "registry_auth": GcpAuth(service_account_json="/no/such/key.json")},
         module._GCP_KEY_NOT_OBJECT),
        ({"image": "gcr.io/p/img:1", "registry_auth": GcpAuth(service_account_json='["' + PRIVATE_KEY + '"]')},
         module._GCP_KEY_NOT_OBJECT),
        ({"image": "gcr.io/p/img:1", "registry_auth": GcpAuth(service_account_json='{"private_key": "'
                                                                                     + PRIVATE_KEY)},
         module._GCP_KEY_NOT_OBJECT),
    ],
)
def test_definition_failure_sends_nothing(builder, e2b_emulator, logged, fields, error):
    result = builder.build(spec(**fields))
    assert (result.status, result.template_ref, result.detail, result.stage) == (
        S.FAILED, None, "template creation failed: " + error, None)
    assert e2b_emulator.requests == []
    assert logged() == ["E2B template creation failed for 'tpl': " + error]
    assert "PRIVATE KEY" not in result.detail


def test_unsupported_registry_auth(builder):
    with pytest.raises(ValueError, match="^Unsupported registry auth: object$"):
        builder._from_registry("img", object())


@pytest.mark.parametrize(
    "auth, registry",
    [
        (BasicAuth(username="robot", password="pw-basic-1"),
         {"type": "registry", "username": "robot", "password": "pw-basic-1"}),
        (AwsAuth(access_key_id="AKIAEXAMPLE", secret_access_key="aws-secret-1", region="eu-west-1"),
         {"type": "aws", "awsAccessKeyId": "AKIAEXAMPLE", "awsSecretAccessKey": "aws-secret-1",
          "awsRegion": "eu-west-1"}),
        (GcpAuth(service_account_json=json.dumps(GCP_KEY)),
         {"type": "gcp", "serviceAccountJson": json.dumps(GCP_KEY)}),
    ],
)
def test_registry_credentials_reach_the_service(builder, e2b_emulator, logged, auth, registry):
    result = builder.build(spec(image="registry.test/img:1", registry_auth=auth))
    assert result.status is S.SUCCESS
    (sent,) = e2b_emulator.definitions
    assert sent["fromImage"] == "registry.test/img:1"
    assert sent["fromImageRegistry"] == registry
    assert not any(secret in line for line in logged("INFO") for secret in ("pw-basic-1", "aws-secret-1", "PRIVATE"))


ECHO_KEY = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC-e2b-echoed\n-----END PRIVATE KEY-----\n"
ECHO_GCP = {"type": "service_account", "project_id": "p", "private_key": ECHO_KEY,
            "client_email": "echo@p.iam.gserviceaccount.com"}


@pytest.mark.parametrize(
    "auth, echoed",
    [
        (BasicAuth(username="robot", password="pw-echoed-basic-73"), ["pw-echoed-basic-73"]),
        (AwsAuth(access_key_id="AKIAEXAMPLE", secret_access_key="aws-echoed-secret-73", region="eu-west-1"),
         ["aws-echoed-secret-73"]),
        # The document as given (indented) and as sent, and the key inside it, raw and JSON-escaped.
        (GcpAuth(service_account_json=json.dumps(ECHO_GCP, indent=2)),
         [json.dumps(ECHO_GCP, indent=2), json.dumps(ECHO_GCP), ECHO_KEY, json.dumps(ECHO_KEY)[1:-1]]),
    ],
)
def test_registry_secrets_echoed_by_the_provider_are_masked(builder, e2b_emulator, logged, auth, echoed):
    e2b_emulator.outcome = "error"
    e2b_emulator.error_message = "registry login refused: " + " | ".join(echoed)
    result = builder.build(spec(image="registry.test/img:1", registry_auth=auth))
    assert result.status is S.FAILED
    assert result.detail == "build failed: registry login refused: " + " | ".join(["[SECRET]"] * len(echoed))
    assert logged() == ["E2B template build failed for 'tpl': " + result.detail.removeprefix("build failed: ")]


def test_gcp_key_file_path_is_read(builder, e2b_emulator, tmp_path):
    path = tmp_path / "key.json"
    path.write_text(json.dumps(GCP_KEY))
    assert builder.build(spec(image="gcr.io/p/i", registry_auth=GcpAuth(service_account_json=str(path)))).status \
        is S.SUCCESS
    assert json.loads(e2b_emulator.definitions[0]["fromImageRegistry"]["serviceAccountJson"]) == GCP_KEY


def test_the_api_key_is_masked_in_warnings_and_details(builder, e2b_emulator, logged):
    e2b_emulator.request_build_error = (500, f"key {API_KEY} is over quota")
    e2b_emulator.add_alias("tpl", status=500)
    assert builder.is_usable("tpl") is False
    result = builder.build(spec(image="python:3.12"))
    assert result.detail == "build failed: 500: key [SECRET] is over quota"
    assert logged() == ["E2B template exists check failed for 'tpl': 500: alias lookup answered 500",
                        "E2B template build failed for 'tpl': 500: key [SECRET] is over quota"]


def test_build_opens_a_span(builder, e2b_emulator, spans):
    builder.build(spec(template_id="traced-tpl", image="python:3.12"))
    builder.build(spec(template_id="broken"))
    first, second = spans("qx_sandbox.template.build")
    assert dict(first.attributes) == {"qx_sandbox.backend": "e2b", "qx_sandbox.template_id": "traced-tpl"}
    assert second.attributes["qx_sandbox.template_id"] == "broken"
    # A FAILED result is returned, not raised: neither span records an error.
    assert [span.status.status_code.name for span in (first, second)] == ["UNSET", "UNSET"]


@pytest.fixture
def spans(monkeypatch):
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    from vorn_tools.code_interpreter import observability

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(observability, "_TRACING_AVAILABLE", True)
    monkeypatch.setattr(observability, "_tracer", provider.get_tracer("e2b-template-tests"))
    return lambda name: [s for s in exporter.get_finished_spans() if s.name == name]


@pytest.mark.parametrize(
    "alias, script, returned, built, warnings_",
    [
        ({}, {}, "qxsandbox-base", False, []),
        (None, {}, "qxsandbox-base", True, []),
        ({"tags": ()}, {}, "qxsandbox-base", True, []),
        ({"tags": ()}, {"outcome": "error", "tag_alias_on_error": True}, "qxsandbox-base", True,
         ["E2B template build failed for 'qxsandbox-base': Build step failed"]),
        (None, {"outcome": "error"}, None, True,
         ["E2B template build failed for 'qxsandbox-base': Build step failed",
          "Could not ensure default E2B template 'qxsandbox-base' (failed: build failed: Build step failed); "
          "falling back to E2B's default template"]),
    ],
)
def test_ensure_default(builder, e2b_emulator, logged, alias, script, returned, built, warnings_):
    if alias is not None:
        e2b_emulator.add_alias("qxsandbox-base", **alias)
    for name, value in script.items():
        setattr(e2b_emulator, name, value)
    assert builder.ensure_default() == returned
    assert bool(e2b_emulator.definitions) is built
    if built:
        assert e2b_emulator.build_requests == [{"name": "qxsandbox-base", "cpuCount": 1, "memoryMB": 1024}]
        assert e2b_emulator.definitions[0]["fromImage"] == DEFAULT_SANDBOX_IMAGE
        assert e2b_emulator.definitions[0]["startCmd"] == START
    assert logged() == warnings_


def test_ensure_default_warns_when_ensure_fails_with_a_stage(builder, monkeypatch, logged):
    def broken_is_usable(template_id):
        raise RuntimeError("lookup crashed")

    monkeypatch.setattr(builder, "is_usable", broken_is_usable)
    assert builder.ensure_default() is None
    assert logged() == ["Could not ensure default E2B template 'qxsandbox-base' (failed: lookup crashed); "
                        "falling back to E2B's default template"]


@pytest.mark.parametrize(
    "alias, force, status, detail, built",
    [
        ({}, False, S.SKIPPED, "already usable", False),
        ({}, True, S.SUCCESS, "", True),
        ({"tags": ()}, False, S.SUCCESS, "", True),
        ({"status": 500}, False, S.SUCCESS, "", True),
    ],
)
def test_ensure_end_to_end(builder, e2b_emulator, alias, force, status, detail, built):
    e2b_emulator.add_alias("tpl", **alias)
    result = builder.ensure(spec(image="python:3.12", packages=["numpy"], force_rebuild=force))
    assert (result.status, result.template_ref, result.detail) == (status, TemplateRef(provider="e2b", value="tpl"),
                                                                   detail)
    assert len(e2b_emulator.definitions) == int(built)
    assert builder.is_usable("tpl") is True


def test_ensure_of_an_unbuildable_spec_fails_without_a_stage(builder, e2b_emulator):
    result = builder.ensure(spec())
    assert (result.status, result.detail, result.stage) == (S.FAILED, "template creation failed: " + NO_SOURCE, None)
    assert e2b_emulator.paths() == ["GET /templates/aliases/tpl", "GET /templates/aliases/tpl"]


def test_import_without_the_sdk_carries_the_install_hint():
    code = textwrap.dedent(
        """
        import sys
        sys.modules["e2b"] = None
        import vorn_tools.code_interpreter.code_template as package
        assert package.TemplateSpec
        try:
            import vorn_tools.code_interpreter.code_template.e2b_template_builder
        except ImportError as error:
            assert type(error) is ImportError, type(error)
            assert isinstance(error.__cause__, ImportError)
            print(error)
        assert "vorn_tools.code_interpreter.code_template.e2b_template_builder" not in sys.modules
        """
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == (
        "The 'e2b' package is required for E2BTemplateBuilder. Install it with: pip install 'vorn-tools[e2b]'")
