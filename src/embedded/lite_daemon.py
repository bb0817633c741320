"""OpenSandboxLite interpreter. usage: python3 -u <this file> <prefix>"""

import builtins
import getpass
import io
import json
import os
import queue
import signal
import socket
import sys
import threading

PREFIX = sys.argv[1]
SOCK = PREFIX + ".sock"
# Descriptor 2 still points at the log file here; keep a handle on it so that
# log lines reach the log once descriptor 2 is captured.
LOG_FD = os.dup(2)
MARK = b"\x00\x1fQX_LITE_MARK\x1f\x00"
READ_CHUNK = 65536
SYNC_WAIT = 5.0
MAX_REQUEST_BYTES = 65536

shell = None
report = {}
conn_lock = threading.Lock()
current = {"conn": None}
busy = threading.Lock()
# The connection that holds `busy`, from its acceptance until it is closed.
taken = {"conn": None}
taken_lock = threading.Lock()
work = queue.Queue()
in_cell = threading.Event()
pumps = []


def write_all(fd, data):
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        view = view[written:]


def log(text):
    try:
        write_all(LOG_FD, (text + "\n").encode("utf-8", "replace"))
    except OSError:
        pass


def describe(exc):
    try:
        return str(exc)
    except Exception:
        return "<unprintable %s object>" % type(exc).__name__


def error_entry(exc_type, exc):
    return {"name": getattr(exc_type, "__name__", str(exc_type)), "value": "" if exc is None else describe(exc)}


def send(frame):
    data = (json.dumps(frame) + "\n").encode("utf-8")
    with conn_lock:
        conn = current["conn"]
        if conn is None:
            if frame["t"] in ("out", "err"):
                log("[" + frame["t"] + " between cells] " + frame["d"])
            return
        try:
            conn.sendall(data)
        except OSError:
            pass


def reply(conn, frame):
    try:
        conn.sendall((json.dumps(frame) + "\n").encode("utf-8"))
    except OSError:
        pass
    close(conn)


def free(conn):
    """Lets the next connection in, if `conn` is the one holding the daemon.
    Done before its end shows to the client, so that a client that has seen
    its connection end finds the daemon free."""
    with taken_lock:
        if taken["conn"] is not conn:
            return
        taken["conn"] = None
    busy.release()


def close(conn):
    free(conn)
    try:
        conn.close()
    except OSError:
        pass


class Pump(threading.Thread):
    """Reads one captured descriptor and sends each line as a frame."""

    def __init__(self, fd, kind):
        super().__init__(daemon=True)
        read_fd, write_fd = os.pipe()
        os.dup2(write_fd, fd)
        os.close(write_fd)
        self.read_fd = read_fd
        self.kind = kind
        self.buf = b""
        self.synced = threading.Event()

    def emit(self, data):
        send({"t": self.kind, "d": data.decode("utf-8", "replace")})

    def run(self):
        while True:
            chunk = os.read(self.read_fd, READ_CHUNK)
            if not chunk:
                return
            buf = self.buf + chunk
            offset = 0
            mark = buf.find(MARK)
            while True:
                line_end = buf.find(b"\n", offset, mark if mark != -1 else len(buf))
                if line_end != -1:
                    self.emit(buf[offset:line_end])
                    offset = line_end + 1
                elif mark != -1:
                    if mark > offset:
                        self.emit(buf[offset:mark])
                    offset = mark + len(MARK)
                    mark = buf.find(MARK, offset)
                    self.synced.set()
                else:
                    break
            self.buf = buf[offset:]


class OutStream(io.TextIOBase):
    """Text-only view of a standard stream: no byte layer, as in a kernel."""

    def __init__(self, stream):
        super().__init__()
        self._stream = stream

    @property
    def encoding(self):
        return self._stream.encoding

    def writable(self):
        return True

    def write(self, text):
        return self._stream.write(text)

    def flush(self):
        self._stream.flush()

    def fileno(self):
        return self._stream.fileno()


def no_input(*args, **kwargs):
    raise StdinNotImplementedError("raw_input was called, but this frontend does not support input requests.")


def no_getpass(*args, **kwargs):
    raise StdinNotImplementedError("getpass was called, but this frontend does not support input requests.")


def record_error(exc_tuple=None, *args, **kwargs):
    if exc_tuple is None:
        exc_tuple = sys.exc_info()
    exc_type, exc = exc_tuple[0], exc_tuple[1]
    if exc_type is None:
        return
    report["error"] = error_entry(exc_type, exc)


def record_syntax_error(*args, **kwargs):
    record_error()


def store_result(data, metadata=None):
    report["result"] = data.get("text/plain", "")


