"""The relay and the interpreter daemon run for real, under a throwaway prefix."""

import json
import os
import signal
import socket
import subprocess
from pathlib import Path

import pytest

pytest.importorskip("IPython")

from .harness import DAEMON_SOURCE, EMBEDDED, LIMIT, MARK, RELAY_SOURCE, REPORT_MARK, Lite, wait_until  # noqa: E402


@pytest.fixture
def lite():
    runtime = Lite()
    yield runtime
    runtime.close()


@pytest.fixture
def warm(lite):
    """A runtime whose daemon was launched the way creation does it, and is listening."""
    lite.launch()
    lite.ready()
    return lite


STDIN_TEXT = "{} was called, but this frontend does not support input requests."

# code, stdout lines, stderr lines, done report, exit code
CELLS = {
    "output and last value": (
        'print("a")\nprint("b", 2)\n40 + 2\n', ["a", "b 2"], [], {"result": "42"}, 0),
    "no value displayed": ("x = 1\nNone\n", [], [], {}, 0),
    "trailing semicolon hides the value": ("3;\n", [], [], {}, 0),
    "last displayed value wins": ("get_ipython().displayhook(1)\n2\n", [], [], {"result": "2"}, 0),
    "display data is dropped": (
        "from IPython.display import display, HTML\ndisplay(HTML('<b>x</b>'))\n", [], [], {}, 0),
    "carriage return stays in its line": ('print("a\\rb")\n', ["a\rb"], [], {}, 0),
    "partial last line": ('import sys\n_ = sys.stdout.write("a")\n', ["a"], [], {}, 0),
    "stderr lines": ('import sys\nprint("x", file=sys.stderr)\nprint("y")\n', ["y"], ["x"], {}, 0),
    "non-ascii and invalid utf-8": (
        'import os\n_ = os.write(1, "\u00e9\u4e2d\U0001f600\\n".encode() + b"\\xff!\\n")\n',
        ["\u00e9\u4e2d\U0001f600", "\ufffd!"], [], {}, 0),
    "the end mark written by the cell is cut out": (
        "import os\n_ = os.write(1, b'ab' + %r + b'cd\\n')\n" % MARK, ["ab", "cd"], [], {}, 0),
    "a line that looks like a report": (
        'print("QX_LITE_REPORT:{nonce}:{{}}")\n', ["QX_LITE_REPORT:{nonce}:{{}}"], [], {}, 0),
    "raised error, no traceback printed": (
        'print("before")\nraise ValueError("bad value")\n', ["before"], [],
        {"error": {"name": "ValueError", "value": "bad value"}}, 1),
    "syntax error runs nothing": (
        'print("never")\ndef f(:\n', [], [], {"error": {"name": "SyntaxError"}}, 1),
    "input is refused": (
        "input('? ')\n", [], [],
        {"error": {"name": "StdinNotImplementedError", "value": STDIN_TEXT.format("raw_input")}}, 1),
    "getpass is refused": (
        "import getpass\ngetpass.getpass()\n", [], [],
        {"error": {"name": "StdinNotImplementedError", "value": STDIN_TEXT.format("getpass")}}, 1),
    "stdout is a text stream": ("import sys\nsys.stdout.encoding, sys.stdout.writable()\n", [], [],
                                {"result": "('utf-8', True)"}, 0),
    "stdout has no byte layer": (
        "import sys\nsys.stdout.buffer\n", [], [], {"error": {"name": "AttributeError"}}, 1),
    "sys.exit does not end the interpreter": (
        "import sys\nsys.exit(3)\n", [], None, {"error": {"name": "SystemExit", "value": "3"}}, 1),
    "value and error together": (
        "get_ipython().displayhook(5)\n1/0\n", [], [],
        {"result": "5", "error": {"name": "ZeroDivisionError", "value": "division by zero"}}, 1),
}


