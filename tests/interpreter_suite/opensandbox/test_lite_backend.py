"""OpenSandboxLite against the loopback emulator: the relay and the IPython
daemon really run (under this interpreter), in a per-sandbox directory."""

from __future__ import annotations

import asyncio
import importlib
import logging
import os
import sys
from types import SimpleNamespace

import pytest

LITE_MODULE = "vorn_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox"
PREFIX = "/tmp/.qx_lite"


@pytest.fixture
def lite():
    return importlib.import_module(LITE_MODULE)


@pytest.fixture
def lite_emulator(opensandbox_emulator):
    """Commands name the runtime prefix literally; it lands in the sandbox's directory."""
    opensandbox_emulator.mapped_paths = [PREFIX]
    opensandbox_emulator.executables = {"python3": f'#!/bin/sh\nexec "{sys.executable}" "$@"\n'}
    return opensandbox_emulator


@pytest.fixture
async def box(lite, lite_emulator, make_sandbox):
    return await make_sandbox(lite.OpenSandboxLite)


def root_of(emulator, sandbox):
    return emulator.sandboxes[sandbox.sandbox_id].root


# ----------------------------------------------------------- creation


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {"language": "bash"}),
        ((None, "d", "http", "img", True, 5, "bash"), {}),
        ((), {"language": "bash", "snapshot_id": "s", "snapshot_name": "n"}),
    ],
    ids=["keyword", "seventh-positional", "before-own-argument-checks"],
)
async def test_create_rejects_other_languages_before_any_request(lite, lite_emulator, args, kwargs):
    with pytest.raises(ValueError, match=r"^OpenSandboxLite only supports Python, got: bash$"):
        await lite.OpenSandboxLite.create(*args, **kwargs)
    assert lite_emulator.requests == []


async def test_create_rejects_arguments_that_do_not_bind(lite, lite_emulator):
    with pytest.raises(TypeError):
        await lite.OpenSandboxLite.create(*range(15))
    assert lite_emulator.requests == []


async def test_create_writes_programs_and_keeps_language_case(lite, lite_emulator, make_sandbox):
    sandbox = await make_sandbox(lite.OpenSandboxLite, language="PYTHON", env={"EXTRA": "1"})
    assert isinstance(sandbox, lite.OpenSandboxLite)
    assert (sandbox.language, sandbox._interpreter, sandbox._BACKEND) == ("PYTHON", None, "opensandbox-lite")
    record = lite_emulator.sandboxes[sandbox.sandbox_id]
    assert record.request["entrypoint"] == ["tail", "-f", "/dev/null"]
    assert record.request["env"]["EXTRA"] == "1" and "JUPYTER_TOKEN" in record.request["env"]
    assert record.commands[-1] == "python3 -u /tmp/.qx_lite_client.py /tmp/.qx_lite launch"
    with open(record.host_path("/tmp/.qx_lite_daemon.py")) as handle:
        assert handle.read() == importlib.import_module(
            "vorn_tools.code_interpreter.code_sandbox.opensandbox_lite_scripts"
        ).DAEMON_SOURCE


async def test_failed_launch_is_a_start_error(lite, lite_emulator, make_sandbox):
    from vorn_tools.code_interpreter.errors import SandboxStartError, Stage

    lite_emulator.executables = {"python3": "#!/bin/sh\necho boom >&2\nexit 1\n"}
    with pytest.raises(SandboxStartError) as caught:
        await make_sandbox(lite.OpenSandboxLite, create_retries=1)
    assert "Failed to start OpenSandbox: boom" in str(caught.value)
    assert caught.value.stage == Stage.INTERPRETER_INIT
    assert all(s.killed for s in lite_emulator.sandboxes.values())


# ------------------------------------------------------------ running


async def test_state_persists_and_output_streams(box):
    seen = []
    first = await box.execute_code("x = 41\nprint('a\\rb')\nprint('c')", on_stdout=seen.append)
    assert (first.status.value, first.stdout, first.exit_code) == ("success", "a\rb\nc", 0)
    assert seen == ["a\rb", "c"]
    second = await box.execute_code("import sys\nprint(x + 1)\nprint('warn', file=sys.stderr)")
    assert (second.status.value, second.stdout, second.stderr) == ("success", "42", "warn")


