"""The stage-tagged error model and the sandbox constants and message tables."""

import collections.abc
import importlib
import inspect

import pytest

from vorn_tools.code_interpreter import errors
from vorn_tools.code_interpreter.errors import (
    CodeInterpreterError,
    SandboxExecutionError,
    SandboxNotInitializedError,
    SandboxStartError,
    SandboxTerminateError,
    Stage,
    TemplateBuildError,
)
from vorn_tools.code_interpreter.redaction import register_secret

CONSTANTS = "vorn_tools.code_interpreter.code_sandbox.constants"


@pytest.fixture(scope="module")
def c():
    return importlib.import_module(CONSTANTS)


# ================================================================ stages and errors

STAGES = [
    "SNAPSHOT_RESOLVE", "CREATE", "GET_INFO", "EXECD_PROBE", "JUPYTER_PROBE", "INTERPRETER_INIT",
    "SESSION_START", "PROCESS_START", "TEMPLATE_BUILD", "PACKAGE_INSTALL", "EXECUTION", "TERMINATE",
    "DOWNLOAD", "NOT_INITIALIZED",
]  # fmt: skip

STAGED = [CodeInterpreterError, TemplateBuildError, SandboxStartError, SandboxExecutionError, SandboxTerminateError]


def test_stage_members_order_and_formatting():
    assert [m.name for m in Stage] == STAGES
    assert [m.value for m in Stage] == [n.lower() for n in STAGES]
    assert Stage.CREATE == "create" and isinstance(Stage.CREATE, str)
    assert str(Stage.CREATE) == f"{Stage.CREATE}" == "{}".format(Stage.CREATE) == "create"
    assert Stage("execution") is Stage.EXECUTION


@pytest.mark.parametrize("cls", STAGED)
def test_staged_error_construction(cls):
    err = cls("plain message", stage=Stage.CREATE)
    assert str(err) == "plain message" and err.args == ("plain message",)
    assert err.stage is Stage.CREATE
    assert isinstance(err, RuntimeError) and isinstance(err, CodeInterpreterError)
    assert err._classifier is None
    assert cls(message="by keyword", stage="not a stage").stage == "not a stage"  # stored unvalidated

    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'stage'"):
        cls("no stage")
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        cls("positional stage", Stage.CREATE)


def test_message_is_masked_before_it_is_stored():
    secret = "errors-test-secret-7f3a9c"
    register_secret(secret)
    err = SandboxStartError(f"provider said: token {secret} rejected", stage=Stage.CREATE)
    assert err.args == ("provider said: token [SECRET] rejected",)
    assert str(err) == err.args[0]
    assert secret not in repr(vars(err))


def test_masking_failure_gives_the_fallback_text(monkeypatch):
    from vorn_tools.code_interpreter import redaction

    def broken(text, rules):
        raise redaction.MaskingRuleError("rule failed")

    monkeypatch.setattr(redaction, "mask_text", broken)
    err = SandboxExecutionError("anything", stage=Stage.EXECUTION)
    assert err.args == ("[REDACTION FAILED]",)


def test_error_model_surface():
    assert errors.TransientClassifier == collections.abc.Callable[[BaseException], bool]
    err = SandboxStartError("x", stage=Stage.CREATE, classifier=lambda e: False)
    with pytest.raises(AttributeError):
        err.transient = True
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'bogus'"):
        SandboxNotInitializedError(bogus=1)


def test_not_initialized_error():
    err = SandboxNotInitializedError()
    assert (str(err), err.args, err.stage) == ("Sandbox is not initialized", ("Sandbox is not initialized",),
                                               Stage.NOT_INITIALIZED)  # fmt: skip
    assert str(SandboxNotInitializedError("Sandbox is not started")) == "Sandbox is not started"
    assert SandboxNotInitializedError(message="by keyword").args == ("by keyword",)
    assert SandboxNotInitializedError(stage=Stage.CREATE).stage is Stage.NOT_INITIALIZED  # ignored silently

    calls = []

    def always(exc):
        calls.append(exc)
        return True

    err = SandboxNotInitializedError(classifier=always)
    assert calls == []  # kept, not evaluated at construction
    assert err.transient is True and calls == [err]


class ProviderError(Exception):
    pass


