"""OpenSandboxLite interpreter. usage: python3 -u <this file> <prefix>"""

import array
import builtins
import getpass
import io
import json
import os
import queue
import select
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
ATTACH_WAIT = 5.0
PARENT_POLL = 0.5
MAX_REQUEST_BYTES = 65536
DRAIN_READS = 256
INLINE_BACKEND = "module://matplotlib_inline.backend_inline"

shell = None
report = {}
conn_lock = threading.Lock()
current = {"conn": None}
busy = threading.Lock()
work = queue.Queue()
in_cell = threading.Event()
pumps = []
control = {"sock": None}
attached = threading.Event()
pump_gone = threading.Event()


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


def close(conn):
    try:
        conn.close()
    except OSError:
        pass


class Pump(object):
    """One captured descriptor as the daemon sees it: the pump process reads
    the pipe behind it and says when it has passed the end-of-cell mark."""

    def __init__(self, fd, kind, write_fd):
        self.fd = fd
        self.kind = kind
        self.write_fd = write_fd
        self.synced = threading.Event()

    def install(self):
        os.dup2(self.write_fd, self.fd)
        os.close(self.write_fd)
        self.write_fd = None


class Stream(object):
    """The read end of one captured descriptor, inside the pump process."""

    def __init__(self, read_fd, kind):
        self.read_fd = read_fd
        self.kind = kind
        self.buf = b""
        self.open = True


class PumpProcess(object):
    """Sends each line written to the captured descriptors as a frame.

    It runs in a process of its own, so that what the interpreter wrote just
    before it died (os._exit, a crash in native code) still reaches the relay:
    once the daemon has gone, the pipes are drained and the connection of the
    cell is closed only then, so the relay sees the end of the connection after
    the last line."""

    def __init__(self, streams, ctl, parent):
        self.streams = streams
        self.ctl = ctl
        self.parent = parent
        self.conn = None
        self.ctl_buf = b""
        self.fds = []

    def emit(self, kind, data):
        text = data.decode("utf-8", "replace")
        if self.conn is None:
            log("[" + kind + " between cells] " + text)
            return
        try:
            self.conn.sendall((json.dumps({"t": kind, "d": text}) + "\n").encode("utf-8"))
        except OSError:
            pass

    def tell(self, word):
        try:
            self.ctl.sendall((word + "\n").encode("ascii"))
        except OSError:
            pass

    def feed(self, stream, chunk):
        buf = stream.buf + chunk
        offset = 0
        mark = buf.find(MARK)
        while True:
            line_end = buf.find(b"\n", offset, mark if mark != -1 else len(buf))
            if line_end != -1:
                self.emit(stream.kind, buf[offset:line_end])
                offset = line_end + 1
            elif mark != -1:
                if mark > offset:
                    self.emit(stream.kind, buf[offset:mark])
                offset = mark + len(MARK)
                mark = buf.find(MARK, offset)
                self.tell("synced " + stream.kind)
            else:
                break
        stream.buf = buf[offset:]

    def read(self, stream):
        try:
            chunk = os.read(stream.read_fd, READ_CHUNK)
        except BlockingIOError:
            return False
        except OSError:
            chunk = b""
        if not chunk:
            stream.open = False
            return False
        self.feed(stream, chunk)
        return True

    def detach(self):
        if self.conn is not None:
            # Closing only this process's handle: the daemon still owns the
            # connection and ends it itself.
            close(self.conn)
            self.conn = None

    def on_control(self):
        """Handles the daemon's messages; False once the daemon has gone."""
        try:
            data, ancdata, _, _ = self.ctl.recvmsg(4096, socket.CMSG_SPACE(16 * array.array("i").itemsize))
        except OSError:
            return False
        for level, kind, payload in ancdata:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds = array.array("i")
                fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
                self.fds.extend(fds)
        if not data:
            return False
        self.ctl_buf += data
        while b"\n" in self.ctl_buf:
            line, self.ctl_buf = self.ctl_buf.split(b"\n", 1)
            if line == b"attach":
                self.detach()
                if self.fds:
                    self.conn = socket.socket(fileno=self.fds.pop(0))
                self.tell("attached")
            elif line == b"detach":
                self.detach()
        return True

    def run(self):
        running = True
        while running:
            watched = [self.ctl] + [stream.read_fd for stream in self.streams if stream.open]
            ready, _, _ = select.select(watched, [], [], PARENT_POLL)
            if self.ctl in ready:
                running = self.on_control()
            for stream in self.streams:
                if stream.open and stream.read_fd in ready:
                    self.read(stream)
            if os.getppid() != self.parent:
                running = False
        # The daemon has gone: everything it wrote is in the pipes by now.
        for stream in self.streams:
            if stream.open:
                # Bounded: a child of the cell may still be writing.
                os.set_blocking(stream.read_fd, False)
                for _ in range(DRAIN_READS):
                    if not self.read(stream):
                        break
            if stream.buf:
                self.emit(stream.kind, stream.buf)
                stream.buf = b""
        if self.conn is not None:
            try:
                self.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.detach()


