"""The session factory over real MCP servers: transport choice, configuration handling, cleanup."""

from __future__ import annotations

import asyncio
import logging
import os
import socket
import traceback
import typing
from contextlib import asynccontextmanager
from datetime import timedelta

import httpx2
import pydantic
import pydantic_core
import pytest
from mcp.shared.exceptions import MCPError

from vorn_tools.mcp.client import session as session_module
from vorn_tools.mcp.client.config import EncodingErrorHandler
from vorn_tools.mcp.client.session import create_session

from .helpers import call, child_pids, received_headers, stdio, text_of, transport_seen

SESSION_LOGGER = "vorn_tools.mcp.client.session"


def _debug_lines(caplog) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == SESSION_LOGGER and r.levelno == logging.DEBUG]


# Each case: configuration built from (stdio config, SSE url, streamable HTTP url), and the transport expected.
TRANSPORT_CHOICES = [
    ("command outranks url and sse", lambda s, sse, http: {**s, "url": sse, "transport": "sse"}, "stdio"),
    ("transport stdio", lambda s, sse, http: {"transport": "stdio", **s}, "stdio"),
    ("command without transport", lambda s, sse, http: dict(s), "stdio"),
    ("url with sse", lambda s, sse, http: {"transport": "sse", "url": sse}, "sse"),
    ("url alone", lambda s, sse, http: {"url": http}, "streamable_http"),
    ("url with streamable_http", lambda s, sse, http: {"transport": "streamable_http", "url": http}, "streamable_http"),
    ("url with upper-case SSE", lambda s, sse, http: {"transport": "SSE", "url": http}, "streamable_http"),
    ("url with another transport", lambda s, sse, http: {"transport": "websocket", "url": http}, "streamable_http"),
    (
        "SSE shape without transport",
        lambda s, sse, http: {"url": http, "headers": None, "timeout": 10.0, "sse_read_timeout": 60.0},
        "streamable_http",
    ),
]

CHOICE_LINES = {
    "stdio": ("Creating stdio session", "Creating new stdio session with config: "),
    "sse": ("Creating sse session", "Creating new sse session with config: "),
    "streamable_http": ("Creating streamable http session", "Creating new streamable http session with config: "),
}


@pytest.mark.parametrize(("build", "expected"), [c[1:] for c in TRANSPORT_CHOICES], ids=[c[0] for c in TRANSPORT_CHOICES])
async def test_transport_choice(caplog, mcp_sse_url, mcp_http_url, build, expected):
    config = build(stdio(), mcp_sse_url, mcp_http_url)
    original = dict(config)
    caplog.set_level(logging.DEBUG, logger=SESSION_LOGGER)

    assert transport_seen(await received_headers(config)) == expected

    lines = _debug_lines(caplog)
    choice_line, opened_prefix = CHOICE_LINES[expected]
    assert lines[0] == f"Creating session with config: {list(original)}"
    assert lines[1] == choice_line
    clean_keys = [key for key in original if key != "transport"]
    assert lines[2] == f"{opened_prefix}{clean_keys}"
    # The caller's mapping keeps every top-level entry, `transport` included.
    assert config == original


@pytest.mark.parametrize(
    "config",
    [{}, {"transport": "sse"}, {"transport": "streamable_http", "headers": {"X-Secret": "s3cr3t"}}],
    ids=["empty", "sse without url", "streamable_http without url"],
)
async def test_invalid_configuration(caplog, config):
    caplog.set_level(logging.DEBUG, logger=SESSION_LOGGER)
    context = create_session(config)
    assert _debug_lines(caplog) == []  # creating the context does nothing yet

    with pytest.raises(ValueError) as raised:
        async with context:
            pytest.fail("an invalid configuration was entered")
    assert str(raised.value) == f"Invalid configuration: {list(config)}"
    assert _debug_lines(caplog) == [f"Creating session with config: {list(config)}"]
    assert "s3cr3t" not in caplog.text