def _chain(*excs):
    """Links each exception to the next one as its explicit cause; returns the first."""
    for outer, inner in zip(excs, excs[1:]):
        outer.__cause__ = inner
    return excs[0]


def _recording(accept):
    calls = []

    def classify(exc):
        calls.append(exc)
        return accept(exc)

    return classify, calls


def test_transient_walks_explicit_causes_and_stops_at_the_first_match():
    classify, calls = _recording(lambda e: isinstance(e, ProviderError))
    below = OSError("below the match")
    err = SandboxStartError("start failed", stage=Stage.CREATE, classifier=classify)
    levels = [KeyError("one"), ValueError("two"), ProviderError("three")]
    _chain(err, *levels, below)
    assert err.transient is True
    assert calls == [err, *levels]  # nothing below the first match
    assert list(errors._cause_chain(err)) == [err, *levels, below]


def test_transient_ignores_the_implicit_context():
    classify, calls = _recording(lambda e: isinstance(e, ProviderError))
    try:
        try:
            raise ProviderError("provider")
        except ProviderError:
            raise SandboxStartError("no cause named", stage=Stage.CREATE, classifier=classify)
    except SandboxStartError as e:
        err = e
    assert isinstance(err.__context__, ProviderError)
    assert err.transient is False
    assert calls == [err]


def test_self_caused_errors_are_classified_once():
    classify, calls = _recording(lambda e: False)
    looped = ProviderError("raised from itself")
    looped.__cause__ = looped
    err = _chain(SandboxStartError("x", stage=Stage.CREATE, classifier=classify), looped)
    assert err.transient is False
    assert calls == [err, looped]

    calls.clear()
    err.__cause__ = err
    assert err.transient is False
    assert calls == [err]


def test_transient_is_recomputed_and_classifier_errors_propagate():
    verdict = [False]
    err = _chain(SandboxStartError("x", stage=Stage.CREATE, classifier=lambda e: verdict[0]), OSError())
    assert err.transient is False
    verdict[0] = True
    assert err.transient is True  # nothing cached

    failure = LookupError("classifier broke")

    def broken(exc):
        raise failure

    err = SandboxStartError("x", stage=Stage.CREATE, classifier=broken)
    with pytest.raises(LookupError) as raised:
        err.transient
    assert raised.value is failure


def test_cause_chain_is_lazy():
    err = _chain(ValueError("a"), KeyError("b"))
    walk = errors._cause_chain(err)
    assert iter(walk) is walk
    assert next(walk) is err
    err.__cause__ = OSError("changed before the next step")
    assert next(walk) is err.__cause__
    assert list(walk) == []


# ---------------------------------------------------------------- default classifier


@pytest.fixture
def base_sandbox():
    return importlib.import_module("vorn_tools.code_interpreter.code_sandbox.base_sandbox")


def _raised_from(cause):
    try:
        raise SandboxStartError("start failed", stage=Stage.CREATE) from cause
    except SandboxStartError as e:
        return e


@pytest.mark.parametrize(
    "make, transient",
    [
        (lambda: _raised_from(TimeoutError("slow")), True),
        (lambda: _raised_from(ConnectionError("reset")), True),
        (lambda: _chain(SandboxStartError("deep", stage=Stage.CREATE), KeyError(), TimeoutError()), True),
        (lambda: _raised_from(ValueError("bad request")), False),
        (lambda: SandboxStartError("no cause", stage=Stage.CREATE), False),
    ],
    ids=["timeout cause", "connection cause", "deep timeout", "other cause", "no cause"],
)
def test_default_classifier(base_sandbox, make, transient):
    assert make().transient is transient


def test_default_classifier_ignores_context(base_sandbox):
    try:
        try:
            raise TimeoutError("slow")
        except TimeoutError:
            raise SandboxStartError("context only", stage=Stage.CREATE)
    except SandboxStartError as e:
        assert isinstance(e.__context__, TimeoutError)
        assert e.transient is False


def test_default_classifier_is_looked_up_when_called(base_sandbox, monkeypatch):
    seen = []
    monkeypatch.setattr(
        base_sandbox.BaseSandbox, "_is_transient_create_error", classmethod(lambda cls, exc: seen.append(exc))
    )
    err = SandboxStartError("x", stage=Stage.CREATE)
    assert err.transient is False
    assert seen == [err]


# ================================================================ constants

DASH = "\u2014"