def start_pumps():
    """Puts pipes behind descriptors 1 and 2 (installed later) and forks the
    pump process that reads them.

    The fork happens while the daemon has a single thread."""
    out_read, out_write = os.pipe()
    err_read, err_write = os.pipe()
    ctl, ctl_child = socket.socketpair()
    parent = os.getpid()
    if os.fork() == 0:
        code = 0
        try:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            ctl.close()
            os.close(out_write)
            os.close(err_write)
            PumpProcess([Stream(out_read, "out"), Stream(err_read, "err")], ctl_child, parent).run()
        except BaseException as exc:
            log("pump failed: " + repr(exc))
            code = 1
        finally:
            os._exit(code)
    ctl_child.close()
    os.close(out_read)
    os.close(err_read)
    control["sock"] = ctl
    pumps.extend([Pump(1, "out", out_write), Pump(2, "err", err_write)])


def control_loop(ctl):
    """Reads the pump process's answers."""
    buf = b""
    while True:
        try:
            data = ctl.recv(4096)
        except OSError:
            data = b""
        if not data:
            # The pump process has gone (a cell ended it): nothing to wait for.
            pump_gone.set()
            attached.set()
            for pump in pumps:
                pump.synced.set()
            return
        buf += data
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            if line == b"attached":
                attached.set()
            elif line.startswith(b"synced "):
                kind = line[len(b"synced "):].decode("ascii", "replace")
                for pump in pumps:
                    if pump.kind == kind:
                        pump.synced.set()


def attach(conn):
    """Hands the cell's connection to the pump process and waits until it has it."""
    attached.clear()
    try:
        control["sock"].sendmsg([b"attach\n"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                                  array.array("i", [conn.fileno()]))])
    except OSError:
        return
    if not pump_gone.is_set():
        attached.wait(ATTACH_WAIT)


def detach():
    try:
        control["sock"].sendall(b"detach\n")
    except OSError:
        pass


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


class Claim(object):
    """The hold on `busy` for one request, given up once.

    It is given up before the last frame of the answer goes out, so that a
    client sending its next request as soon as it has read the answer is
    never told busy: that request waits in `work` until this one is cleared
    away."""

    def __init__(self):
        self.held = True

    def release(self):
        if self.held:
            self.held = False
            busy.release()


def drop(conn):
    with conn_lock:
        if current["conn"] is conn:
            current["conn"] = None
    close(conn)


def run_cell(conn, path, claim):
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
    if pump_gone.is_set():
        for pump in pumps:
            pump.synced.set()
    with conn_lock:
        current["conn"] = conn
    watcher = None
    try:
        attach(conn)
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
        claim.release()
        send({"t": "done", "report": dict(report)})
    finally:
        in_cell.clear()
        with conn_lock:
            current["conn"] = None
        detach()
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        close(conn)
        if watcher is not None and watcher.ident is not None:
            watcher.join(1.0)


def serve(conn, claim):
    try:
        line = read_request(conn)
        request = {} if line is None else json.loads(line)
        if not isinstance(request, dict):
            raise ValueError("request is not a JSON object: %r" % (request,))
        if request.get("ping"):
            claim.release()
            reply(conn, {"t": "pong"})
        elif "path" in request:
            run_cell(conn, request["path"], claim)
        else:
            claim.release()
            close(conn)
    except Exception as exc:
        log("request failed: " + repr(exc))
        claim.release()
        close(conn)


def accept_loop(server):
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            threading.Event().wait(0.05)
            continue
        if busy.acquire(blocking=False):
            work.put(conn)
        else:
            reply(conn, {"t": "busy"})


def use_inline_backend():
    """Makes matplotlib's inline backend the default, when it can be imported:
    naming a backend that cannot be imported would make every import of
    matplotlib.pyplot fail."""
    try:
        import matplotlib_inline.backend_inline  # noqa: F401
    except Exception:
        return
    os.environ["MPLBACKEND"] = INLINE_BACKEND
    # The import above loads matplotlib, which reads the variable when it is
    # first imported: tell it directly as well.
    matplotlib = sys.modules.get("matplotlib")
    if matplotlib is not None:
        try:
            matplotlib.rcParams["backend"] = INLINE_BACKEND
        except Exception:
            pass


def main():
    global shell, StdinNotImplementedError
    start_pumps()
    if "MPLBACKEND" not in os.environ:
        use_inline_backend()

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

    for pump in pumps:
        pump.install()
    threading.Thread(target=control_loop, args=(control["sock"],), daemon=True).start()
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
        claim = Claim()
        try:
            serve(conn, claim)
        except KeyboardInterrupt:
            in_cell.clear()
            drop(conn)
        finally:
            claim.release()


StdinNotImplementedError = None

if __name__ == "__main__":
    main()
