"""``ExecutionResult.create`` beside building the same record directly.

The plain side passes every field to the model's constructor itself, with the
text and the exit code worked out by hand, as a caller without ``create``
would. Both sides build equal records, which is checked.

    PYTHONPATH=build/dev/python python bench/bench_result_create.py [--quick] [--rounds R]
"""

from __future__ import annotations

import pairs

from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus
from vorn_tools.code_interpreter.redaction import redacted_message

SUCCESS = ExecutionStatus.SUCCESS
ERROR = ExecutionStatus.ERROR
FAILURE = ValueError("division by zero")


def create_success():
    return ExecutionResult.create(SUCCESS, "print(6 * 7)", "42\n", "", "", 12)


def direct_success():
    return ExecutionResult(status=SUCCESS, code="print(6 * 7)", stdout="42\n", stderr="", text="42\n", error="",
                           exit_code=0, duration_ms=12, failure=None)


def create_error():
    return ExecutionResult.create(ERROR, "1 / 0", "", "Traceback ...", FAILURE, 3)


def direct_error():
    error = redacted_message(FAILURE)
    return ExecutionResult(status=ERROR, code="1 / 0", stdout="", stderr="Traceback ...", text=error, error=error,
                           exit_code=1, duration_ms=3, failure=None)


def same(a, b):
    def check():
        assert a() == b(), "the two sides build different records"

    return check


def cases(quick: bool) -> list[pairs.Case]:
    n = 5_000 if quick else 30_000
    limit = pairs.Limit.ratio(1.3)
    return [
        pairs.Case("ExecutionResult.create vs model constructor", pairs.sync_loop(create_success),
                   pairs.sync_loop(direct_success), n, limit, "ns", check=same(create_success, direct_success)),
        pairs.Case("ExecutionResult.create with an exception vs constructor", pairs.sync_loop(create_error),
                   pairs.sync_loop(direct_error), n, limit, "ns", check=same(create_error, direct_error)),
    ]


if __name__ == "__main__":
    pairs.main(cases, __doc__)