DEFAULTS = [
    ("DEFAULT_UPLOAD_DIR", "/files"),
    ("DEFAULT_EXECUTION_TIMEOUT", 30),
    ("DEFAULT_INSTALL_TIMEOUT", 300),
    ("DEFAULT_SANDBOX_TIMEOUT", 600),
    ("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", 10),
    ("DEFAULT_DOWNLOAD_TIMEOUT", 30),
    ("DOWNLOAD_TIMEOUT_MESSAGE", "Download of {} exceeded timeout of {} seconds"),
    ("DEFAULT_SANDBOX_IMAGE", None),  # a deployment setting, checked below
    ("DEFAULT_SANDBOX_CPU_CORES", 0.2),
    ("DEFAULT_SANDBOX_MEMORY_MB", 1024),
    ("DEFAULT_SANDBOX_RESOURCE_REQUESTS", {"cpu": "200m", "memory": "1024Mi"}),
    ("DEFAULT_SANDBOX_CPU_COUNT", 1),
]

TABLES = {
    "PackageInstallErrorMessage": (
        "Error messages used when installing `additional_packages` into a running sandbox.",
        {
            "UNSUPPORTED_LANGUAGE": "`additional_packages` cannot install packages for language '{}': automatic "
            "installs cover Python (pip) only. The sandbox still executes '{}' normally \u2014 install packages "
            "yourself via `execute_command(...)`.",
            "INSTALL_FAILED": "Failed to install additional packages {}: {}",
            "NON_PYTHON_SKIPPED": "Skipping automatic Python setup for language '{}': `additional_packages` "
            "installs cover Python (pip) only. {}The sandbox still executes '{}' normally \u2014 install "
            "packages yourself via `execute_command(...)`.",
            "PACKAGES_DROPPED": "{} was NOT installed. ",
            "PIP_UNAVAILABLE": "pip is not available in the sandbox interpreter '{}'. Automatic installs of "
            "`additional_packages` require pip \u2014 use a sandbox image that ships pip, or install packages "
            "yourself via `execute_command(...)`.",
        },
    ),
    "UploadErrorMessage": (
        "Error messages used when uploading attachments before code execution.",
        {
            "UPLOAD_FAILED": "Failed to upload {} file(s) to sandbox backend '{}': {}",
            "WRITE_FILES_NOT_IMPLEMENTED": "{} does not implement _write_files",
            "PARTIAL_WRITE": "Provider confirmed only {} of {} file(s) were written",
        },
    ),
    "E2BConfig": ("Configuration defaults for E2B.", {"DEFAULT_TEMPLATE_ALIAS": "qxsandbox-base"}),
    "BedrockClientConfig": (
        "Configuration for Bedrock client.",
        {
            "AWS_SERVICE_NAME": "bedrock-agentcore",
            "CODE_INTERPRETER_ID": "aws.codeinterpreter.v1",
            "DEFAULT_REGION": "us-east-1",
            "SESSION_NAME_PREFIX": "bedrock-sandbox-",
        },
    ),
    "BedrockAgentCoreSandboxOperation": (
        "Operations supported by Bedrock AgentCore sandbox.",
        {"EXECUTE_CODE": "executeCode", "WRITE_FILES": "writeFiles", "READ_FILES": "readFiles"},
    ),
    "BedrockAgentCoreSandboxField": (
        "Fields used by Bedrock AgentCore sandbox.",
        {
            "STREAM": "stream", "RESULT": "result", "SESSION_ID": "sessionId", "IS_ERROR": "isError",
            "CONTENT": "content", "TYPE": "type", "TEXT": "text", "DATA": "data", "BLOB": "blob",
            "RESOURCE": "resource", "PATHS": "paths", "PATH": "path", "LANGUAGE": "language", "CODE": "code",
            "STRUCTURED_CONTENT": "structuredContent", "STDOUT": "stdout", "STDERR": "stderr",
        },  # fmt: skip
    ),
    "OpenSandboxConfig": (
        "Configuration defaults for OpenSandbox.",
        {
            "DEFAULT_IMAGE": None,  # equal to DEFAULT_SANDBOX_IMAGE
            "DEFAULT_DOMAIN": None,  # local host, port 8080
            "DEFAULT_PROTOCOL": "http",
            "DEFAULT_READY_TIMEOUT": 60,
            "UPLOAD_DIR": "/tmp/files",
            "DEFAULT_CI_ENTRYPOINT": ["bash", "/opt/opensandbox/code-interpreter.sh"],
        },
    ),
    "OpenSandboxErrorMessage": (
        "Error messages used by OpenSandbox.",
        {
            "SANDBOX_NOT_INITIALIZED": "Sandbox is not initialized",
            "SANDBOX_START_FAILED": "Failed to start OpenSandbox: {}",
            "SANDBOX_TERMINATE_FAILED": "Failed to terminate OpenSandbox: {}",
            "EXECUTION_TIMEOUT": "Execution exceeded timeout of {} seconds",
            "EXECD_NOT_REACHABLE": "Image '{}' does not appear to have the OpenSandbox execd daemon, or ships one "
            "too old to serve the filesystem API. Use an image that includes an up-to-date opensandbox runtime "
            "(e.g. opensandbox/code-interpreter:v1.0.2).",
            "EXECUTION_INCOMPLETE": "The execution ended before the sandbox reported its completion, so whether the "
            "code ran to its end is unknown",
        },
    ),
    "OpenSandboxLiteConfig": (
        "Configuration defaults for OpenSandboxLite.",
        {
            "NOOP_ENTRYPOINT": ["tail", "-f", "/dev/null"],
            "RUNTIME_PREFIX": "/tmp/.qx_lite",
            "INTERRUPT_GRACE_SECONDS": 5,
            "STREAM_GRACE_SECONDS": 5,
        },
    ),
    "OpenSandboxLiteErrorMessage": (
        "Error messages used by OpenSandboxLite.",
        {
            "UNSUPPORTED_LANGUAGE": "OpenSandboxLite only supports Python, got: {}",
            "SESSION_BUSY": "RUNTIME_ERROR: error running codes session is busy",
            "INTERPRETER_DIED": "The Python interpreter exited while running this code. It was restarted, so "
            "variables and imports from earlier calls are gone.",
            "INTERPRETER_START_FAILED": "The Python interpreter failed to start: {}",
            "INTERPRETER_FAILED": "The Python interpreter failed while running this code: {}",
            "RELAY_FAILED": "OpenSandboxLite could not run the code (exit code {}): {}",
            "STATE_LOST_AFTER_TIMEOUT": " The code did not stop when interrupted, so the interpreter was "
            "restarted; variables and imports from earlier calls are gone.",
        },
    ),
    "BedrockAgentCoreSandboxErrorMessage": (
        "Error messages used by Bedrock AgentCore sandbox.",
        {
            "EXECUTION_FAILED": "Execution failed",
            "UNSUPPORTED_LANGUAGE": "Bedrock AgentCore only supports Python, got: {}",
            "SESSION_START_FAILED": "Failed to start Bedrock session: {}",
            "SESSION_NOT_STARTED": "Sandbox is not started",
            "SESSION_STOP_FAILED": "Error stopping session: {}",
            "EXECUTION_TIMEOUT": "Execution exceeded timeout of {} seconds",
        },
    ),
}