@pytest.mark.parametrize("args", ["absent", None, []])
async def test_stdio_without_args(args):
    config = {"command": "/nonexistent/never-started", "env": {"ONLY": "1"}}
    if args != "absent":
        config["args"] = args
    before = child_pids()
    with pytest.raises(ValueError, match=r"^args is required for stdio configuration$"):
        async with create_session(config):
            pytest.fail("entered without args")
    assert child_pids() == before
    # The environment step runs before the check.
    assert config["env"] == {"ONLY": "1", "PATH": os.environ.get("PATH", "")}


async def test_stdio_selected_by_transport_alone_needs_a_command():
    config = stdio()
    del config["command"]
    with pytest.raises(pydantic.ValidationError, match="command"):
        async with create_session({"transport": "stdio", **config}):
            pytest.fail("entered without a command")


TOKEN = "tk-9c2e51d8"  # short enough to stay in pydantic's shortened rendering of the input

# Configurations the SDK's own stdio record refuses; each holds the token where the refusal would quote it.
REFUSED_CONFIGURATIONS = [
    ("no command", lambda s: {"transport": "stdio", "args": ["a"], "env": {"PATH": "/bin", "API_TOKEN": TOKEN}}),
    ("env value not a text", lambda s: {**s, "env": {"API_TOKEN": [TOKEN]}}),
    ("unknown error handler", lambda s: {**s, "env": {"A": "1"}, "encoding_error_handler": TOKEN}),
]


@pytest.mark.parametrize("build", [c[1] for c in REFUSED_CONFIGURATIONS], ids=[c[0] for c in REFUSED_CONFIGURATIONS])
async def test_refused_configuration_error_quotes_no_value(build):
    config = build(stdio())
    with pytest.raises(pydantic.ValidationError) as raised:
        async with create_session(config):
            pytest.fail("entered a refused configuration")
    error = raised.value
    # The SDK's own refusal of the same options, for comparison.
    with pytest.raises(pydantic.ValidationError) as direct:
        session_module.StdioServerParameters(**{k: v for k, v in config.items() if k != "transport"})
    assert TOKEN in str(direct.value)

    assert (error.title, error.error_count()) == (direct.value.title, direct.value.error_count())
    assert [(e["type"], e["loc"], e["msg"], e["input"]) for e in error.errors()] == [
        (e["type"], e["loc"], e["msg"], None) for e in direct.value.errors()]
    assert (error.__cause__, error.__context__) == (None, None)
    assert TOKEN not in "".join(traceback.format_exception(error)) and TOKEN not in repr(error.errors())


async def test_refusal_of_an_unknown_error_type_keeps_type_and_message(monkeypatch):
    class Record(pydantic.BaseModel):  # a stdio record whose validator raises its own error type
        command: str
        env: dict[str, str] | None = None

        @pydantic.field_validator("env")
        @classmethod
        def _refuse(cls, env):
            raise pydantic_core.PydanticCustomError("token_refused", "token refused for {who}", {"who": "svc"})

    monkeypatch.setattr(session_module, "StdioServerParameters", Record)
    config = {"command": "x", "args": ["y"], "env": {"PATH": "/bin", "API_TOKEN": TOKEN}}
    with pytest.raises(pydantic.ValidationError) as raised:
        async with create_session(config):
            pytest.fail("entered a refused configuration")
    assert [(e["type"], e["loc"], e["msg"]) for e in raised.value.errors()] == [
        ("token_refused", ("env",), "token refused for svc")]
    assert TOKEN not in str(raised.value)


ENV_CASES = [
    # env given, whether the parent keeps PATH, expected child PATH ("<parent>" for the parent's), expected probe
    ({"VT_PROBE": "probe"}, True, "<parent>", "probe"),
    ({}, True, "<parent>", None),
    ({"VT_PROBE": "probe", "PATH": "/opt/vt-probe/bin"}, True, "/opt/vt-probe/bin", "probe"),
    ({"PATH": ""}, True, "", None),
    ({"VT_PROBE": "probe"}, False, "", "probe"),
]


