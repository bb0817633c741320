"""Tracing spans around sandbox operations, checked with the OpenTelemetry SDK."""

import asyncio
import inspect
import os
import subprocess
import sys
import textwrap

import pytest
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import NonRecordingSpan, StatusCode, use_span

from vorn_tools.code_interpreter import observability as obs
from vorn_tools.code_interpreter.observability import SpanAttr, SpanName, set_current_span_attributes, traced
from vorn_tools.code_interpreter.redaction import register_secret

SECRET = "obs-test-secret-7f3a9c2e"
register_secret(SECRET)


@pytest.fixture
def spans(monkeypatch):
    """Finished spans of a private SDK provider serving the module's tracer."""
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(obs, "_TRACING_AVAILABLE", True)
    monkeypatch.setattr(obs, "_tracer", provider.get_tracer("test"))
    yield exporter.get_finished_spans
    provider.shutdown()


def one_span(spans):
    (span,) = spans()
    return span


def run(fn, *args, **kwargs):
    """Call a wrapped operation, sync or async, and return its result."""
    result = fn(*args, **kwargs)
    return asyncio.run(result) if inspect.iscoroutinefunction(fn) else result


def test_vocabulary_is_plain_string_constants():
    names = {k: v for k, v in vars(SpanName).items() if k.isupper()}
    keys = {k: v for k, v in vars(SpanAttr).items() if k.isupper()}
    assert names == {
        "TEMPLATE_BUILD": "qx_sandbox.template.build",
        "CREATE": "qx_sandbox.sandbox.create",
        "EXECUTE_CODE": "qx_sandbox.execute_code",
        "EXECUTE_COMMAND": "qx_sandbox.execute_command",
        "UPLOAD": "qx_sandbox.file.upload",
        "DOWNLOAD": "qx_sandbox.file.download",
        "TERMINATE": "qx_sandbox.sandbox.terminate",
    }
    assert keys == {
        "BACKEND": "qx_sandbox.backend",
        "SANDBOX_ID": "qx_sandbox.sandbox_id",
        "TEMPLATE_ID": "qx_sandbox.template_id",
        "FILE_PATH": "qx_sandbox.file_path",
        "FILE_COUNT": "qx_sandbox.file_count",
        "TOTAL_BYTES": "qx_sandbox.total_bytes",
        "STATUS": "qx_sandbox.status",
    }
    assert SpanName.__bases__ == (object,) and SpanAttr.__bases__ == (object,)
    assert type(SpanName.CREATE) is str and type(SpanAttr.STATUS) is str
    assert SpanName.__doc__ == "Span names for the code-interpreter sandbox lifecycle."


def _sync_op(x):
    set_current_span_attributes(**{SpanAttr.SANDBOX_ID: "sb-1", SpanAttr.STATUS: None, SpanAttr.FILE_COUNT: 3})
    return x * 2


async def _async_op(x):
    await asyncio.sleep(0)
    set_current_span_attributes(**{SpanAttr.SANDBOX_ID: "sb-1", SpanAttr.STATUS: None})
    await asyncio.sleep(0)
    set_current_span_attributes(**{SpanAttr.FILE_COUNT: 3})
    return x * 2


@pytest.mark.parametrize("op", [_sync_op, _async_op], ids=["sync", "async"])
def test_attributes_in_order_none_skipped_falsy_kept(spans, op):
    static = {SpanAttr.BACKEND: "e2b", SpanAttr.TEMPLATE_ID: None, SpanAttr.TOTAL_BYTES: 0,
              SpanAttr.FILE_PATH: "", "qx_sandbox.flag": False}
    wrapped = traced(SpanName.EXECUTE_CODE, **static)(op)

    assert run(wrapped, 21) == 42
    assert run(wrapped, 1) == 2  # the captured mapping serves every call

    first, second = spans()
    assert first.name == second.name == "qx_sandbox.execute_code"
    assert list(first.attributes.items()) == [
        ("qx_sandbox.backend", "e2b"),
        ("qx_sandbox.total_bytes", 0),
        ("qx_sandbox.file_path", ""),
        ("qx_sandbox.flag", False),
        ("qx_sandbox.sandbox_id", "sb-1"),
        ("qx_sandbox.file_count", 3),
    ]
    assert first.status.status_code is StatusCode.UNSET and not first.events
    assert dict(second.attributes) == dict(first.attributes)