@pytest.mark.parametrize("code, stdout, stderr, report, exit_code", CELLS.values(), ids=CELLS.keys())
def test_cell_through_relay(warm, code, stdout, stderr, report, exit_code):
    nonce = warm.write_cell("")
    Path(warm.cell_path(nonce)).write_text(code.replace("{nonce}", nonce).replace("{{}}", "{}"), encoding="utf-8")
    outcome = warm.relay("run", warm.cell_path(nonce), nonce, nonce=nonce)

    assert outcome.code == exit_code, outcome
    assert outcome.stdout == [line.replace("{nonce}", nonce).replace("{{}}", "{}") for line in stdout]
    if stderr is not None:
        assert outcome.stderr == stderr
    assert len(outcome.reports) == 1
    got = outcome.report
    if report.get("error", {}).keys() == {"name"}:  # the message is the interpreter's own
        assert got["error"]["name"] == report["error"]["name"]
        got = {**got, "error": {"name": got["error"]["name"]}}
    assert got == report
    # Relayed lines are JSON string literals in pure ASCII; the report is the last line
    # of stderr, in the default one-line JSON rendering.
    assert all(line.startswith('"') and line.isascii() for line in outcome.out + outcome.err[:-1])
    assert outcome.err[-1] == REPORT_MARK + nonce + ":" + json.dumps(outcome.report) + "\n"
    assert not os.path.exists(warm.cell_path(nonce))


def test_state_persists_and_only_a_fresh_start_reports_restarted(lite):
    first = lite.run("import math\nvalue = 6\n")  # no launch: the run starts the daemon
    assert (first.code, first.report) == (0, {"restarted": True})
    second = lite.run("value * 7, math.pi > 3\n")
    assert (second.code, second.report) == (0, {"result": "(42, True)"})
    relaunch = lite.relay("launch")
    assert (relaunch.code, relaunch.out, relaunch.err) == (0, [], [])
    assert lite.run("value\n").report == {"result": "6"}


def test_run_waits_for_a_daemon_still_starting(lite):
    lite.launch()  # no readiness wait, as at creation
    outcome = lite.run("1\n")
    assert (outcome.code, outcome.report) == (0, {"result": "1"})
    assert lite.log().count("ready pid=") == 1


def test_leftover_socket_file_and_foreign_pid_mean_no_daemon(lite):
    Path(lite.sock).write_text("stale")
    Path(lite.prefix + ".pid").write_text(" %d\n" % os.getpid())  # alive, but not the daemon
    outcome = lite.run("2\n")
    assert outcome.report == {"result": "2", "restarted": True}
    assert lite.pid() != os.getpid() and lite.is_daemon(lite.pid())


def test_busy_interrupt_and_sigint_handler_restored(warm):
    # The cell replaces the SIGINT handler; the next cell must get the daemon's back.
    assert warm.run("import signal\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\n").code == 0
    long_cell = (
        "import time\ncaught = False\nprint('started', flush=True)\n"
        "try:\n    time.sleep(300)\nexcept KeyboardInterrupt:\n    caught = True\n    raise\n")
    proc, _ = warm.start_run(long_cell, wait_for="started")

    busy = warm.run("never_defined = 1\n")
    assert (busy.code, busy.report) == (4, {"busy": True})
    assert not os.path.exists(warm.cell_path(busy.nonce))
    assert warm.exchange(b'{"ping": true}\n') == [{"t": "busy"}]

    proc.kill()  # the relay goes away: its connection ends and the cell is interrupted
    proc.wait(LIMIT)
    settle = warm.settle(30)
    assert (settle.code, [json.loads(line) for line in settle.out]) == (0, [{"restarted": False}])
    after = warm.run("caught, 'never_defined' in dir()\n")
    assert after.report == {"result": "(True, False)"}


def test_end_of_stream_during_a_cell_interrupts_it(warm):
    # The daemon's interrupt path as seen on the wire: a client that hangs up mid-cell.
    nonce = warm.write_cell("import time\nprint('go', flush=True)\ntime.sleep(300)\n")
    with warm.connect() as sock:
        sock.sendall(json.dumps({"path": warm.cell_path(nonce)}).encode() + b"\n")
        first = b""
        while not first.endswith(b"\n"):
            first += sock.recv(1)
        assert json.loads(first) == {"t": "out", "d": "go"}
        sock.shutdown(socket.SHUT_WR)  # end of stream: the watcher interrupts the cell
        frames = [json.loads(line) for line in _read_all(sock).splitlines()]
    assert frames[-1] == {"t": "done", "report": {"error": {"name": "KeyboardInterrupt", "value": ""}}}


def _read_all(sock):
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