@pytest.mark.parametrize(("env", "parent_path", "child_path", "probe"), ENV_CASES)
async def test_stdio_environment_as_the_child_sees_it(monkeypatch, env, parent_path, child_path, probe):
    parent = os.environ.get("PATH", "")
    if not parent_path:
        monkeypatch.delenv("PATH", raising=False)
    given = dict(env)
    config = {**stdio(), "env": env}

    async with create_session(config) as session:
        await session.initialize()
        seen_path = await session.call_tool("env", {"name": "PATH"})
        seen_probe = await session.call_tool("env", {"name": "VT_PROBE"})

    expected_path = parent if child_path == "<parent>" else child_path
    assert (seen_path.is_error, text_of(seen_path)) == (False, expected_path)
    if probe is None:
        assert seen_probe.is_error
    else:
        assert (seen_probe.is_error, text_of(seen_probe)) == (False, probe)
    # The caller's own env mapping now holds PATH (or kept its own).
    assert config["env"] is env
    assert env == {**given, "PATH": given.get("PATH", expected_path)}


async def test_stdio_without_env_passes_none(monkeypatch):
    monkeypatch.setenv("VT_PARENT_ONLY", "parent")
    config = stdio()
    result = await call(config, "env", {"name": "VT_PARENT_ONLY"})
    # Without an environment the SDK's default one applies: the parent's extra variable is not inherited.
    assert result.is_error
    assert "env" not in config


HEADER_CASES = [
    ({"X-Keep": "kept", "X-Drop": None}, {"x-keep": "kept"}, ["x-drop"]),
    ({"X-Drop": None, "X-Other": None}, {}, ["x-drop", "x-other"]),
    ({}, {}, []),
    (None, {}, []),
]


@pytest.mark.parametrize("transport", ["sse", "streamable_http"])
@pytest.mark.parametrize(("headers", "present", "absent"), HEADER_CASES)
async def test_headers_as_the_server_receives_them(mcp_sse_url, mcp_http_url, transport, headers, present, absent):
    url = mcp_sse_url if transport == "sse" else mcp_http_url
    given = None if headers is None else dict(headers)
    config = {"transport": transport, "url": url, "headers": headers}

    seen = await received_headers(config)

    assert transport_seen(seen) == transport
    assert {name: seen[name] for name in present} == present
    assert not set(absent) & set(seen)
    assert config["headers"] == given  # the caller's mapping keeps its null entries
    if headers is not None:
        assert config["headers"] is headers


@pytest.mark.parametrize("transport", ["sse", "streamable_http"])
async def test_session_kwargs_reach_only_the_client_session(mcp_sse_url, mcp_http_url, transport):
    url = mcp_sse_url if transport == "sse" else mcp_http_url
    # A transport would refuse `session_kwargs` as an unknown option; the session applies the read limit.
    config = {"transport": transport, "url": url, "session_kwargs": {"read_timeout_seconds": 0.2}}
    with pytest.raises(MCPError, match=r"^Request 'tools/call' timed out$"):
        await call(config, "sleep", {"seconds": 5})


@pytest.mark.parametrize("transport", ["stdio", "sse", "streamable_http"])
async def test_session_that_cannot_be_built_closes_the_transport_with_its_error(mcp_sse_url, mcp_http_url, transport):
    config = {
        "stdio": stdio(),
        "sse": {"transport": "sse", "url": mcp_sse_url},
        "streamable_http": {"url": mcp_http_url},
    }[transport]
    config["session_kwargs"] = {"vt_unknown_session_option": 1}
    before = child_pids()
    with pytest.raises(TypeError, match="vt_unknown_session_option"):
        async with create_session(config):
            pytest.fail("entered")
    assert child_pids() == before