class Boom(ValueError):
    pass


def _sync_fail(cause):
    try:
        raise cause
    except KeyError as e:
        raise Boom(f"provider rejected key {SECRET}") from e


async def _async_fail(cause):
    await asyncio.sleep(0)
    _sync_fail(cause)


@pytest.mark.parametrize("op", [_sync_fail, _async_fail], ids=["sync", "async"])
def test_escaping_error_recorded_masked_and_reraised_unchanged(spans, op):
    cause = KeyError("k")
    wrapped = traced(SpanName.CREATE, **{SpanAttr.BACKEND: "bedrock"})(op)

    with pytest.raises(Boom) as info:
        run(wrapped, cause)

    assert str(info.value) == f"provider rejected key {SECRET}"  # the caller's object is untouched
    assert info.value.__cause__ is cause
    span = one_span(spans)
    qualified = f"{Boom.__module__}.{Boom.__qualname__}"
    assert span.status.status_code is StatusCode.ERROR
    assert span.status.description == qualified
    (event,) = span.events
    assert event.name == "exception"
    assert list(event.attributes) == ["exception.type", "exception.message", "exception.stacktrace"]
    assert event.attributes["exception.type"] == qualified
    assert event.attributes["exception.message"] == "provider rejected key [SECRET]"
    stack = event.attributes["exception.stacktrace"]
    assert stack.startswith("Traceback (most recent call last):")
    assert "KeyError: 'k'" in stack and "[SECRET]" in stack and SECRET not in stack


async def test_cancellation_is_not_an_error(spans):
    started = asyncio.Event()

    @traced(SpanName.EXECUTE_COMMAND)
    async def hang():
        started.set()
        await asyncio.Event().wait()

    task = asyncio.create_task(hang())
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task

    span = one_span(spans)
    assert span.end_time is not None
    assert span.status.status_code is StatusCode.UNSET and not span.events


async def _described(sandbox_id: str, *, timeout: int | None = 30) -> str:
    """Run something."""
    return sandbox_id


def _described_sync(path, /, mode="r", **extra):
    """Read something."""
    return path


class Sandbox:
    async def execute(self, code: str, timeout=None):
        """Execute code."""
        return (self, code, timeout)


@pytest.mark.parametrize(
    "func, is_async",
    [(_described, True), (_described_sync, False), (Sandbox.execute, True)],
    ids=["coroutine function", "plain function", "method"],
)
def test_wrapper_presents_the_wrapped_function(func, is_async):
    wrapped = traced(SpanName.UPLOAD)(func)

    assert inspect.iscoroutinefunction(wrapped) is is_async
    assert inspect.signature(wrapped) == inspect.signature(func)
    for attr in ("__name__", "__qualname__", "__doc__", "__module__", "__annotations__"):
        assert getattr(wrapped, attr) == getattr(func, attr), attr
    assert wrapped.__wrapped__ is func


async def test_method_binding_and_signature_of_bound_method(spans):
    class Traced(Sandbox):
        execute = traced(SpanName.EXECUTE_CODE)(Sandbox.execute)

    box = Traced()
    assert list(inspect.signature(box.execute).parameters) == ["code", "timeout"]
    assert await box.execute("print(1)", timeout=5) == (box, "print(1)", 5)
    assert one_span(spans).name == SpanName.EXECUTE_CODE


async def test_plain_function_returning_awaitable_gets_sync_wrapper(spans):
    ran = []

    async def body():
        ran.append(len(spans()))  # spans finished when the awaitable runs
        return "done"

    wrapped = traced(SpanName.DOWNLOAD)(lambda: body())
    assert not inspect.iscoroutinefunction(wrapped)

    awaitable = wrapped()
    assert len(spans()) == 1  # the span ended when the awaitable was handed back
    assert await awaitable == "done"
    assert ran == [1]