def test_daemon_death_is_reported_and_a_fresh_daemon_is_ready(warm):
    assert warm.run("kept = 1\n").code == 0
    old = warm.pid()
    died = warm.run("import os\nos._exit(0)\n")
    assert (died.code, died.report) == (5, {"daemon": "died"})
    new = warm.pid()
    assert new != old and warm.is_daemon(new)
    after = warm.run("'kept' in dir()\n")
    assert after.report == {"result": "False"}  # a fresh shell, started before this call


def test_daemon_that_cannot_start_fails_the_run(lite):
    Path(lite.daemon).write_text("import no_such_module_for_lite_tests\n")
    outcome = lite.run("1\n")
    assert outcome.code == 3
    assert outcome.report["daemon"] == "failed"
    assert "ModuleNotFoundError" in outcome.report["log"]
    assert not os.path.exists(lite.cell_path(outcome.nonce))
    assert outcome.out == []


def test_dropped_cell_reports_daemon_error_with_log_tail(warm):
    nonce = "0" * 32  # no cell file was written
    outcome = warm.relay("run", warm.cell_path(nonce), nonce, nonce=nonce)
    assert outcome.code == 6
    assert outcome.report["daemon"] == "error"
    assert outcome.report["log"].endswith("request failed: FileNotFoundError(2, 'No such file or directory')")
    assert warm.run("1\n").report == {"result": "1"}  # the daemon is still serving


@pytest.mark.parametrize("filler", ["x", "\u00e9", "\U0001f600"])
def test_log_tail_is_the_last_characters_stripped(warm, filler):
    # Multi-byte characters put the 2000-character window at every byte alignment.
    Path(warm.prefix + ".log").write_bytes(b"\xff" * 3 + (filler * 2500 + "\n  \n").encode())
    nonce = "1" * 32
    outcome = warm.relay("run", warm.cell_path(nonce), nonce, nonce=nonce)
    whole = Path(warm.prefix + ".log").read_bytes().decode("utf-8", "replace")
    assert outcome.report == {"daemon": "error", "log": whole[-2000:].strip()}
    assert outcome.report["log"].startswith(filler)


@pytest.mark.parametrize("raw, frames, logged", [
    (b'{"ping": true}\n', [{"t": "pong"}], None),
    (None, [], None),
    (b'{"other": 1}\n', [], None),
    (b"\n", [], "request failed: JSONDecodeError("),
    (b"not json\n", [], "request failed: JSONDecodeError("),
    (b"[1, 2]\n", [], "request failed: ValueError("),
    (b'{"path": 1}\n', [], "request failed: TypeError("),
], ids=["ping", "end of stream", "neither ping nor path", "empty line", "not json", "not an object",
        "path not text"])
def test_daemon_requests(warm, raw, frames, logged):
    assert warm.exchange(raw) == frames
    if logged:
        assert wait_until(lambda: logged in warm.log()), warm.log()
    assert warm.exchange(b'{"ping": true}\n') == [{"t": "pong"}]


def test_second_connection_is_busy_while_first_is_in_hand(warm):
    with warm.connect() as holder:  # taken, its request never sent
        assert warm.exchange(b'{"ping": true}\n') == [{"t": "busy"}]
        holder.sendall(b'{"ping": true}\n')
        assert _read_all(holder) == b'{"t": "pong"}\n'
    assert warm.exchange(b'{"ping": true}\n') == [{"t": "pong"}]


def test_output_between_cells_goes_to_the_log(warm):
    outcome = warm.run("import threading\nthreading.Timer(0.2, print, ['late line']).start()\n")
    assert outcome.code == 0
    assert wait_until(lambda: "[out between cells] late line" in warm.log()), warm.log()


def test_sigint_while_idle_changes_nothing(warm):
    os.kill(warm.pid(), signal.SIGINT)  # before any cell: the default handler, swallowed
    assert warm.run("kept = 5\n").code == 0
    os.kill(warm.pid(), signal.SIGINT)  # between cells: the daemon's handler
    assert warm.exchange(b'{"ping": true}\n') == [{"t": "pong"}]
    assert warm.run("kept\n").report == {"result": "5"}


def test_settle_idle_and_without_daemon(lite):
    no_daemon = lite.settle(5)
    assert (no_daemon.code, no_daemon.out) == (0, ['{"restarted": true}\n'])
    started = lite.pid()
    assert lite.is_daemon(started)
    lite.ready()
    idle = lite.settle(5)
    assert (idle.code, idle.out) == (0, ['{"restarted": false}\n'])
    assert lite.pid() == started