ENUMS = {
    "Language": ("Programming languages supported by code sandbox.", {"PYTHON": "python"}),
    "BedrockAgentCoreSandboxContentType": (
        "Content types used by Bedrock AgentCore sandbox.",
        {"TEXT": "text", "IMAGE": "image", "RESOURCE": "resource", "BLOB": "blob"},
    ),
}


def _same(actual, expected):
    # 30 must not be 30.0 or True; a list must not be a tuple
    return type(actual) is type(expected) and actual == expected


def test_module_defaults(c):
    names = [n for n in vars(c) if n.startswith("DEFAULT") or n == "DOWNLOAD_TIMEOUT_MESSAGE"]
    assert names == [n for n, _ in DEFAULTS]  # defined in this order
    for name, expected in DEFAULTS:
        if expected is not None:
            assert _same(getattr(c, name), expected), name
    assert list(c.DEFAULT_SANDBOX_RESOURCE_REQUESTS) == ["cpu", "memory"]
    image = c.DEFAULT_SANDBOX_IMAGE
    assert isinstance(image, str) and image and "://" not in image and not image.isspace()


@pytest.mark.parametrize("table", TABLES, ids=TABLES.keys())
def test_tables(c, table):
    doc, members = TABLES[table]
    cls = getattr(c, table)
    assert isinstance(cls, type) and cls.__doc__ == doc
    assert cls.__module__ == CONSTANTS and cls.__qualname__ == table
    values = [n for n in vars(cls) if n.isupper()]
    assert values == list(members)  # these members, in this order
    for name, expected in members.items():
        if expected is not None:
            assert _same(getattr(cls, name), expected), name