async def test_error_carries_name_and_value(box):
    result = await box.execute_code("print('before')\n1 / 0")
    assert result.status.value == "error"
    assert result.error == result.text == "ZeroDivisionError: division by zero"
    assert result.exit_code == 1
    assert result.stdout == "before"


async def test_timeout_interrupts_and_keeps_state(box, backend_logs):
    await box.execute_code("kept = 7")
    result = await box.execute_code("import time\nprint('started')\ntime.sleep(60)", timeout=1)
    assert result.status.value == "timeout"
    assert result.error == "Execution exceeded timeout of 1 seconds"
    after = await box.execute_code("print(kept)")
    assert (after.status.value, after.stdout) == ("success", "7")


async def test_timeout_of_a_cell_that_ignores_interrupts_restarts_the_interpreter(box):
    await box.execute_code("kept = 7")
    code = "import signal, time\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\ntime.sleep(60)"
    result = await box.execute_code(code, timeout=1)
    assert result.status.value == "timeout"
    assert result.error == (
        "Execution exceeded timeout of 1 seconds The code did not stop when interrupted, so the interpreter "
        "was restarted; variables and imports from earlier calls are gone."
    )
    after = await box.execute_code("print(kept)")
    assert after.error == "NameError: name 'kept' is not defined"


async def test_overlapping_call_gets_busy(box, lite_emulator):
    flag = os.path.join(root_of(lite_emulator, box), "running")
    first = asyncio.create_task(
        box.execute_code(f"import time\nopen({flag!r}, 'w').close()\ntime.sleep(2)\nprint('done')")
    )
    while not os.path.exists(flag):
        await asyncio.sleep(0.05)
    second = await box.execute_code("print('other')")
    assert (second.status.value, second.error, second.stdout) == (
        "error",
        "RUNTIME_ERROR: error running codes session is busy",
        "",
    )
    assert (await first).stdout == "done"


async def test_dead_interpreter_fails_the_call_and_a_fresh_one_serves_the_next(box, lite, caplog):
    caplog.set_level(logging.WARNING, logger=LITE_MODULE)
    await box.execute_code("kept = 1")
    died = await box.execute_code("import os, sys\nprint('one')\nprint('two')\nsys.stdout.flush()\nimport time\ntime.sleep(0.5)\nos._exit(3)")
    assert died.status.value == "error"
    assert died.error == lite.LiteErrorMessage.INTERPRETER_DIED
    assert died.stdout == "one\ntwo"
    after = await box.execute_code("print('alive')\nprint('kept' in globals())")
    assert (after.status.value, after.stdout) == ("success", "alive\nFalse")


async def test_uploaded_file_is_read_by_the_cell(box):
    from vorn_inference.schema import Attachment

    attachment = Attachment("data.txt", b"payload-1")
    code = "import os\nprint(open(os.environ['SANDBOX_ROOT'] + '/tmp/files/data.txt').read())"
    result = await box.execute_code(code, files=[attachment])
    assert (result.status.value, result.stdout) == ("success", "payload-1")


async def test_unconnected_instance_raises(lite):
    from vorn_tools.code_interpreter.errors import SandboxNotInitializedError

    with pytest.raises(SandboxNotInitializedError, match="Sandbox is not initialized"):
        await lite.OpenSandboxLite().execute_code("print(1)")


# -------------------------------------------------- lines and reports


@pytest.mark.parametrize(
    "words, line",
    [
        ((), "python3 -u /tmp/.qx_lite_client.py /tmp/.qx_lite"),
        (("settle", "5"), "python3 -u /tmp/.qx_lite_client.py /tmp/.qx_lite settle 5"),
        (("a b",), "python3 -u /tmp/.qx_lite_client.py /tmp/.qx_lite 'a b'"),
        (("",), "python3 -u /tmp/.qx_lite_client.py /tmp/.qx_lite ''"),
        (("it's",), "python3 -u /tmp/.qx_lite_client.py /tmp/.qx_lite 'it'\"'\"'s'"),
    ],
)
def test_relay_command_line(lite, words, line):
    assert lite.OpenSandboxLite._relay(*words) == line


