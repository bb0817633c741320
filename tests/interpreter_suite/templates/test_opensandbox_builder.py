"""The OpenSandbox template builder against the loopback emulator, through the real OpenSandbox SDK."""

import base64
import json
import logging
import os
import re
import subprocess
import sys
import threading
import uuid
from types import SimpleNamespace

import pytest

from tests.opensandbox_emulator.fixtures import opensandbox_emulator, opensandbox_emulator_server  # noqa: F401
from vorn_tools.code_interpreter.code_sandbox.constants import OpenSandboxConfig
from vorn_tools.code_interpreter.code_template import (
    AwsAuth,
    BasicAuth,
    GcpAuth,
    SandboxProvider,
    TemplateBuildStatus,
    TemplateRef,
    TemplateSpec,
)
from vorn_tools.code_interpreter.code_template import opensandbox_template_builder as module
from vorn_tools.code_interpreter.code_template.opensandbox_template_builder import OpenSandboxTemplateBuilder

S = TemplateBuildStatus
LOGGER = module.__name__
ECHO_PIP = '#!/bin/sh\nfor word in "$@"; do echo "arg=$word"; done\n'
FAILING_PIP = "#!/bin/sh\necho collecting\necho boom >&2\nexit 1\n"
BASIC_PASSWORD = "registry-pass-5a1f0c77"
ECR_PASSWORD = "ecr:pass:with-colons-93be"
GCP_JSON = json.dumps({"type": "service_account", "private_key": "-----BEGIN KEY-----gcp-91d2"})


@pytest.fixture
def emulator(opensandbox_emulator):
    opensandbox_emulator.executables["pip"] = ECHO_PIP
    return opensandbox_emulator


@pytest.fixture
def make_builder(emulator):
    def make(**overrides):
        settings = dict(api_key=emulator.api_key, domain=emulator.domain, snapshot_poll_interval=0.001)
        settings.update(overrides)
        return OpenSandboxTemplateBuilder(**settings)

    return make


@pytest.fixture
def records(caplog):
    """Records of the builder's own logger."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda level=logging.DEBUG: [r for r in caplog.records if r.name == LOGGER and r.levelno >= level]


@pytest.fixture
def sdk_calls(monkeypatch):
    """Records every SandboxSync.create call (positional image, keyword names in order), every
    sandbox kill/close and the managers made and closed, while the real SDK does the work."""
    real_sandbox, real_manager = module.SandboxSync, module.SandboxManagerSync
    calls = SimpleNamespace(create=[], disposal=[], managers=0, closed=0, fail_close=False)

    class Sandbox:
        @staticmethod
        def create(image, **kwargs):
            calls.create.append((image, kwargs))
            return SandboxHandle(real_sandbox.create(image, **kwargs))

    class SandboxHandle:
        def __init__(self, inner):
            self._inner = inner
            self.commands = inner.commands

        def create_snapshot(self, **kwargs):
            return self._inner.create_snapshot(**kwargs)

        def kill(self):
            calls.disposal.append("kill")
            self._inner.kill()

        def close(self):
            calls.disposal.append("close")
            self._inner.close()
            if calls.fail_close:
                raise RuntimeError("close broke")

    class Manager:
        @staticmethod
        def create(**kwargs):
            calls.managers += 1
            made = real_manager.create(**kwargs)
            real_close = made.close

            def close():
                calls.closed += 1
                real_close()

            made.close = close
            return made

    monkeypatch.setattr(module, "SandboxSync", Sandbox)
    monkeypatch.setattr(module, "SandboxManagerSync", Manager)
    return calls


@pytest.fixture
def spans(monkeypatch):
    """Finished spans of a private tracer provider serving the tracing module."""
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    from vorn_tools.code_interpreter import observability

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(observability, "_TRACING_AVAILABLE", True)
    monkeypatch.setattr(observability, "_tracer", provider.get_tracer("opensandbox-template-tests"))
    yield lambda name: [s for s in exporter.get_finished_spans() if s.name == name]
    provider.shutdown()


def spec(**fields):
    fields.setdefault("template_id", "tpl")
    fields.setdefault("image", "python:3.12")
    return TemplateSpec(**fields)


# ------------------------------------------------------------ construction and contract


def test_defaults_and_contract():
    builder = OpenSandboxTemplateBuilder()
    assert vars(builder) == {
        "_api_key": None,
        "_domain": OpenSandboxConfig.DEFAULT_DOMAIN,
        "_protocol": "http",
        "_use_server_proxy": True,
        "_ready_timeout": 60,
        "_snapshot_ready_timeout": 180,
        "_snapshot_poll_interval": 2.0,
        "_pool_ref": None,
    }
    assert builder.provider is SandboxProvider.OPENSANDBOX
    assert builder.supports_build is True
    with pytest.raises(TypeError):
        OpenSandboxTemplateBuilder("key-0123456789")
    assert (OpenSandboxTemplateBuilder.__module__, OpenSandboxTemplateBuilder.__qualname__) == (
        LOGGER,
        "OpenSandboxTemplateBuilder",
    )


_WITHOUT_SDK = """
import importlib, json, sys
import vorn_tools.code_interpreter.code_template.opensandbox_template_builder as module
boto3_loaded = "boto3" in sys.modules  # the AWS SDK waits until AWS credentials are translated
for name in [n for n in sys.modules if n == "opensandbox" or n.startswith("opensandbox.")]:
    del sys.modules[name]