def on_sigint(signum, frame):
    if in_cell.is_set():
        raise KeyboardInterrupt


def watch(conn):
    # The relay sends nothing after its request: the read returns only when
    # the connection ends.
    try:
        data = conn.recv(1)
    except OSError:
        data = b""
    if not data and in_cell.is_set():
        os.kill(os.getpid(), signal.SIGINT)


def read_request(conn):
    """The request line; None when the stream ends before any byte."""
    data = b""
    while b"\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
        if len(data) > MAX_REQUEST_BYTES and b"\n" not in data:
            raise ValueError("request line too long")
    if not data:
        return None
    return data.split(b"\n", 1)[0]


def drop(conn):
    with conn_lock:
        if current["conn"] is conn:
            current["conn"] = None
    close(conn)


def run_cell(conn, path):
    if not isinstance(path, str):
        raise TypeError("cell path is not a string: %r" % (path,))
    with open(path, "rb") as handle:
        data = handle.read()
    try:
        os.remove(path)
    except OSError:
        pass
    code = data.decode("utf-8")
    report.clear()
    for pump in pumps:
        pump.synced.clear()
    with conn_lock:
        current["conn"] = conn
    watcher = None
    try:
        signal.signal(signal.SIGINT, on_sigint)
        in_cell.set()
        watcher = threading.Thread(target=watch, args=(conn,), daemon=True)
        try:
            try:
                watcher.start()
                result = shell.run_cell(code, store_history=True)
                for exc in (result.error_before_exec, result.error_in_exec):
                    if exc is not None:
                        if "error" not in report:
                            report["error"] = error_entry(type(exc), exc)
                        break
            except KeyboardInterrupt:
                if "error" not in report:
                    report["error"] = {"name": "KeyboardInterrupt", "value": ""}
        finally:
            in_cell.clear()
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except Exception:
                pass
        for fd in (1, 2):
            try:
                write_all(fd, MARK)
            except OSError:
                pass
        for pump in pumps:
            pump.synced.wait(SYNC_WAIT)
        send({"t": "done", "report": dict(report)})
    finally:
        in_cell.clear()
        with conn_lock:
            current["conn"] = None
        free(conn)
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        close(conn)
        if watcher is not None and watcher.ident is not None:
            watcher.join(1.0)


def serve(conn):
    try:
        line = read_request(conn)
        request = {} if line is None else json.loads(line)
        if not isinstance(request, dict):
            raise ValueError("request is not a JSON object: %r" % (request,))
        if request.get("ping"):
            reply(conn, {"t": "pong"})
        elif "path" in request:
            run_cell(conn, request["path"])
        else:
            close(conn)
    except Exception as exc:
        log("request failed: " + repr(exc))
        close(conn)


def accept_loop(server):
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            threading.Event().wait(0.05)
            continue
        if busy.acquire(blocking=False):
            with taken_lock:
                taken["conn"] = conn
            work.put(conn)
        else:
            reply(conn, {"t": "busy"})


def main():
    global shell, StdinNotImplementedError
    if "MPLBACKEND" not in os.environ:
        os.environ["MPLBACKEND"] = "module://matplotlib_inline.backend_inline"

    from IPython.core.error import StdinNotImplementedError
    from IPython.core.interactiveshell import InteractiveShell

    shell = InteractiveShell.instance()
    shell.colors = "NoColor"
    try:
        from ipykernel.compiler import XCachingCompiler

        shell.compile = XCachingCompiler()
    except ImportError:
        pass
    shell.system = shell.system_piped

    builtins.input = no_input
    getpass.getpass = no_getpass

    shell.display_pub.publish = lambda *args, **kwargs: None
    shell.displayhook.write_output_prompt = lambda *args, **kwargs: None
    shell.displayhook.finish_displayhook = lambda *args, **kwargs: None
    shell.displayhook.write_format_data = store_result
    shell.showtraceback = record_error
    shell.showsyntaxerror = record_syntax_error

    pumps.extend([Pump(1, "out"), Pump(2, "err")])
    for pump in pumps:
        pump.start()
    sys.stdout = OutStream(sys.stdout)
    sys.stderr = OutStream(sys.stderr)

    try:
        os.unlink(SOCK)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(SOCK)
    server.listen(16)
    threading.Thread(target=accept_loop, args=(server,), daemon=True).start()
    log("ready pid=%d" % os.getpid())

    while True:
        try:
            conn = work.get()
        except KeyboardInterrupt:
            continue
        try:
            serve(conn)
        except KeyboardInterrupt:
            in_cell.clear()
            drop(conn)
        finally:
            free(conn)


StdinNotImplementedError = None

if __name__ == "__main__":
    main()
