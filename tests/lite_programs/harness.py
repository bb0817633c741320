"""Runs the relay and the interpreter daemon for real under a throwaway prefix."""

import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path

EMBEDDED = Path(__file__).resolve().parents[2] / "src" / "embedded"
RELAY_SOURCE = (EMBEDDED / "lite_relay.py").read_text(encoding="utf-8")
DAEMON_SOURCE = (EMBEDDED / "lite_daemon.py").read_text(encoding="utf-8")
REPORT_MARK = "QX_LITE_REPORT:"
MARK = b"\x00\x1fQX_LITE_MARK\x1f\x00"
LIMIT = 120  # upper bound for any single wait; never an assertion


def decode_line(text):
    """The host's undoing of the relay's line encoding."""
    text = text.rstrip("\n")
    if text.startswith('"'):
        try:
            return json.loads(text)
        except ValueError:
            pass
    return text


@dataclass
class Outcome:
    code: int
    out: list  # raw stdout lines, each with its "\n"
    err: list  # raw stderr lines
    nonce: str = ""
    reports: list = field(default_factory=list)

    @property
    def stdout(self):
        return [decode_line(line) for line in self.out]

    @property
    def stderr(self):
        marker = REPORT_MARK + self.nonce + ":"
        return [decode_line(line) for line in self.err if not (self.nonce and line.startswith(marker))]

    @property
    def report(self):
        return self.reports[-1] if self.reports else None


def wait_until(predicate, limit=LIMIT, pause=0.02):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(pause)
    return predicate()


class Lite:
    """One runtime prefix with the two programs written under it."""

    def __init__(self, env=None):
        self.env = env  # environment of the relay commands (and so of the daemon); None: this process's
        # Unix socket paths are short-limited: keep the prefix short.
        self.root = tempfile.mkdtemp(prefix="ql", dir="/tmp")
        self.prefix = os.path.join(self.root, "q")
        self.client = self.prefix + "_client.py"
        self.daemon = self.prefix + "_daemon.py"
        Path(self.client).write_text(RELAY_SOURCE, encoding="utf-8")
        Path(self.daemon).write_text(DAEMON_SOURCE, encoding="utf-8")
        self.seen_pids = set()
        self.extra_pids = set()
        self.popens = []

    # --- files -----------------------------------------------------------
    @property
    def sock(self):
        return self.prefix + ".sock"

    def cell_path(self, nonce):
        return self.prefix + "_cell_" + nonce + ".py"

    def pid(self):
        try:
            return int(Path(self.prefix + ".pid").read_text().strip())
        except (OSError, ValueError):
            return None

    def log(self):
        try:
            return Path(self.prefix + ".log").read_text(encoding="utf-8", errors="replace")
        except OSError:
            return ""

    def is_daemon(self, pid):
        try:
            stat = Path("/proc/%d/stat" % pid).read_text()
            cmdline = Path("/proc/%d/cmdline" % pid).read_bytes()
        except OSError:
            return False
        return stat[stat.rfind(")") + 1:].split()[0] != "Z" and self.daemon.encode() in cmdline

    def _note_pid(self):
        pid = self.pid()
        if pid is not None:
            self.seen_pids.add(pid)
        return pid

    # --- relay commands --------------------------------------------------
    def command(self, *words):
        return [sys.executable, "-u", self.client, self.prefix, *words]

    def relay(self, *words, nonce=""):
        done = subprocess.run(self.command(*words), capture_output=True, text=True, timeout=LIMIT, env=self.env)
        self._note_pid()
        outcome = Outcome(done.returncode, done.stdout.splitlines(True), done.stderr.splitlines(True), nonce)
        if nonce:
            marker = REPORT_MARK + nonce + ":"
            outcome.reports = [json.loads(line[len(marker):]) for line in outcome.err if line.startswith(marker)]
        return outcome

    def write_cell(self, code):
        nonce = uuid.uuid4().hex
        Path(self.cell_path(nonce)).write_text(code, encoding="utf-8")
        return nonce

    def run(self, code):
        nonce = self.write_cell(code)
        return self.relay("run", self.cell_path(nonce), nonce, nonce=nonce)

    def start_run(self, code, wait_for=None):
        """Starts a run in the background; optionally reads stdout up to a line."""
        nonce = self.write_cell(code)
        proc = subprocess.Popen(self.command("run", self.cell_path(nonce), nonce), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env)
        self.popens.append(proc)
        if wait_for is not None:
            line = read_line(proc.stdout)
            assert decode_line(line.decode()) == wait_for, line
        self._note_pid()
        return proc, nonce

    def launch(self):
        outcome = self.relay("launch")
        assert outcome.code == 0, outcome
        return outcome

    def settle(self, grace):
        outcome = self.relay("settle", str(grace))
        return outcome

    def ready(self):
        """Waits until the daemon has logged that it listens."""
        assert wait_until(lambda: "ready pid=" in self.log()), self.log()

    # --- direct socket access ----------------------------------------------
    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(LIMIT)
        sock.connect(self.sock)
        return sock

    def exchange(self, payload):
        """Sends raw bytes (None: nothing, then end of stream); returns the frames received.

        A busy daemon answers at once and closes without reading the request,
        so sending may find the connection closed; its answer is still there
        to read."""
        with self.connect() as sock:
            try:
                if payload:
                    sock.sendall(payload)
                sock.shutdown(socket.SHUT_WR)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return frames_of(sock)

    # --- teardown -----------------------------------------------------------
    def close(self):
        for proc in self.popens:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        self._note_pid()
        for pid in self.seen_pids:
            if self.is_daemon(pid):
                try:
                    os.killpg(pid, signal.SIGKILL)
                except OSError:
                    pass
        for pid in self.extra_pids:
            try:
                if b"sleep" in Path("/proc/%d/cmdline" % pid).read_bytes():
                    os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)


def frames_of(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return [json.loads(line) for line in data.splitlines()]


def read_line(stream, limit=LIMIT):
    """One line from a pipe, waiting at most `limit` seconds."""
    fd = stream.fileno()
    data = b""
    end = time.monotonic() + limit
    while not data.endswith(b"\n") and time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            break
        chunk = os.read(fd, 1)
        if not chunk:
            break
        data += chunk
    return data