sys.modules["opensandbox"] = None
try:
    importlib.reload(module)
except ImportError as exc:
    print(json.dumps({"message": str(exc), "cause": type(exc.__cause__).__name__, "boto3": boto3_loaded}))
"""


def test_missing_sdk_fails_to_load_with_install_hint():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-c", _WITHOUT_SDK], capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == {
        "message": "opensandbox is required for OpenSandboxTemplateBuilder. "
        "Install it with: pip install 'vorn-tools[opensandbox]'",
        "cause": "ModuleNotFoundError",
        "boto3": False,
    }


@pytest.mark.parametrize(
    "states, fail_listing, usable",
    [
        (["Failed", "Ready"], False, True),
        (["Failed", "Creating"], False, False),
        ([], False, False),
        (["Ready"], True, False),
    ],
)
def test_is_usable(emulator, make_builder, states, fail_listing, usable):
    for n, state in enumerate(states):
        emulator.add(f"s{n}", "tpl", state=state, created_at=n)
    emulator.add("other", "other-name")
    if fail_listing:
        emulator.fail_pages = {1}
    builder = make_builder()
    assert builder.is_usable("tpl") is usable
    assert builder._resolve_ref("tpl") == ("tpl" if usable else None)


def test_lookup_that_cannot_make_a_manager_warns_and_finds_nothing(make_builder, records, monkeypatch):
    builder = make_builder()
    monkeypatch.setattr(builder, "_manager", lambda: (_ for _ in ()).throw(OSError("no route")))
    assert builder.is_usable("tpl") is False
    assert [r.getMessage() for r in records(logging.WARNING)] == ["OpenSandbox snapshot lookup failed for 'tpl': no route"]


# ------------------------------------------------------------ successful builds


def test_successful_build_makes_exact_requests(emulator, make_builder, records, sdk_calls, spans):
    emulator.add("old-ready", "tpl", state="Ready", created_at=1)
    emulator.add("old-failed", "tpl", state="Failed", created_at=2)
    emulator.add("old-creating", "tpl", state="Creating", created_at=3)
    emulator.add("keep-other-name", "other", created_at=4)
    emulator.snapshot_states = ["Creating", "Creating", "Ready"]

    result = make_builder().build(spec(packages=["numpy", "pandas>=2", "it's"]))

    new_id = next(i for i in emulator.snapshot_ids() if i.startswith("snap-new-"))
    assert (result.status, result.template_ref, result.detail, result.stage) == (
        S.SUCCESS,
        TemplateRef(provider=SandboxProvider.OPENSANDBOX, value="tpl"),
        "",
        None,
    )
    assert result.logs == "arg=install\narg=-q\narg=numpy\narg=pandas>=2\narg=it's"
    assert emulator.snapshot_ids() == ["keep-other-name", new_id]
    (sandbox,) = emulator.sandboxes.values()
    assert sandbox.commands == ["pip install -q numpy 'pandas>=2' 'it'\"'\"'s'"]
    assert sandbox.killed
    assert sandbox.request["image"] == {"uri": "python:3.12"}
    assert sandbox.request["entrypoint"] == ["bash", "/opt/opensandbox/code-interpreter.sh"]
    assert "extensions" not in sandbox.request
    assert emulator.lifecycle_calls() == [
        ("POST", "/v1/sandboxes"),
        ("GET", f"/v1/sandboxes/{sandbox.id}/endpoints/44772"),
        ("GET", f"/v1/sandboxes/{sandbox.id}/endpoints/18080"),
        ("POST", f"/v1/sandboxes/{sandbox.id}/snapshots"),
        ("GET", f"/v1/snapshots/{new_id}"),
        ("GET", f"/v1/snapshots/{new_id}"),
        ("GET", f"/v1/snapshots/{new_id}"),
        ("DELETE", f"/v1/sandboxes/{sandbox.id}"),
        ("DELETE", "/v1/snapshots/old-creating"),
        ("DELETE", "/v1/snapshots/old-failed"),
        ("DELETE", "/v1/snapshots/old-ready"),
    ]
    ((image, kwargs),) = sdk_calls.create
    assert image == "python:3.12"
    assert list(kwargs) == ["connection_config", "ready_timeout", "skip_health_check", "entrypoint"]
    assert kwargs["skip_health_check"] is True and kwargs["ready_timeout"].total_seconds() == 60
    assert kwargs["connection_config"].request_timeout.total_seconds() == 60
    assert sdk_calls.disposal == ["kill", "close"]
    # one manager for the wait, two for the cleanup, each released
    assert (sdk_calls.managers, sdk_calls.closed) == (3, 3)
    assert [r.getMessage() for r in records()] == [
        "Installing packages into OpenSandbox build sandbox: numpy 'pandas>=2' 'it'\"'\"'s'",
        "Deleted old OpenSandbox snapshot old-creating (name=tpl)",
        "Deleted old OpenSandbox snapshot old-failed (name=tpl)",
        "Deleted old OpenSandbox snapshot old-ready (name=tpl)",
        f"OpenSandbox snapshot built: name=tpl id={new_id}",
    ]
    (span,) = spans("qx_sandbox.template.build")
    assert dict(span.attributes) == {"qx_sandbox.backend": "opensandbox", "qx_sandbox.template_id": "tpl"}


@pytest.mark.parametrize(
    "fields, builder_settings, image, entrypoint, extensions, info",
    [
        ({"image": "img:1", "dockerfile": "FROM x"}, {}, "img:1", ["bash", "/opt/opensandbox/code-interpreter.sh"],
         None, "OpenSandboxTemplateBuilder ignores spec.dockerfile; using image + packages"),
        ({"image": None, "base_template": "base:2"}, {}, "base:2", ["bash", "/opt/opensandbox/code-interpreter.sh"],
         None, None),
        ({"image": "", "base_template": "base:2"}, {}, "base:2", ["bash", "/opt/opensandbox/code-interpreter.sh"],
         None, None),
        ({"image": None}, {"pool_ref": "gpu-pool"}, OpenSandboxConfig.DEFAULT_IMAGE,
         ["bash", "/opt/opensandbox/code-interpreter.sh"], {"poolRef": "gpu-pool"}, None),
        ({"start_cmd": "bash /opt/start.sh --port 8000"}, {"pool_ref": ""}, "python:3.12",
         ["bash", "/opt/start.sh", "--port", "8000"], None, None),
        ({"start_cmd": "sh -c 'echo a  b' # x"}, {}, "python:3.12", ["sh", "-c", "echo a  b", "#", "x"], None, None),
        ({"start_cmd": "   "}, {}, "python:3.12", [], None, None),
    ],
)
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_build_sandbox_arguments(emulator, make_builder, records, sdk_calls, fields, builder_settings, image,
                                 entrypoint, extensions, info):
    result = make_builder(**builder_settings).build(spec(**fields))
    assert (result.status, result.logs) == (S.SUCCESS, "")
    ((passed_image, kwargs),) = sdk_calls.create
    assert passed_image == image
    assert kwargs["entrypoint"] == entrypoint
    assert kwargs.get("extensions", None) == extensions
    assert ("extensions" in kwargs) == (extensions is not None)
    (sandbox,) = emulator.sandboxes.values()
    assert sandbox.commands == []  # no packages, no command
    assert sandbox.request["image"] == {"uri": image}
    if extensions:
        assert sandbox.request["extensions"] == extensions
    infos = [r.getMessage() for r in records() if r.levelno == logging.INFO]
    assert (info in infos) if info else all("dockerfile" not in m for m in infos)


# ------------------------------------------------------------ command results


def message(text):
    return SimpleNamespace(text=text)


def execution(stdout=(), stderr=(), **fields):
    logs = SimpleNamespace(stdout=[message(t) for t in stdout], stderr=[message(t) for t in stderr])
    return SimpleNamespace(logs=logs, **fields)


@pytest.mark.parametrize(
    "result, expected",
    [
        (execution(["a\n", "b"], ["w\n\n"], error=None, exit_code=0), "a\nb\nw"),
        (execution(["x\r\n"]), "x\r"),
        (SimpleNamespace(), ""),
        (SimpleNamespace(logs=SimpleNamespace(stdout=None)), ""),
        (execution(["out"], error=None, exit_code=0, success=None), "out"),
        (execution([], ["boom\n"], exit_code=1), RuntimeError("pip install failed: boom")),
        (execution(["only out"], exit_code=0, success=False), RuntimeError("pip install failed: only out")),
        (execution([], [], exit_code=0, success=False), RuntimeError("pip install failed: ")),
        (execution(["o"], error="E-text", exit_code=None), RuntimeError("pip install failed: E-text")),
        (execution(["o"], error=0, exit_code=0), "o"),
        (execution(["o"], exit_code=0, success=0), "o"),
    ],
)
def test_install_result_judgement(result, expected):
    sandbox = SimpleNamespace(commands=SimpleNamespace(run=lambda command: result))
    builder = OpenSandboxTemplateBuilder()
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as caught:
            builder._install_packages(sandbox, ["pkg"])
        assert str(caught.value) == str(expected)
    else:
        assert builder._install_packages(sandbox, ["pkg"]) == expected


def test_real_command_output_through_the_sdk(emulator, make_builder):
    emulator.executables["pip"] = "#!/bin/sh\nprintf 'a\\nb\\n'\nprintf 'w\\n' >&2\n"
    result = make_builder().build(spec(packages=["x"]))
    assert (result.status, result.logs) == (S.SUCCESS, "a\nb\nw")


# ------------------------------------------------------------ failures


def _fail_create(em):
    em.fail("POST", r"/v1/sandboxes", status=500, message="no capacity")


def _fail_snapshot(em):
    em.fail("POST", r"/v1/sandboxes/[^/]+/snapshots", status=500, message="snapshots disabled")


def _fail_read(em):
    em.fail("GET", r"/v1/snapshots/snap-new-.*", status=500, message="status store down")


def _failed_state(message):
    def setup(em):
        em.snapshot_states = ["Creating", "Failed"]
        em.snapshot_failure_message = message

    return setup


def _pip_fails(em):
    em.executables["pip"] = FAILING_PIP


@pytest.mark.parametrize(
    "setup, settings, detail, logs, sandbox_made, reads",
    [
        (_fail_create, {}, "snapshot build failed: Create sandbox failed: .*no capacity", "", False, 0),
        (_pip_fails, {}, "snapshot build failed: pip install failed: boom", "", True, 0),
        (_fail_snapshot, {}, "snapshot build failed: .*snapshots disabled", "arg=install\narg=-q\narg=p", True, 0),
        (_fail_read, {}, "snapshot build failed: could not read the status of snapshot snap-new-\\d+: .*status store down",
         "arg=install\narg=-q\narg=p", True, 1),
        (_failed_state(""), {}, "snapshot build failed: snapshot snap-new-\\d+ reached 'Failed' state: "
         "the server gave no reason", "arg=install\narg=-q\narg=p", True, 2),
        (_failed_state("disk full"), {}, "snapshot build failed: snapshot snap-new-\\d+ reached 'Failed' state: "
         "disk full", "arg=install\narg=-q\narg=p", True, 2),
        (lambda em: None, {"snapshot_ready_timeout": 0}, "snapshot build failed: snapshot snap-new-\\d+ did not "
         "reach 'Ready' state within 0s; increase snapshot_ready_timeout to wait longer", "arg=install\narg=-q\narg=p",
         True, 0),
    ],
)
def test_build_failures(emulator, make_builder, records, sdk_calls, setup, settings, detail, logs, sandbox_made, reads):
    emulator.add("older", "tpl", state="Ready")
    setup(emulator)
    result = make_builder(**settings).build(spec(packages=["p"]))
    assert result.status is S.FAILED
    assert result.template_ref is None and result.stage is None
    assert re.fullmatch(detail, result.detail), result.detail
    assert result.logs == logs
    assert "older" in emulator.snapshot_ids()  # older snapshots are left alone
    assert sdk_calls.disposal == (["kill", "close"] if sandbox_made else [])
    assert all(s.killed for s in emulator.sandboxes.values())
    assert len([c for c in emulator.lifecycle_calls() if c[0] == "GET" and c[1].startswith("/v1/snapshots/")]) == reads
    (warning,) = records(logging.WARNING)
    assert warning.getMessage() == "OpenSandbox snapshot build failed for 'tpl': " + result.detail.removeprefix(
        "snapshot build failed: "
    )
    assert sdk_calls.managers == sdk_calls.closed


class FakeClock:
    """Monotonic time that only moves when the builder sleeps."""

    def __init__(self):
        self.now = 100.0
        self.sleeps = []

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds


@pytest.mark.parametrize("states", [["ready"], ["Creating"], [None]])
def test_not_ready_polls_until_the_deadline(emulator, make_builder, monkeypatch, states):
    clock = FakeClock()
    monkeypatch.setattr(module, "time", clock)
    emulator.snapshot_states = states
    builder = make_builder(snapshot_ready_timeout=5, snapshot_poll_interval=2.0)
    if states == [None]:  # snapshot information without a status
        real = builder._manager

        def manager():
            made = real()
            made.get_snapshot = lambda snapshot_id: SimpleNamespace(id=snapshot_id, status=None)
            return made

        monkeypatch.setattr(builder, "_manager", manager)
    result = builder.build(spec())
    assert result.status is S.FAILED
    assert result.detail.endswith("did not reach 'Ready' state within 5s; increase snapshot_ready_timeout to wait longer")
    assert clock.sleeps == [2.0, 2.0, 2.0]  # reads at 0, 2 and 4 seconds; none after the deadline


def test_interrupt_passes_through_after_disposal(emulator, make_builder, sdk_calls, monkeypatch):
    builder = make_builder()

    def interrupted(sandbox, packages):
        raise KeyboardInterrupt

    monkeypatch.setattr(builder, "_install_packages", interrupted)
    with pytest.raises(KeyboardInterrupt):
        builder.build(spec(packages=["p"]))
    assert sdk_calls.disposal == ["kill", "close"]
    assert all(s.killed for s in emulator.sandboxes.values())


# ------------------------------------------------------------ disposal and clean-up


def test_failed_kill_close_and_deletion_only_warn(emulator, make_builder, records, sdk_calls):
    for n, state in enumerate(["Ready", "Failed", "Creating"]):
        emulator.add(f"old-{n}", "tpl", state=state, created_at=n)
    emulator.fail("DELETE", r"/v1/sandboxes/.+", message="kill refused")
    emulator.fail("DELETE", r"/v1/snapshots/old-1", message="in use")
    sdk_calls.fail_close = True
    result = make_builder().build(spec())
    assert result.status is S.SUCCESS
    assert sorted(i for i in emulator.snapshot_ids() if i.startswith("old-")) == ["old-1"]
    assert sdk_calls.disposal == ["kill", "close"]
    warnings = [r.getMessage() for r in records(logging.WARNING)]
    assert [w.split(":")[0] for w in warnings] == [
        "Error killing build sandbox",
        "Error closing build sandbox",
        "Failed to delete old snapshot old-1",
    ]
    assert "kill refused" in warnings[0] and warnings[1].endswith("close broke") and "in use" in warnings[2]


@pytest.mark.parametrize(
    "keep_id, left",
    [
        # Snapshots newer than the kept one belong to builds that ran alongside; they clean up themselves.
        ("keep", ["newer-ready", "newer-creating", "keep", "other-name"]),
        # The kept snapshot is no longer listed (a newer build replaced it): its age is unknown, nothing goes.
        ("gone", ["newer-ready", "newer-creating", "keep", "older-ready", "older-failed", "other-name"]),
    ],
)
def test_cleanup_deletes_only_snapshots_older_than_the_new_one(emulator, make_builder, keep_id, left):
    emulator.add("newer-ready", "tpl", state="Ready", created_at=5)
    emulator.add("newer-creating", "tpl", state="Creating", created_at=4)
    emulator.add("keep", "tpl", state="Ready", created_at=3)
    emulator.add("older-ready", "tpl", state="Ready", created_at=2)
    emulator.add("older-failed", "tpl", state="Failed", created_at=1)
    emulator.add("other-name", "other", state="Ready", created_at=0)
    make_builder()._replace_older_snapshots("tpl", keep_id=keep_id)
    assert emulator.snapshot_ids() == left


def test_concurrent_builds_of_one_name_leave_the_newest_snapshot(emulator, make_builder):
    builder = make_builder()
    cleanup = builder._replace_older_snapshots
    both_ready = threading.Barrier(2, timeout=60)  # the timeout only bounds a broken run
    made = []

    def replace_once_both_are_ready(name, *, keep_id):
        made.append(keep_id)
        both_ready.wait()
        cleanup(name, keep_id=keep_id)

    builder._replace_older_snapshots = replace_once_both_are_ready
    results = [None, None]

    def build(slot):
        results[slot] = builder.build(spec())

    threads = [threading.Thread(target=build, args=(slot,)) for slot in (0, 1)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert [r.status for r in results] == [S.SUCCESS, S.SUCCESS]
    # The snapshot made last survives, Ready; the other build's was replaced by it.
    newest = max(made, key=lambda snapshot_id: int(snapshot_id.rsplit("-", 1)[1]))
    assert [(s.id, s.state) for s in emulator.snapshots] == [(newest, "Ready")]
    assert make_builder().is_usable("tpl") is True


def test_cleanup_failures_end_quietly(emulator, make_builder, records, monkeypatch):
    emulator.add("old", "tpl")
    emulator.fail_pages = {1}
    assert make_builder().build(spec()).status is S.SUCCESS
    assert "old" in emulator.snapshot_ids()

    builder = make_builder()
    monkeypatch.setattr(builder, "_manager", lambda: (_ for _ in ()).throw(ConnectionError("refused")))
    assert builder._replace_older_snapshots("tpl", keep_id="x") is None
    assert records(logging.WARNING)[-1].getMessage() == "OpenSandbox snapshot cleanup failed for 'tpl': refused"


# ------------------------------------------------------------ registry credentials


class FakeEcr:
    def __init__(self, token):
        self.token = token
        self.clients = []
        self.token_requests = 0

    def client(self, service, **kwargs):
        self.clients.append((service, kwargs))
        return self

    def get_authorization_token(self):
        self.token_requests += 1
        if isinstance(self.token, Exception):
            raise self.token
        return {"authorizationData": [{"authorizationToken": self.token}]} if self.token is not None else {}


def b64(text):
    return base64.b64encode(text.encode()).decode()


@pytest.fixture
def ecr(monkeypatch):
    import boto3

    def install(token):
        fake = FakeEcr(token)
        monkeypatch.setattr(boto3, "client", fake.client)
        return fake

    return install


@pytest.mark.parametrize(
    "auth, token, expected",
    [
        (BasicAuth(username="bob", password=BASIC_PASSWORD), None, ("bob", BASIC_PASSWORD)),
        (GcpAuth(service_account_json=GCP_JSON), None, ("_json_key", GCP_JSON)),
        (AwsAuth(access_key_id="AKIA1", secret_access_key="aws-secret-77aa01", region="eu-west-1"),
         b64("AWS:" + ECR_PASSWORD), ("AWS", ECR_PASSWORD)),
        (AwsAuth(access_key_id="AKIA1", secret_access_key="aws-secret-77aa01", region="eu-west-1"),
         b64("no-colon-here"), "snapshot build failed: ECR authorization token does not decode to 'user:password'"),
        (AwsAuth(access_key_id="AKIA1", secret_access_key="aws-secret-77aa01", region="eu-west-1"),
         "%%%not-base64", "snapshot build failed: "),
        (AwsAuth(access_key_id="AKIA1", secret_access_key="aws-secret-77aa01", region="eu-west-1"),
         None, "snapshot build failed: 'authorizationData'"),
        (AwsAuth(access_key_id="AKIA1", secret_access_key="aws-secret-77aa01", region="eu-west-1"),
         PermissionError("AccessDenied"), "snapshot build failed: AccessDenied"),
    ],
)
def test_registry_credentials(emulator, make_builder, ecr, records, auth, token, expected):
    fake = ecr(token)
    result = make_builder().build(spec(registry_auth=auth))
    if isinstance(auth, AwsAuth):
        assert fake.clients == [
            ("ecr", {"aws_access_key_id": "AKIA1", "aws_secret_access_key": "aws-secret-77aa01",
                     "region_name": "eu-west-1"})
        ]
        assert fake.token_requests == 1
    if isinstance(expected, tuple):
        assert result.status is S.SUCCESS
        (sandbox,) = emulator.sandboxes.values()
        assert sandbox.request["image"] == {
            "uri": "python:3.12",
            "auth": {"username": expected[0], "password": expected[1]},
        }
    else:
        assert result.status is S.FAILED and result.detail.startswith(expected)
        assert emulator.sandboxes == {}  # nothing was started
    for record in records():
        assert "aws-secret-77aa01" not in record.getMessage()


def test_gcp_credentials_from_a_file(emulator, make_builder, tmp_path):
    path = tmp_path / "sa.json"
    path.write_text(GCP_JSON)
    assert make_builder().build(spec(registry_auth=GcpAuth(service_account_json=str(path)))).status is S.SUCCESS
    (sandbox,) = emulator.sandboxes.values()
    assert sandbox.request["image"]["auth"] == {"username": "_json_key", "password": GCP_JSON}


def test_missing_aws_sdk_and_unsupported_credentials_fail_the_build(emulator, make_builder, monkeypatch):
    monkeypatch.setitem(sys.modules, "boto3", None)
    aws = AwsAuth(access_key_id="AKIA1", secret_access_key="aws-secret-77aa01", region="eu-west-1")
    result = make_builder().build(spec(registry_auth=aws))
    assert result.status is S.FAILED and "boto3" in result.detail

    odd = TemplateSpec.model_construct(template_id="tpl", image="i:1", registry_auth=SimpleNamespace(), packages=None,
                                       start_cmd=None, dockerfile=None, base_template=None)
    result = make_builder().build(odd)
    assert (result.status, result.detail) == (S.FAILED, "snapshot build failed: Unsupported registry auth: SimpleNamespace")
    assert emulator.sandboxes == {}


# ------------------------------------------------------------ secrets


@pytest.mark.parametrize("kind", ["api_key", "basic", "gcp", "aws"])
def test_secrets_echoed_by_the_server_are_masked(emulator, make_builder, ecr, records, monkeypatch, kind):
    # fresh values, so that no earlier test has registered them already
    secret = f"{kind}-secret-{uuid.uuid4().hex}"
    auth, settings = None, {}
    if kind == "api_key":
        monkeypatch.setattr(emulator, "api_key", secret)
        settings = {"api_key": secret}
    elif kind == "basic":
        auth = BasicAuth(username="bob", password=secret)
    elif kind == "gcp":
        auth = GcpAuth(service_account_json=json.dumps({"type": "service_account", "private_key": secret}))
    else:
        ecr(b64("AWS:" + secret))
        auth = AwsAuth(access_key_id="AKIA1", secret_access_key="aws-secret-77aa01", region="eu-west-1")
    emulator.fail("POST", r"/v1/sandboxes", status=400, message=f"cannot pull with {secret}")
    result = make_builder(**settings).build(spec(registry_auth=auth))
    assert result.status is S.FAILED
    assert "[SECRET]" in result.detail and secret not in result.detail
    assert records(logging.WARNING) and all(secret not in r.getMessage() for r in records())


# ------------------------------------------------------------ ensure


def test_ensure_end_to_end(emulator, make_builder):
    builder = make_builder()
    built = builder.ensure(spec(packages=["p"]))
    assert (built.status, built.template_ref.value, built.logs) == (S.SUCCESS, "tpl", "arg=install\narg=-q\narg=p")

    again = builder.ensure(spec(packages=["p"]))
    assert (again.status, again.detail, again.template_ref.value) == (S.SKIPPED, "already usable", "tpl")
    assert len(emulator.sandboxes) == 1  # the second ensure started nothing

    # a forced rebuild replaces the snapshot; a failed one after which a "Ready" snapshot resolves is SKIPPED
    first = emulator.snapshot_ids()
    assert builder.ensure(spec(force_rebuild=True)).status is S.SUCCESS
    assert len(emulator.snapshot_ids()) == 1 and emulator.snapshot_ids() != first
    emulator.executables["pip"] = FAILING_PIP
    lost = builder.ensure(spec(packages=["p"], template_id="tpl2"))
    assert (lost.status, lost.stage, lost.detail) == (S.FAILED, None, "snapshot build failed: pip install failed: boom")

    def concurrent_build_wins(command):
        emulator.add("raced", "tpl3", state="Ready")
        return [], ["boom\n"], 1

    emulator.command_handler = concurrent_build_wins
    raced = builder.ensure(spec(packages=["p"], template_id="tpl3"))
    assert (raced.status, raced.detail, raced.template_ref.value) == (
        S.SKIPPED,
        "usable after failed build (concurrent build?)",
        "tpl3",
    )


def test_failure_warning_precedes_disposal_warnings(emulator, make_builder, records):
    emulator.executables["pip"] = FAILING_PIP
    emulator.fail("DELETE", r"/v1/sandboxes/.+", message="kill refused")
    result = make_builder().build(spec(packages=["p"]))
    assert result.detail == "snapshot build failed: pip install failed: boom"
    assert [r.getMessage().split(":")[0] for r in records(logging.WARNING)] == [
        "OpenSandbox snapshot build failed for 'tpl'",
        "Error killing build sandbox",
    ]