async def test_nested_spans_and_attribute_targets(spans):
    @traced("inner")
    async def inner():
        set_current_span_attributes(where="inner")

    @traced("outer")
    async def outer():
        set_current_span_attributes(before="outer")
        await inner()
        set_current_span_attributes(after="outer")

    await outer()

    inner_span, outer_span = spans()
    assert inner_span.parent.span_id == outer_span.context.span_id
    assert dict(inner_span.attributes) == {"where": "inner"}
    assert dict(outer_span.attributes) == {"before": "outer", "after": "outer"}


async def test_concurrent_operations_keep_their_own_spans(spans):
    gate = asyncio.Event()

    @traced(SpanName.EXECUTE_CODE)
    async def op(ident):
        set_current_span_attributes(**{SpanAttr.SANDBOX_ID: ident})
        await gate.wait()
        set_current_span_attributes(**{SpanAttr.STATUS: f"done-{ident}"})

    tasks = [asyncio.create_task(op(i)) for i in ("a", "b")]
    await asyncio.sleep(0)
    gate.set()
    await asyncio.gather(*tasks)

    got = sorted(tuple(s.attributes.values()) for s in spans())
    assert got == [("a", "done-a"), ("b", "done-b")]
    assert all(s.parent is None for s in spans())


def test_set_attributes_outside_traced_operations(spans):
    provider = TracerProvider()
    exporter = InMemorySpanExporter()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    # No current span: nothing happens.
    assert set_current_span_attributes(**{SpanAttr.BACKEND: "e2b"}) is None
    # The host's recording span is annotated.
    with provider.get_tracer("host").start_as_current_span("host-op"):
        set_current_span_attributes(**{SpanAttr.BACKEND: "e2b", SpanAttr.SANDBOX_ID: None})
    (host,) = exporter.get_finished_spans()
    assert dict(host.attributes) == {"qx_sandbox.backend": "e2b"}
    # A current span that does not record is left alone.
    quiet = _SpySpan(host.context)
    with use_span(quiet):
        set_current_span_attributes(**{SpanAttr.BACKEND: "e2b"})
    assert quiet.calls == []
    assert spans() == ()


class _SpySpan(NonRecordingSpan):
    def __init__(self, context):
        super().__init__(context)
        self.calls = []

    def set_attribute(self, key, value):
        self.calls.append((key, value))


class _FailingTracer:
    def start_as_current_span(self, *args, **kwargs):
        raise RuntimeError("tracer down")


def _sync_note(calls):
    calls.append("ran")


async def _async_note(calls):
    calls.append("ran")


@pytest.mark.parametrize("op", [_sync_note, _async_note], ids=["sync", "async"])
def test_tracing_api_failing_on_open_never_runs_the_operation(monkeypatch, op):
    calls = []
    monkeypatch.setattr(obs, "_TRACING_AVAILABLE", True)
    monkeypatch.setattr(obs, "_tracer", _FailingTracer())
    with pytest.raises(RuntimeError, match="tracer down"):
        run(traced("x")(op), calls)
    assert calls == []


@pytest.mark.parametrize("op", [_sync_fail, _async_fail], ids=["sync", "async"])
def test_failure_while_recording_replaces_the_error(spans, monkeypatch, op):
    def broken(exc):
        raise LookupError("masking engine down")

    monkeypatch.setattr(obs, "redacted_traceback", broken)
    with pytest.raises(LookupError) as info:
        run(traced("x")(op), KeyError("k"))
    assert isinstance(info.value.__context__, Boom)
    assert one_span(spans).end_time is not None