@pytest.mark.parametrize("session_kwargs", ["absent", None, {}])
async def test_empty_session_kwargs(mcp_http_url, session_kwargs):
    config = {"url": mcp_http_url}
    if session_kwargs != "absent":
        config["session_kwargs"] = session_kwargs
    assert text_of(await call(config, "echo", {"text": "hi"})) == "hi"


@pytest.mark.parametrize("transport", ["sse", "streamable_http"])
async def test_undeclared_keys_reach_the_transport(mcp_sse_url, mcp_http_url, transport):
    url = mcp_sse_url if transport == "sse" else mcp_http_url
    with pytest.raises(TypeError, match="vt_unknown_option"):
        await call({"transport": transport, "url": url, "vt_unknown_option": 1}, "echo", {"text": "x"})


async def test_streamable_http_options_build_the_http_client(mcp_http_url):
    built = []

    def factory(headers=None, timeout=None, auth=None):
        client = httpx2.AsyncClient(headers=headers, timeout=timeout, auth=auth)
        built.append((headers, timeout, client))
        return client

    config = {
        "url": mcp_http_url,
        "headers": {"X-Probe": "p", "X-Null": None},
        "timeout": timedelta(seconds=12),
        "sse_read_timeout": 45.5,
        "httpx_client_factory": factory,
    }
    seen = await received_headers(config)

    ((headers, timeout, client),) = built
    assert headers == {"X-Probe": "p"}
    assert timeout == httpx2.Timeout(12.0, read=45.5)
    assert seen["x-probe"] == "p"
    assert client.is_closed


async def test_streamable_http_transport_value_has_three_parts(mcp_http_url):
    async with session_module.streamablehttp_client(mcp_http_url) as parts:
        read, write, get_session_id = parts
        assert get_session_id() is None


@pytest.mark.parametrize("transport", ["stdio", "sse", "streamable_http"])
async def test_callers_error_leaves_the_session_unchanged(mcp_sse_url, mcp_http_url, transport):
    config = {
        "stdio": stdio(),
        "sse": {"transport": "sse", "url": mcp_sse_url},
        "streamable_http": {"url": mcp_http_url},
    }[transport]
    before = child_pids()
    error = LookupError("caller failed")
    with pytest.raises(LookupError) as raised:
        async with create_session(config) as session:
            await session.initialize()
            if transport == "stdio":
                assert int(text_of(await session.call_tool("pid", {}))) in child_pids()
            raise error
    assert raised.value is error
    # The traceback runs from this test to the raise, without the frames of the session's close.
    frames = traceback.extract_tb(raised.value.__traceback__)
    assert {frame.filename for frame in frames} == {__file__}
    assert frames[-1].line == "raise error"
    assert child_pids() == before


def _closed_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize(("transport", "path"), [("sse", "/sse"), ("streamable_http", "/mcp")])
async def test_unreachable_server_gives_the_connection_error(transport, path):
    config = {"transport": transport, "url": f"http://127.0.0.1:{_closed_port()}{path}"}
    with pytest.raises(httpx2.ConnectError):
        async with create_session(config) as session:
            await session.initialize()
            pytest.fail("a server answered")


@pytest.mark.parametrize("transport", ["stdio", "streamable_http"])
async def test_cancellation_passes_through_the_session(mcp_http_url, transport):
    config = stdio() if transport == "stdio" else {"url": mcp_http_url}
    before = child_pids()
    in_scope = asyncio.Event()

    async def slow_call():
        async with create_session(config) as session:
            await session.initialize()
            in_scope.set()
            await session.call_tool("sleep", {"seconds": 30})

    task = asyncio.create_task(slow_call())
    await in_scope.wait()
    await asyncio.sleep(0.1)  # the call is pending on the server
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()

    with pytest.raises(TimeoutError):  # a time limit around the session sees its own cancellation
        async with asyncio.timeout(0.5):
            await slow_call()
    assert child_pids() == before