@pytest.mark.parametrize("enum", ENUMS, ids=ENUMS.keys())
def test_string_enumerations(c, enum):
    doc, members = ENUMS[enum]
    cls = getattr(c, enum)
    assert cls.__doc__ == doc and cls.__module__ == CONSTANTS
    assert [(m.name, m.value) for m in cls] == list(members.items())
    for name, value in members.items():
        member = getattr(cls, name)
        assert member == value and isinstance(member, str) and f"{member}" == value


def test_shared_and_cross_module_values(c):
    assert c.DEFAULT_DOWNLOAD_TIMEOUT == c.DEFAULT_EXECUTION_TIMEOUT != c.DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS
    assert c.OpenSandboxConfig.DEFAULT_IMAGE == c.DEFAULT_SANDBOX_IMAGE
    host, _, port = c.OpenSandboxConfig.DEFAULT_DOMAIN.rpartition(":")
    assert port == "8080" and host and "/" not in host and ":" not in host
    assert c.BedrockAgentCoreSandboxErrorMessage.EXECUTION_TIMEOUT == c.OpenSandboxErrorMessage.EXECUTION_TIMEOUT
    assert c.OpenSandboxErrorMessage.SANDBOX_NOT_INITIALIZED == str(SandboxNotInitializedError())
    assert str(SandboxNotInitializedError(c.BedrockAgentCoreSandboxErrorMessage.SESSION_NOT_STARTED)) == (
        "Sandbox is not started"
    )
    for text in (c.PackageInstallErrorMessage.UNSUPPORTED_LANGUAGE, c.PackageInstallErrorMessage.PIP_UNAVAILABLE):
        assert DASH in text and " - " not in text and "`" in text


def test_message_templates_fill_as_documented(c):
    msgs = c.PackageInstallErrorMessage
    with pytest.raises(IndexError):
        msgs.UNSUPPORTED_LANGUAGE.format("r")  # the language is needed twice
    assert msgs.UNSUPPORTED_LANGUAGE.format("r", "r").count("'r'") == 2

    bare = msgs.NON_PYTHON_SKIPPED.format("r", "", "r")
    assert "(pip) only. The sandbox still executes 'r'" in bare and "  " not in bare
    dropped = msgs.NON_PYTHON_SKIPPED.format("r", msgs.PACKAGES_DROPPED.format("['numpy']"), "r")
    assert "(pip) only. ['numpy'] was NOT installed. The sandbox still" in dropped and "  " not in dropped

    timeout = c.OpenSandboxErrorMessage.EXECUTION_TIMEOUT.format(30)
    assert timeout + c.OpenSandboxLiteErrorMessage.STATE_LOST_AFTER_TIMEOUT == (
        "Execution exceeded timeout of 30 seconds The code did not stop when interrupted, so the interpreter was "
        "restarted; variables and imports from earlier calls are gone."
    )
    assert c.DOWNLOAD_TIMEOUT_MESSAGE.format("/tmp/a.txt", 30) == "Download of /tmp/a.txt exceeded timeout of 30 seconds"


def test_pool_extension(c):
    assert isinstance(inspect.getattr_static(c.OpenSandboxConfig, "pool_extension"), staticmethod)
    first = c.OpenSandboxConfig.pool_extension("pool-a")
    second = c.OpenSandboxConfig.pool_extension("pool-a")
    assert first == second == {"poolRef": "pool-a"}
    assert first is not second
    first["other"] = 1
    assert c.OpenSandboxConfig.pool_extension("pool-a") == {"poolRef": "pool-a"}
    assert c.OpenSandboxConfig.pool_extension("") == {"poolRef": ""}  # passed on unvalidated
    assert c.OpenSandboxConfig().pool_extension("pool-b") == {"poolRef": "pool-b"}
    assert str(inspect.signature(c.OpenSandboxConfig.pool_extension)) == "(pool_ref)"