@pytest.mark.parametrize(
    "text, line",
    [('"x', '"x'), ('"a\\u00e9"\n', "aé"), ("Traceback (most recent call last):\n\n", "Traceback (most recent call last):")],
)
def test_decode_line(lite, text, line):
    assert lite._decode_line(text) == line


@pytest.mark.parametrize("messages", [None, []])
def test_joined_of_nothing_is_empty(lite, messages):
    assert lite._joined(messages) == ""


MARK = "QX_LITE_REPORT:n1:"


def execution(stdout=(), stderr=()):
    msg = lambda t: SimpleNamespace(text=t)  # noqa: E731
    return SimpleNamespace(logs=SimpleNamespace(stdout=[msg(t) for t in stdout], stderr=[msg(t) for t in stderr]))


@pytest.mark.parametrize(
    "report, status, stdout, stderr, error",
    [
        ({"busy": True, "daemon": "died"}, "error", "", "", "RUNTIME_ERROR: error running codes session is busy"),
        ({"daemon": "failed", "log": ""}, "error", "", "", "The Python interpreter failed to start: "),
        ({"daemon": "failed"}, "error", "", "", "The Python interpreter failed to start: "),
        ({"daemon": "error", "log": "x"}, "error", "", "", "The Python interpreter failed while running this code: x"),
        ({"result": "3"}, "success", '"a"\n3', "e\nQX_LITE_REPORT:other:{}", ""),
        ({"result": ""}, "success", '"a"', "e\nQX_LITE_REPORT:other:{}", ""),
        ({"error": {"name": "KeyboardInterrupt", "value": ""}}, "error", '"a"', "e\nQX_LITE_REPORT:other:{}",
         "KeyboardInterrupt: "),
    ],
)
def test_report_result(lite, report, status, stdout, stderr, error):
    box = lite.OpenSandboxLite()
    run = execution(stdout=['"\\"a\\""\n'], stderr=['"e"', "QX_LITE_REPORT:other:{}", MARK + "{}"])
    result = box._report_result("code", 0.0, run, report, MARK)
    assert (result.status.value, result.stdout, result.stderr, result.error) == (status, stdout, stderr, error)


async def test_host_limit_before_init_still_times_out(box, lite, monkeypatch, caplog):
    caplog.set_level(logging.WARNING, logger=LITE_MODULE)
    # A host limit shorter than the server's: the wait gives up first, before
    # the emulator has sent the command's init message.
    grace = SimpleNamespace(**{k: getattr(lite.LiteConfig, k) for k in dir(lite.LiteConfig) if k.isupper()})
    grace.STREAM_GRACE_SECONDS = -0.5
    monkeypatch.setattr(lite, "LiteConfig", grace)
    result = await box.execute_code("import time\ntime.sleep(60)", timeout=1)
    assert (result.status.value, result.error) == ("timeout", "Execution exceeded timeout of 1 seconds")
    assert not [r for r in caplog.records if r.name == LITE_MODULE]


async def test_failed_settle_logs_and_keeps_plain_timeout(box, lite_emulator, caplog):
    caplog.set_level(logging.WARNING, logger=LITE_MODULE)
    lite_emulator.command_handler = lambda command: ([], [], 0)
    result = await box.execute_code("print(1)", timeout=1)
    # No report and within the budget: the relay failed.
    assert result.error == "OpenSandboxLite could not run the code (exit code 0): "
    assert await box._settle() is False
    warnings = [r.getMessage() for r in caplog.records if r.name == LITE_MODULE]
    assert len(warnings) == 1 and warnings[0].startswith(
        "Failed to settle the OpenSandboxLite interpreter after a timeout: "
    )


MALFORMED = "OpenSandboxLite received a malformed report from its relay, so the outcome of this code is unknown: "


