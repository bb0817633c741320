"""OpenSandboxLite relay between the command service and the interpreter daemon.

usage:
  python3 -u <this file> <prefix> launch
  python3 -u <this file> <prefix> run <cell_path> <nonce>
  python3 -u <this file> <prefix> settle <grace_seconds>

run exit codes:
  0  the cell ran; the report has no "error"
  1  the cell ran and raised; the report has "error"
  3  the interpreter could not be started or reached ({"daemon": "failed"})
  4  the interpreter is busy with another request ({"busy": true})
  5  the interpreter died during the cell; a fresh one was started ({"daemon": "died"})
  6  the interpreter dropped the cell and is still alive ({"daemon": "error"})
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time

PREFIX = sys.argv[1]
COMMAND = sys.argv[2]
ARGS = sys.argv[3:]

DAEMON = PREFIX + "_daemon.py"
SOCK = PREFIX + ".sock"
PID = PREFIX + ".pid"
LOG = PREFIX + ".log"

REPORT_MARK = "QX_LITE_REPORT:"
STARTUP_TIMEOUT = 60.0
LOG_TAIL_CHARS = 2000
CONNECT_PAUSE = 0.01
DISCONNECT_WAIT = 1.0
SETTLE_PAUSE = 0.05
SETTLE_SOCKET_TIMEOUT = 1.0
KILL_WAIT = 2.0
POLL_PAUSE = 0.02


def daemon_pid():
    try:
        with open(PID) as handle:
            return int(handle.read().strip())
    except (OSError, ValueError):
        return None


def alive(pid):
    """Whether pid is a live interpreter daemon (zombies and recycled pids are not)."""
    if pid is None or pid <= 0:
        return False
    if not os.path.isdir("/proc"):
        try:
            reaped, _ = os.waitpid(pid, os.WNOHANG)
            if reaped == pid:
                return False
        except ChildProcessError:
            pass
        try:
            os.kill(pid, 0)
        except OSError:
            return False
        return True
    try:
        with open("/proc/%d/stat" % pid) as handle:
            stat = handle.read()
        with open("/proc/%d/cmdline" % pid, "rb") as handle:
            cmdline = handle.read()
    except OSError:
        return False
    fields = stat[stat.rfind(")") + 1:].split()
    if not fields:
        return False
    return fields[0] != "Z" and DAEMON.encode("utf-8") in cmdline


def launch():
    with open(LOG, "ab") as log:
        child = subprocess.Popen(
            [sys.executable, "-u", DAEMON, PREFIX],
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=log,
            start_new_session=True,
        )
    tmp = PID + ".tmp"
    with open(tmp, "w") as handle:
        handle.write(str(child.pid))
    os.replace(tmp, PID)


def log_tail():
    # The last LOG_TAIL_CHARS characters lie within the last 4 bytes per
    # character (plus one partial character) of the file.
    try:
        with open(LOG, "rb") as handle:
            handle.seek(0, os.SEEK_END)
            size = handle.tell()
            handle.seek(max(0, size - LOG_TAIL_CHARS * 4 - 3))
            text = handle.read().decode("utf-8", "replace")
    except OSError:
        return ""
    return text[-LOG_TAIL_CHARS:].strip()


def discard(path):
    try:
        os.remove(path)
    except Exception:
        pass


def finish(nonce, payload, code):
    sys.stdout.flush()
    sys.stderr.write(REPORT_MARK + nonce + ":" + json.dumps(payload) + "\n")
    sys.stderr.flush()
    sys.exit(code)


def connect(nonce, cell_path):
    deadline = time.monotonic() + STARTUP_TIMEOUT
    restarted = False
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(SOCK)
            return sock, restarted
        except (FileNotFoundError, ConnectionRefusedError):
            sock.close()
        if not alive(daemon_pid()):
            if restarted:
                discard(cell_path)
                finish(nonce, {"daemon": "failed", "log": log_tail()}, 3)
            launch()
            restarted = True
        elif time.monotonic() > deadline:
            discard(cell_path)
            finish(nonce, {"daemon": "failed", "log": log_tail()}, 3)
        time.sleep(CONNECT_PAUSE)


def relay_line(stream, text):
    stream.write(json.dumps(text) + "\n")
    stream.flush()


def run(cell_path, nonce):
    sock, restarted = connect(nonce, cell_path)
    try:
        sock.sendall((json.dumps({"path": cell_path}) + "\n").encode("utf-8"))
    except BrokenPipeError:
        pass
    reader = sock.makefile("rb")
    try:
        for line in reader:
            frame = json.loads(line)
            if not isinstance(frame, dict) or "t" not in frame:
                raise ValueError("malformed frame from the interpreter: %r" % (line[:200],))
            kind = frame["t"]
            if kind == "out":
                relay_line(sys.stdout, frame["d"])
            elif kind == "err":
                relay_line(sys.stderr, frame["d"])
            elif kind == "busy":
                discard(cell_path)
                finish(nonce, {"busy": True}, 4)
            elif kind == "done":
                payload = frame["report"]
                if restarted:
                    payload["restarted"] = True
                finish(nonce, payload, 1 if "error" in payload else 0)
    except ConnectionResetError:
        pass
    pid = daemon_pid()
    gone_by = time.monotonic() + DISCONNECT_WAIT
    while alive(pid) and time.monotonic() < gone_by:
        time.sleep(POLL_PAUSE)
    if alive(pid):
        finish(nonce, {"daemon": "error", "log": log_tail()}, 6)
    launch()
    finish(nonce, {"daemon": "died"}, 5)


def answer(restarted):
    sys.stdout.write(json.dumps({"restarted": restarted}) + "\n")
    sys.stdout.flush()


def ping():
    """Whether the daemon answered a ping with pong."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(SETTLE_SOCKET_TIMEOUT)
    try:
        sock.connect(SOCK)
        sock.sendall(b'{"ping": true}\n')
        frame = json.loads(sock.makefile("rb").readline())
        return isinstance(frame, dict) and frame.get("t") == "pong"
    except (OSError, ValueError):
        return False
    finally:
        sock.close()


def settle(grace):
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        if not alive(daemon_pid()):
            launch()
            answer(True)
            return
        if ping():
            answer(False)
            return
        time.sleep(SETTLE_PAUSE)
    pid = daemon_pid()
    # Only a pid that is verifiably the daemon names a group to kill: a stale
    # pid file may name a recycled pid.
    if alive(pid):
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
    gone_by = time.monotonic() + KILL_WAIT
    while alive(pid) and time.monotonic() < gone_by:
        time.sleep(POLL_PAUSE)
    launch()
    answer(True)


if COMMAND == "launch":
    if not alive(daemon_pid()):
        launch()
elif COMMAND == "run":
    run(ARGS[0], ARGS[1])
elif COMMAND == "settle":
    settle(float(ARGS[0]))
else:
    sys.stderr.write("unknown command: " + COMMAND + "\n")
    sys.exit(1)