def test_settle_kills_a_stubborn_cell_with_its_children(warm):
    old = warm.pid()
    child_file = warm.prefix + ".child"
    code = (
        "import signal, subprocess\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\nstate = 1\n"
        "child = subprocess.Popen(['sleep', '300'])\n"
        "open(%r, 'w').write(str(child.pid))\nprint('started', flush=True)\n"
        "import time\nwhile True:\n    time.sleep(0.05)\n" % child_file)
    proc, _ = warm.start_run(code, wait_for="started")
    child = int(Path(child_file).read_text())
    warm.extra_pids.add(child)
    proc.kill()
    proc.wait(LIMIT)

    settle = warm.settle(0.5)
    assert (settle.code, settle.out) == (0, ['{"restarted": true}\n'])
    new = warm.pid()
    assert new != old and warm.is_daemon(new) and not warm.is_daemon(old)
    assert wait_until(lambda: _gone(child)), "the cell's child process survived"
    assert warm.run("'state' in dir()\n").report == {"result": "False"}


def _gone(pid):
    try:
        stat = Path("/proc/%d/stat" % pid).read_text()
    except OSError:
        return True
    return stat[stat.rfind(")") + 1:].split()[0] == "Z"


@pytest.mark.parametrize("words, stderr_start", [
    (["frob"], "unknown command: frob\n"),
    (["run"], "Traceback"),
    (["settle", "soon"], "Traceback"),
])
def test_bad_relay_commands_fail_without_report(lite, words, stderr_start):
    outcome = lite.relay(*words)
    assert outcome.code == 1
    assert "".join(outcome.err).startswith(stderr_start)
    assert not any(REPORT_MARK in line for line in outcome.err)
    assert outcome.out == []


def test_program_headers():
    assert DAEMON_SOURCE.startswith('"""OpenSandboxLite interpreter. usage: python3 -u <this file> <prefix>"""')
    for form in ("python3 -u <this file> <prefix> launch",
                 "python3 -u <this file> <prefix> run <cell_path> <nonce>",
                 "python3 -u <this file> <prefix> settle <grace_seconds>"):
        assert form in RELAY_SOURCE.split('"""')[1]
    assert '"QX_LITE_REPORT:"' in RELAY_SOURCE
    compile(RELAY_SOURCE, "relay", "exec")
    compile(DAEMON_SOURCE, "daemon", "exec")


@pytest.mark.parametrize("name", ["lite_relay.py", "lite_daemon.py"])
def test_programs_compile_on_an_older_python(name):
    # The programs run under the image's own python3, which may be older than ours.
    python3 = "/root/.pyenv/versions/3.11.7/bin/python3"
    if not os.path.exists(python3):
        pytest.skip("no older interpreter")
    check = "import sys; compile(open(sys.argv[1], encoding='utf-8').read(), sys.argv[1], 'exec')"
    done = subprocess.run([python3, "-c", check, str(EMBEDDED / name)], capture_output=True)
    assert done.returncode == 0, done.stderr


# ------------------------------------------------- back-to-back requests


def test_back_to_back_runs_never_see_busy(warm):
    for i in range(200):
        outcome = warm.run("%d\n" % i)
        assert (outcome.code, outcome.report) == (0, {"result": str(i)}), i


# Makes the daemon slow to hang up after it has answered, as under load: the
# next request then arrives while the answered connection is being cleared away.
SLOW_HANGUP = (
    "import socket as _socket, time as _time\n"
    "def _slowly(name, original):\n"
    "    def slow(self, *args):\n"
    "        _time.sleep(0.3)\n"
    "        return original(self, *args)\n"
    "    setattr(_socket.socket, name, slow)\n"
    "for _name in ('shutdown', 'close'):\n"
    "    _slowly(_name, getattr(_socket.socket, _name))\n"
)


def test_the_daemon_is_free_as_soon_as_its_answer_is_read(warm):
    assert warm.run(SLOW_HANGUP).code == 0
    after_done = warm.run("1\n")  # sent as soon as the relay has read a done frame
    assert (after_done.code, after_done.report) == (0, {"result": "1"})
    settle = warm.settle(30)  # its ping is answered with pong once the daemon is free
    assert (settle.code, settle.out) == (0, ['{"restarted": false}\n'])
    after_pong = warm.run("2\n")  # sent as soon as the settle has read its pong
    assert (after_pong.code, after_pong.report) == (0, {"result": "2"})