def scripted_report(payload, stdout=('"a"',)):
    """A relay stand-in that prints `stdout` and then a report line carrying `payload`."""

    def handler(command):
        nonce = command.split()[-1]
        return list(stdout), ['"e"', "QX_LITE_REPORT:" + nonce + ":" + payload], 0

    return handler


@pytest.mark.parametrize(
    "payload, shown",
    [
        ("[1, 2]", "[1, 2]"),
        ('"text"', "text"),
        ("null", "null"),
        ('{"error": "x"}', '{"error": "x"}'),
        ('{"error": {"name": "E"}}', '{"error": {"name": "E"}}'),
        ('{"error": {"name": "E", "value": 1}}', '{"error": {"name": "E", "value": 1}}'),
        ('{"error": null}', '{"error": null}'),
        ('{"result": 3}', '{"result": 3}'),
        ('{"daemon": "failed", "log": 5}', '{"daemon": "failed", "log": 5}'),
        ('{"daemon": "error", "log": ["x"]}', '{"daemon": "error", "log": ["x"]}'),
        ('{"daemon": "failed", "log": "t", ', '{"daemon": "failed", "log": "t", '),
        ("not json", "not json"),
        ('{"daemon": "bogus"}', '{"daemon": "bogus"}'),
        ('{"daemon": 2, "result": "1"}', '{"daemon": 2, "result": "1"}'),
        ('{"daemon": null}', '{"daemon": null}'),
        ('{"daemon": ""}', '{"daemon": ""}'),
        ('{"daemon": "Died"}', '{"daemon": "Died"}'),
    ],
)
async def test_malformed_report_is_an_error_result(box, lite_emulator, payload, shown):
    lite_emulator.command_handler = scripted_report(payload)
    result = await box.execute_code("print('a')")
    assert result.status.value == "error"
    assert result.error == result.text == MALFORMED + shown
    assert (result.stdout, result.stderr, result.exit_code) == ("a", "e", 1)


async def test_malformed_report_is_masked_and_cut(box, lite_emulator):
    from vorn_tools.code_interpreter.redaction import register_secret

    register_secret("lite-report-secret-42")
    lite_emulator.command_handler = scripted_report("[" + '"lite-report-secret-42", ' * 100 + "0]")
    result = await box.execute_code("print('a')")
    assert result.error.startswith(MALFORMED + "[") and result.error.endswith("...")
    assert "lite-report-secret-42" not in result.error
    assert len(result.error) < len(MALFORMED) + 600


DEEP = 200_000


@pytest.mark.parametrize("payload", ["[" * DEEP + "]" * DEEP, '{"result": ' + "[" * DEEP + "]" * DEEP + "}"],
                         ids=["array", "inside-a-done-report"])
async def test_report_too_deep_to_decode_is_malformed(box, lite_emulator, caplog, payload):
    caplog.set_level(logging.DEBUG)
    lite_emulator.command_handler = scripted_report(payload)
    result = await box.execute_code("print('a')")
    assert (result.status.value, result.error) == ("error", MALFORMED + payload[:500] + "...")
    assert (result.stdout, result.stderr, result.exit_code) == ("a", "e", 1)
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR or r.exc_info] == []


@pytest.mark.parametrize(
    "payload, status, error",
    [
        ('{"daemon": "failed"}', "error", "The Python interpreter failed to start: "),
        ('{"error": {"name": "E", "value": ""}, "result": "1"}', "error", "E: "),
        ('{"result": ""}', "success", ""),
    ],
)
async def test_well_formed_scripted_reports_still_decide(box, lite_emulator, payload, status, error):
    lite_emulator.command_handler = scripted_report(payload)
    result = await box.execute_code("print('a')")
    assert (result.status.value, result.error) == (status, error)


async def test_output_printed_right_before_the_interpreter_dies_is_kept(box, lite):
    died = await box.execute_code("import os, sys\nprint('last words')\nsys.stdout.write('unfinished')\nos._exit(3)")
    assert (died.status.value, died.error) == ("error", lite.LiteErrorMessage.INTERPRETER_DIED)
    assert died.stdout == "last words\nunfinished"