class _FakeTransport:
    """A transport whose entered value has the wrong number of parts; records how it was left."""

    def __init__(self, parts):
        self.parts = parts
        self.left_with = "not left"

    @asynccontextmanager
    async def __call__(self, *args, **kwargs):
        try:
            yield self.parts
        except BaseException as exc:
            self.left_with = exc
            raise
        else:
            self.left_with = None


@pytest.mark.parametrize(
    ("attribute", "config", "parts", "message"),
    [
        ("stdio_client", {"command": "x", "args": ["y"]}, ("r", "w", "extra"), "too many values to unpack (expected 2)"),
        ("sse_client", {"transport": "sse", "url": "http://127.0.0.1:9/sse"}, ("r",), "not enough values to unpack (expected 2, got 1)"),
        ("streamablehttp_client", {"url": "http://127.0.0.1:9/mcp"}, ("r", "w"), "not enough values to unpack (expected 3, got 2)"),
    ],
)  # fmt: skip
async def test_wrong_number_of_parts_closes_the_transport(monkeypatch, attribute, config, parts, message):
    fake = _FakeTransport(parts)
    monkeypatch.setattr(session_module, attribute, fake)
    with pytest.raises(ValueError) as raised:
        async with create_session(config):
            pytest.fail("entered")
    assert str(raised.value) == message
    assert fake.left_with is raised.value


class _GroupingSession:
    """Stands in for the SDK's session: leaving it raises the group that `make_group` builds from the error in flight."""

    make_group = None

    def __init__(self, *args, **kwargs):
        pass

    async def __aenter__(self):
        return self

    async def __aexit__(self, exc_type, exc, tb):
        group = type(self).make_group(exc)
        if group is not None:
            raise group
        return False


@pytest.fixture
def grouping_session(monkeypatch):
    """create_session over a stand-in transport and session; yields a function that sets how leaving fails."""
    monkeypatch.setattr(session_module, "streamablehttp_client", _FakeTransport(("r", "w", lambda: None)))

    class Session(_GroupingSession):
        pass

    monkeypatch.setattr(session_module, "ClientSession", Session)

    def leave_with(make_group):
        Session.make_group = staticmethod(make_group)

    return leave_with


OTHER = OSError("transport broke")
SECOND = KeyError("second")

# Each case: group raised on leaving, built from the error in flight; what the caller gets ("caller" is its own error).
def _group(*leaves):
    return BaseExceptionGroup("unhandled errors in a TaskGroup", list(leaves))


def _cancelled(*args):
    return asyncio.CancelledError(*args)


def _reraised_in_group(error):
    try:
        raise error
    except LookupError:
        return _group(_group(error))


GROUPS = [
    ("nested around the caller's error", lambda e: _group(_group(e)), "caller"),
    ("caller's error re-raised by a close", _reraised_in_group, "caller"),
    ("caller's error next to child cancellations", lambda e: _group(_cancelled(), _group(e, _cancelled())), "caller"),
    ("the same error twice", lambda e: _group(e, _group(e)), "caller"),
    ("another single error", lambda e: _group(_group(OTHER)), OTHER),
    ("another error next to a cancellation", lambda e: _group(_cancelled(), OTHER), OTHER),
    ("several distinct errors", lambda e: _group(e, SECOND), "group"),
    ("only a cancellation", lambda e: _group(_group(_cancelled("child"))), asyncio.CancelledError),
]


@pytest.mark.parametrize(("make_group", "outcome"), [c[1:] for c in GROUPS], ids=[c[0] for c in GROUPS])
async def test_groups_raised_on_leaving(grouping_session, make_group, outcome):
    made = []
    grouping_session(lambda e: made.append(make_group(e)) or made[-1])
    error = LookupError("caller failed")
    with pytest.raises(BaseException) as raised:
        async with create_session({"url": "http://127.0.0.1:9/mcp"}):
            raise error
    if outcome == "caller":
        assert raised.value is error
        # Its traceback is the one of the caller's scope, as when no close had touched it.
        frames = traceback.extract_tb(error.__traceback__)
        assert [(frame.name, frame.line) for frame in frames] == [("test_groups_raised_on_leaving", "raise error")]
    elif outcome == "group":
        assert raised.value is made[0]  # left as it was raised
    elif outcome is asyncio.CancelledError:
        assert type(raised.value) is asyncio.CancelledError and raised.value.args == ("child",)
    else:
        assert raised.value is outcome