def _run_python(code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=dict(os.environ), timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


NO_OP_CHECKS = textwrap.dedent("""
    import asyncio, inspect
    from vorn_tools.code_interpreter import observability as obs

    assert obs._TRACING_AVAILABLE is False and obs.trace is None and obs._tracer is None

    async def op(x, *, y=1):
        "doc"
        if x == "fail":
            raise err
        return [x, y]

    err = ValueError("kept")
    wrapped = obs.traced(obs.SpanName.EXECUTE_CODE, **{obs.SpanAttr.BACKEND: "e2b"})(op)
    assert inspect.iscoroutinefunction(wrapped) and wrapped.__name__ == "op" and wrapped.__doc__ == "doc"
    assert str(inspect.signature(wrapped)) == "(x, *, y=1)"
    assert asyncio.run(wrapped("a", y=2)) == ["a", 2]
    try:
        asyncio.run(wrapped("fail"))
    except ValueError as e:
        assert e is err and str(e) == "kept"
    else:
        raise AssertionError("no error")
    assert obs.set_current_span_attributes(**{obs.SpanAttr.STATUS: "success"}) is None
    with obs._start_span("x", a=1) as span:
        assert span is None
    print("no-op ok")
""")

BREAKERS = {
    "api not importable": "import sys; sys.modules['opentelemetry'] = None",
    "get_tracer raises": textwrap.dedent("""
        import opentelemetry.trace
        def get_tracer(*a, **k):
            raise RuntimeError("no tracer")
        opentelemetry.trace.get_tracer = get_tracer
    """),
}


@pytest.mark.parametrize("breaker", list(BREAKERS.values()), ids=list(BREAKERS))
def test_no_op_mode_when_the_api_is_unusable(breaker):
    assert _run_python(breaker + NO_OP_CHECKS).strip() == "no-op ok"


def test_probe_asks_once_for_a_tracer_by_instrumentation_name():
    out = _run_python("""
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

        calls = []
        real_get_tracer = trace.get_tracer
        def get_tracer(*args, **kwargs):
            calls.append((args, kwargs))
            return real_get_tracer(*args, **kwargs)
        trace.get_tracer = get_tracer

        from vorn_tools.code_interpreter import observability as obs

        exporter = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(exporter))
        trace.set_tracer_provider(provider)  # configured by the host after the import
        obs.traced("late")(lambda: None)()
        obs.traced("again")(lambda: None)()
        print(calls)
        print(obs._TRACING_AVAILABLE, [s.name for s in exporter.get_finished_spans()])
    """)
    assert out.splitlines() == ["[(('vorn_tools.code_interpreter',), {})]", "True ['late', 'again']"]


SPAN_WORK_SCRIPT = """
    import asyncio
    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
    from vorn_tools.code_interpreter import observability as obs

    masked = []
    real_traceback = obs.redacted_traceback
    def counting_traceback(exc):
        masked.append(str(exc))
        return real_traceback(exc)
    obs.redacted_traceback = counting_traceback

    @obs.traced("sync-op")
    def fail(tag):
        raise ValueError(tag)

    @obs.traced("async-op")
    async def afail(tag):
        await asyncio.sleep(0)
        raise ValueError(tag)

    @obs.traced("probe")
    def current():
        return trace.get_current_span()

    def run_both(tag):
        for call in (lambda: fail(tag), lambda: asyncio.run(afail(tag))):
            try:
                call()
            except ValueError:
                pass

    run_both("before")
    print(masked, current() is trace.INVALID_SPAN)
    exporter = InMemorySpanExporter()
    PROVIDER
    trace.set_tracer_provider(provider)
    run_both("after")
    print(masked, [s.name for s in exporter.get_finished_spans()])
"""

PROVIDERS = {
    "sdk provider": (
        "provider = TracerProvider(); provider.add_span_processor(SimpleSpanProcessor(exporter))",
        ["['after', 'after'] ['sync-op', 'async-op']"],
    ),
    "no-op provider": ("provider = trace.NoOpTracerProvider()", ["[] []"]),
}


@pytest.mark.parametrize("provider", list(PROVIDERS), ids=list(PROVIDERS))
def test_no_span_work_until_a_recording_provider_is_installed(provider):
    setup, expected_after = PROVIDERS[provider]
    out = _run_python(SPAN_WORK_SCRIPT.replace("PROVIDER", setup))
    before, after = out.splitlines()
    # Nothing records yet: errors pass unrecorded, unmasked, and the current span stays the host's.
    assert before == "[] True"
    # Installed after the first calls, the provider serves the very next ones.
    assert [after] == expected_after


def test_recording_host_span_stays_hidden_without_a_global_provider():
    out = _run_python("""
        from opentelemetry.sdk.trace import TracerProvider
        from vorn_tools.code_interpreter import observability as obs

        host = TracerProvider().get_tracer("host")  # records, but is not the global provider

        @obs.traced("op")
        def op():
            obs.set_current_span_attributes(inner="set")

        with host.start_as_current_span("host-op") as span:
            op()
            obs.set_current_span_attributes(outer="set")
        print(sorted(span.attributes))
    """)
    assert out.strip() == "['outer']"


@pytest.mark.parametrize("op", [_sync_op, _async_op], ids=["sync", "async"])
def test_a_replaced_span_scope_is_used(spans, monkeypatch, op):
    opened = []
    real_start = obs._start_span

    def start(name, **attrs):
        opened.append((name, attrs))
        return real_start(name, **attrs)

    monkeypatch.setattr(obs, "_start_span", start)
    wrapped = traced(SpanName.EXECUTE_CODE, **{SpanAttr.BACKEND: "e2b"})(op)
    assert run(wrapped, 2) == 4
    assert opened == [(SpanName.EXECUTE_CODE, {SpanAttr.BACKEND: "e2b"})]
    assert one_span(spans).attributes[SpanAttr.BACKEND] == "e2b"


class _Recorder:
    """Says it records, and keeps what is set on it; not a span by itself."""

    def __init__(self, *args):
        super().__init__(*args)
        self.set = {}

    def is_recording(self):
        return True

    def set_attribute(self, key, value):
        self.set[key] = value


class _RecordingSpy(_Recorder, NonRecordingSpan):
    def __init__(self):
        super().__init__(NonRecordingSpan(None).get_span_context())


class _OneContextStore:
    """A runtime context store of the host's own, always giving one context."""

    def __init__(self, context):
        self.context = context

    def get_current(self):
        return self.context

    def attach(self, context):
        raise AssertionError("not used")

    def detach(self, token):
        raise AssertionError("not used")


@pytest.mark.parametrize("how", ["attached", "attached non-span", "replaced lookup", "replaced store"])
def test_current_span_is_the_one_the_tracing_api_gives(monkeypatch, how):
    # the current span is whatever the API's own lookup gives, whichever way it is found
    from opentelemetry import context as otel_context
    from opentelemetry import trace as otel_trace
    from opentelemetry.trace.propagation import _SPAN_KEY

    monkeypatch.setattr(obs, "_TRACING_AVAILABLE", True)
    target = _Recorder() if how == "attached non-span" else _RecordingSpy()
    token = None
    if how in ("attached", "attached non-span"):
        token = otel_context.attach(otel_context.set_value(_SPAN_KEY, target))
    elif how == "replaced lookup":
        monkeypatch.setattr(otel_trace, "get_current_span", lambda context=None: target)
    else:
        store = _OneContextStore(otel_context.set_value(_SPAN_KEY, target, otel_context.Context()))
        monkeypatch.setattr(otel_context, "_RUNTIME_CONTEXT", store)
    try:
        set_current_span_attributes(**{SpanAttr.SANDBOX_ID: "sb-9"})
        seen = obs.trace.get_current_span()
    finally:
        if token is not None:
            otel_context.detach(token)
    if how == "attached non-span":
        assert target.set == {} and seen is otel_trace.INVALID_SPAN
    else:
        assert target.set == {SpanAttr.SANDBOX_ID: "sb-9"} and seen is target
    if token is not None:
        set_current_span_attributes(**{SpanAttr.STATUS: "later"})  # detached: nothing current any more
        assert SpanAttr.STATUS not in target.set
