"""Cost of ``traced`` beside a bare call and beside a plain OpenTelemetry decorator.

First without a tracer provider (the API hands out non-recording spans): a
wrapped function against the same function called bare, sync and async. Then,
after installing an SDK tracer provider, the wrapped function against the same
function under a decorator written directly against the OpenTelemetry API
(``start_as_current_span``, the static attributes, the error record). Both
tracers are obtained before the provider is installed, as at import time. The
spans of both sides are counted and compared, so they really did the same work.

    PYTHONPATH=build/dev/python python bench/bench_traced.py [--quick] [--rounds R]
"""

from __future__ import annotations

import functools
import inspect

import pairs
from opentelemetry import trace
from opentelemetry.sdk.trace import SpanProcessor, TracerProvider

from vorn_tools.code_interpreter import observability
from vorn_tools.code_interpreter.observability import SpanAttr, SpanName, traced
from vorn_tools.code_interpreter.redaction import qualified_type, redacted_message, redacted_traceback

STATIC = {SpanAttr.BACKEND: "bench", SpanAttr.TEMPLATE_ID: None}


def plain_traced(name, **static_attrs):
    """What a user would write with the OpenTelemetry API for the same spans."""
    tracer = trace.get_tracer("bench.plain")

    def record(span, exc):
        exc_type = qualified_type(exc)
        span.set_status(trace.Status(trace.StatusCode.ERROR, exc_type))
        span.add_event(
            "exception",
            {
                "exception.type": exc_type,
                "exception.message": redacted_message(exc),
                "exception.stacktrace": redacted_traceback(exc),
            },
        )

    def decorator(func):
        if inspect.iscoroutinefunction(func):

            @functools.wraps(func)
            async def async_wrapper(*args, **kwargs):
                with tracer.start_as_current_span(name, record_exception=False, set_status_on_exception=False) as span:
                    for key, value in static_attrs.items():
                        if value is not None:
                            span.set_attribute(key, value)
                    try:
                        return await func(*args, **kwargs)
                    except Exception as exc:
                        record(span, exc)
                        raise

            return async_wrapper

        @functools.wraps(func)
        def sync_wrapper(*args, **kwargs):
            with tracer.start_as_current_span(name, record_exception=False, set_status_on_exception=False) as span:
                for key, value in static_attrs.items():
                    if value is not None:
                        span.set_attribute(key, value)
                try:
                    return func(*args, **kwargs)
                except Exception as exc:
                    record(span, exc)
                    raise

        return sync_wrapper

    return decorator


def op(x, *, scale=2):
    return x * scale


async def op_async(x, *, scale=2):
    return x * scale


class SpanTally(SpanProcessor):
    """Span processor keeping (scope, name, attributes) of every ended span."""

    def __init__(self):
        self.ended = []

    def on_end(self, span):
        self.ended.append((span.instrumentation_scope.name, span.name, dict(span.attributes)))


TALLY = SpanTally()


def install_provider():
    if isinstance(trace.get_tracer_provider(), TracerProvider):
        return
    provider = TracerProvider()
    provider.add_span_processor(TALLY)
    trace.set_tracer_provider(provider)


def same_spans():
    ours = [(name, attrs) for scope, name, attrs in TALLY.ended if scope == "vorn_tools.code_interpreter"]
    plain = [(name, attrs) for scope, name, attrs in TALLY.ended if scope == "bench.plain"]
    assert ours and len(ours) == len(plain), (len(ours), len(plain))
    assert set(map(repr, ours)) == set(map(repr, plain)), "the two decorators recorded different spans"
    TALLY.ended.clear()


def no_spans():
    assert not TALLY.ended


def cases(quick: bool) -> list[pairs.Case]:
    assert observability._TRACING_AVAILABLE and trace.get_tracer_provider().__class__.__name__ == "ProxyTracerProvider"
    n_bare = 20_000 if quick else 100_000
    n_sdk = 2_000 if quick else 10_000
    ours_sync = traced(SpanName.EXECUTE_CODE, **STATIC)(op)
    ours_async = traced(SpanName.EXECUTE_CODE, **STATIC)(op_async)
    plain_sync = plain_traced(SpanName.EXECUTE_CODE, **STATIC)(op)
    plain_async = plain_traced(SpanName.EXECUTE_CODE, **STATIC)(op_async)
    assert ours_sync(21, scale=2) == op(21) == 42
    over = pairs.Limit.over(2e-6)
    return [
        pairs.Case("traced, no provider: sync call vs bare call", pairs.sync_loop(lambda: ours_sync(21, scale=2)),
                   pairs.sync_loop(lambda: op(21, scale=2)), n_bare, over, "ns", check=no_spans),
        pairs.Case("traced, no provider: await vs bare await", pairs.async_loop(lambda: ours_async(21, scale=2)),
                   pairs.async_loop(lambda: op_async(21, scale=2)), n_bare, over, "ns", check=no_spans),
        pairs.Case("traced, SDK provider: sync vs OTel-API decorator", pairs.sync_loop(lambda: ours_sync(21, scale=2)),
                   pairs.sync_loop(lambda: plain_sync(21, scale=2)), n_sdk, pairs.Limit.ratio(1.1), "us",
                   setup=install_provider, check=same_spans),
        pairs.Case("traced, SDK provider: async vs OTel-API decorator",
                   pairs.async_loop(lambda: ours_async(21, scale=2)),
                   pairs.async_loop(lambda: plain_async(21, scale=2)), n_sdk, pairs.Limit.ratio(1.1), "us",
                   setup=install_provider, check=same_spans),
    ]


if __name__ == "__main__":
    pairs.main(cases, __doc__)