async def test_callers_own_group_is_not_taken_apart(grouping_session):
    grouping_session(lambda e: _group(_group(e)))
    mine = ExceptionGroup("caller's own", [ValueError("one")])
    with pytest.raises(ExceptionGroup) as raised:
        async with create_session({"url": "http://127.0.0.1:9/mcp"}):
            raise mine
    assert raised.value is mine


async def test_error_raised_on_a_clean_leave_comes_out_itself(grouping_session):
    grouping_session(lambda e: None if e is not None else _group(_group(OTHER)))
    with pytest.raises(OSError) as raised:
        async with create_session({"url": "http://127.0.0.1:9/mcp"}):
            pass
    assert raised.value is OTHER


async def test_callers_cancellation_outranks_errors_of_the_close(grouping_session):
    """While the caller's task is being cancelled, an error raised by the closes does not replace the cancellation."""
    grouping_session(lambda e: _group(OSError("close failed")) if isinstance(e, asyncio.CancelledError) else None)
    entered = asyncio.Event()

    async def waits_in_scope():
        async with create_session({"url": "http://127.0.0.1:9/mcp"}):
            entered.set()
            await asyncio.Event().wait()

    task = asyncio.create_task(waits_in_scope())
    await entered.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()


@pytest.mark.parametrize(
    ("message", "outcome"),
    [((), "caller"), (("Cancelled via cancel scope 7f3a2c by <Task pending name='Task-7'>",), OTHER)],
    ids=["the caller's task", "a cancel scope of the SDK"],
)
async def test_cancellation_in_flight_against_an_error_of_the_close(grouping_session, message, outcome):
    """A cancellation of the caller's task stays the outcome even when the closes withdrew its request
    (the task no longer counts it); one that a task group of the SDK raised gives way to its error."""
    grouping_session(lambda e: _group(_group(OTHER)) if isinstance(e, asyncio.CancelledError) else None)
    cancellation = asyncio.CancelledError(*message)
    with pytest.raises(BaseException) as raised:
        async with create_session({"url": "http://127.0.0.1:9/mcp"}):
            raise cancellation
    assert raised.value is (cancellation if outcome == "caller" else OTHER)
    assert asyncio.current_task().cancelling() == 0


async def test_session_context_suppressing_error_ends_scope_quietly(monkeypatch, mcp_http_url):
    """A close that reports the caller's error handled stops it there."""

    class Swallowing:
        def __init__(self, *args, **kwargs):
            pass

        async def __aenter__(self):
            return "session"

        async def __aexit__(self, *exc_info):
            return True

    monkeypatch.setattr(session_module, "ClientSession", Swallowing)
    async with create_session({"url": mcp_http_url}) as session:
        assert session == "session"
        raise KeyError("handled by the session")


def test_constants():
    assert session_module._CONFIG_BLACKLIST == {"transport"}
    assert (session_module.DEFAULT_ENCODING, session_module.DEFAULT_ENCODING_ERROR_HANDLER) == ("utf-8", "strict")
    assert typing.get_type_hints(session_module)["DEFAULT_ENCODING_ERROR_HANDLER"] == EncodingErrorHandler
    assert (session_module.DEFAULT_HTTP_TIMEOUT, session_module.DEFAULT_SSE_READ_TIMEOUT) == (5, 300)
    assert session_module.DEFAULT_STREAMABLE_HTTP_TIMEOUT == timedelta(seconds=30)
    assert session_module.DEFAULT_STREAMABLE_HTTP_SSE_READ_TIMEOUT == timedelta(seconds=300)
    config = {"transport": "sse", "url": "u", "headers": {"a": None}}
    clean = session_module._exclude_keys(config)
    assert list(clean) == ["url", "headers"] and clean["headers"] is config["headers"]
    assert list(session_module._exclude_keys(config, {"url"})) == ["transport", "headers"]