# ------------------------------------------------- output at interpreter death


@pytest.mark.parametrize("code, stdout, stderr", [
    ('import os\nprint("x")\nos._exit(1)\n', ["x"], []),
    ('import os, sys\nprint("a")\nsys.stdout.write("no line end")\nos._exit(1)\n', ["a", "no line end"], []),
    ('import os, sys\nprint("e", file=sys.stderr)\nos.write(2, b"raw")\nos._exit(1)\n', [], ["e", "raw"]),
    ('import os\nos.write(1, b"y" * 100000 + b"\\n")\nos._exit(1)\n', ["y" * 100000], []),
    ('import ctypes, resource\nresource.setrlimit(resource.RLIMIT_CORE, (0, 0))\nprint("before the crash")\n'
     'ctypes.string_at(0)\n', ["before the crash"], []),
], ids=["exit after a line", "exit after a partial line", "stderr", "more than a pipe holds", "native crash"])
def test_output_written_just_before_death_is_delivered(warm, code, stdout, stderr):
    outcome = warm.run(code)
    assert (outcome.code, outcome.report) == (5, {"daemon": "died"})
    assert outcome.stdout == stdout
    assert outcome.stderr == stderr
    assert warm.run("1\n").report == {"result": "1"}  # the fresh daemon serves


def _children(pid):
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            if int(stat[stat.rfind(")") + 1:].split()[1]) == pid:
                found.append(int(entry.name))
    return found


def test_the_output_reader_leaves_with_the_daemon(warm):
    readers = _children(warm.pid())  # the daemon's only child reads its output
    assert len(readers) == 1
    assert warm.run("import os\nos._exit(0)\n").report == {"daemon": "died"}
    assert wait_until(lambda: _gone(readers[0])), "the output reader outlived its daemon"


# ------------------------------------------------- matplotlib backend


@pytest.fixture
def module_dirs(tmp_path):
    """Directories that put a matplotlib_inline in front of the installed one."""
    broken = tmp_path / "broken" / "matplotlib_inline"
    broken.mkdir(parents=True)
    (broken / "__init__.py").write_text("raise ImportError('matplotlib_inline cannot be used here')\n")
    working = tmp_path / "working" / "matplotlib_inline"
    working.mkdir(parents=True)
    (working / "__init__.py").write_text("")
    (working / "backend_inline.py").write_text("")
    return {"broken": str(broken.parent), "working": str(working.parent)}


@pytest.mark.parametrize("module, preset, backend", [
    ("broken", None, None),
    ("working", None, "module://matplotlib_inline.backend_inline"),
    ("broken", "agg", "agg"),
    ("working", "agg", "agg"),
])
def test_inline_backend_is_the_default_only_when_it_imports(module_dirs, module, preset, backend):
    env = {k: v for k, v in os.environ.items() if k != "MPLBACKEND"}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dirs[module], env.get("PYTHONPATH")]))
    if preset is not None:
        env["MPLBACKEND"] = preset
    runtime = Lite(env=env)
    try:
        outcome = runtime.run("import os\nprint(os.environ.get('MPLBACKEND', 'unset'))\n")
        assert (outcome.code, outcome.stdout) == (0, [backend or "unset"])
    finally:
        runtime.close()


def test_inline_backend_reaches_a_matplotlib_loaded_by_the_check(tmp_path):
    # A matplotlib that reads the variable once, when it is first imported,
    # as the real one does; the backend module imports it.
    (tmp_path / "matplotlib").mkdir()
    (tmp_path / "matplotlib" / "__init__.py").write_text(
        "import os\nrcParams = {'backend': os.environ.get('MPLBACKEND', 'default')}\n")
    (tmp_path / "matplotlib_inline").mkdir()
    (tmp_path / "matplotlib_inline" / "__init__.py").write_text("")
    (tmp_path / "matplotlib_inline" / "backend_inline.py").write_text("import matplotlib\n")
    env = {k: v for k, v in os.environ.items() if k != "MPLBACKEND"}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(tmp_path), env.get("PYTHONPATH")]))
    runtime = Lite(env=env)
    try:
        outcome = runtime.run("import matplotlib\nprint(matplotlib.rcParams['backend'])\n")
        assert (outcome.code, outcome.stdout) == (0, ["module://matplotlib_inline.backend_inline"])
    finally:
        runtime.close()