# ---------------------------------------------------------------- SSL context of the HTTP clients


@pytest.fixture
def fresh_ssl_state(monkeypatch):
    """No shared SSL context yet and no trust-store variables; counts the default contexts built."""
    import httpcore2

    monkeypatch.setattr(session_module, "_SSL_CONTEXT", None, raising=False)
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    built = []
    real = httpcore2.default_ssl_context

    def counting(*args, **kwargs):
        context = real(*args, **kwargs)
        built.append(context)
        return context

    monkeypatch.setattr(httpcore2, "default_ssl_context", counting)
    return built


async def test_fresh_http_sessions_share_one_ssl_context(fresh_ssl_state, mcp_sse_url, mcp_http_url):
    for config in [{"transport": "sse", "url": mcp_sse_url}, {"url": mcp_http_url}] * 2:
        assert text_of(await call(config, "echo", {"text": "hi"})) == "hi"
    assert len(fresh_ssl_state) == 1


def _store(context):
    return context.verify_mode, context.check_hostname, context.verify_flags, context.options, context.cert_store_stats()


def test_shared_ssl_context_follows_the_trust_store_settings(fresh_ssl_state, monkeypatch, tmp_path):
    default = session_module._shared_ssl_context()
    assert session_module._shared_ssl_context() is default
    assert _store(default) == _store(httpx2.create_ssl_context())  # what a client of its own would build

    bundle = open("/etc/ssl/certs/ca-certificates.crt").read()
    end = "-----END CERTIFICATE-----"
    cafile = tmp_path / "one-ca.pem"
    cafile.write_text(bundle[: bundle.index(end) + len(end)] + "\n")
    monkeypatch.setenv("SSL_CERT_FILE", str(cafile))
    own = session_module._shared_ssl_context()
    assert own is not default and own.cert_store_stats()["x509_ca"] == 1

    monkeypatch.delenv("SSL_CERT_FILE")
    again = session_module._shared_ssl_context()
    assert again is not own and _store(again) == _store(default)
    assert len(fresh_ssl_state) == 4  # three shared ones in turn, and the reference above


@pytest.mark.parametrize(
    "options",
    [{}, {"headers": {"X-Probe": "p"}, "timeout": httpx2.Timeout(3.0, read=4.0), "auth": httpx2.BasicAuth("u", "p")}],
    ids=["defaults", "headers, timeout and auth"],
)
async def test_shared_context_client_is_the_sdks_default_client(options):
    from mcp.shared._httpx_utils import create_mcp_http_client

    ours, sdk = session_module._mcp_http_client(**options), create_mcp_http_client(**options)
    async with ours, sdk:
        for attribute in ("timeout", "headers", "follow_redirects", "max_redirects", "trust_env", "base_url"):
            assert getattr(ours, attribute) == getattr(sdk, attribute), attribute
        assert type(ours.auth) is type(sdk.auth)


async def test_a_replaced_default_factory_is_used(monkeypatch, fresh_ssl_state, mcp_http_url):
    built = []

    def factory(headers=None, timeout=None, auth=None):
        built.append(timeout)
        return httpx2.AsyncClient(headers=headers, timeout=timeout, auth=auth)

    monkeypatch.setattr(session_module, "create_mcp_http_client", factory)
    assert text_of(await call({"url": mcp_http_url}, "echo", {"text": "hi"})) == "hi"
    assert built == [httpx2.Timeout(30.0, read=300.0)]
    assert len(fresh_ssl_state) == 1 and session_module._SSL_CONTEXT is None  # the factory's own client
