import asyncio
import inspect
import logging
import os
import subprocess
import sys
import warnings

import pytest

from vorn_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vorn_inference.schema import Attachment, LMOutput, Message, ToolCall, ToolResult
from vorn_tools.code_interpreter.code_sandbox import ExecutionStatus, SandboxStartError, Stage
from vorn_tools.code_interpreter.redaction import register_secret

from .fakes import FakeSandbox, WritingSandbox, result

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    from vorn_tools.code_interpreter.code_interpreter import sandbox_code_interpreter as sci_module
    from vorn_tools.code_interpreter.code_interpreter.code_interpreter import BaseCodeInterpreter
    from vorn_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter

BASE = "You are a helpful assistant with code execution capabilities."
FORMAT = ("\n\nIf you create any files during code execution, provide download links in this format:\n"
          "[Download filename.csv](sandbox:/files/filename.csv)\n\nOnly include files you actually created or "
          "modified.")


class Scripted(BaseLMInvoker):
    def __init__(self, answers):
        super().__init__()
        self.answers = list(answers)
        self.prompts, self.kwargs, self.tool_sets = [], [], []

    def set_tools(self, tools):
        self.tool_sets.append(list(tools))
        super().set_tools(tools)

    async def invoke(self, prompt, **kwargs):
        self.prompts.append(list(prompt))
        self.kwargs.append(kwargs)
        item = self.answers.pop(0)
        if isinstance(item, BaseException):
            raise item
        return item


def out(text="", *calls):
    o = LMOutput()
    o.add_text(text)
    if calls:
        o.add_tool_call(list(calls))
    return o


def call(i, code=None, name="execute_code_tool", **args):
    if code is not None:
        args["code"] = code
    return ToolCall(id=i, name=name, args=args)


def test_constructor_checks_the_invoker():
    with pytest.raises(TypeError) as info:
        SandboxCodeInterpreter(FakeSandbox(), object())
    assert str(info.value) == "lm_invoker must be a BaseLMInvoker instance"


async def test_first_answer_without_tool_calls():
    lm = Scripted([out("hello")])
    sbx = FakeSandbox()
    res = await SandboxCodeInterpreter(sbx, lm).execute("hi", temperature=0)
    assert res.text == "hello" and res.code_exec_results == [] and res.tool_calls == []
    assert [t.name for t in lm.tool_sets[0]] == ["execute_code_tool"]
    assert lm.kwargs == [{"temperature": 0}]
    system, user = lm.prompts[0]
    assert system == Message.system(BASE + FORMAT) and user == Message.user("hi")


async def test_plain_text_answer_and_braces_in_the_message():
    lm = Scripted(["just text"])
    res = await SandboxCodeInterpreter(FakeSandbox(), lm).execute('print({"a": 1})')
    assert res.text == "just text"
    assert lm.prompts[0][1] == Message.user('print({"a": 1})')


async def test_system_message_lists_attachments_at_their_upload_paths():
    lm = Scripted([out("ok"), out("ok")])
    attachments = [Attachment.from_bytes(bytes=b"1", filename="a.csv"),
                   Attachment.from_bytes(bytes=b"2", filename="b.png")]
    await SandboxCodeInterpreter(FakeSandbox(), lm).execute("x", files=attachments)
    expected = (BASE + "\n\nAvailable files:\n- a.csv [file_path: /files/a.csv]\n- b.png [file_path: /files/b.png]"
                "\n\nThese files are accessible in the code execution environment." + FORMAT)
    assert lm.prompts[0][0] == Message.system(expected)

    elsewhere = FakeSandbox()
    elsewhere._DEFAULT_UPLOAD_DIR = "/tmp/files/"
    await SandboxCodeInterpreter(elsewhere, lm).execute("x", files=attachments[:1])
    assert "- a.csv [file_path: /tmp/files/a.csv]" in lm.prompts[1][0].contents[0]


class _DuckSandbox:
    language = "python"


class _BrokenDirSandbox(_DuckSandbox):
    @property
    def _DEFAULT_UPLOAD_DIR(self):
        raise RuntimeError("directory unavailable")


@pytest.mark.parametrize("sandbox, expected", [
    (_DuckSandbox(), "- a.csv [file_path: /files/a.csv]"),
    (_BrokenDirSandbox(), "LM invocation failed: directory unavailable"),
])
async def test_upload_paths_of_a_sandbox_without_a_usable_directory(sandbox, expected):
    lm = Scripted([out("ok")])
    res = await SandboxCodeInterpreter(sandbox, lm).execute(
        "x", files=[Attachment.from_bytes(bytes=b"1", filename="a.csv")])
    shown = lm.prompts[0][0].contents[0] if lm.prompts else res.text
    assert expected in shown


async def test_two_calls_in_one_turn_and_a_foreign_call():
    lm = Scripted([
        out("thinking", call("c1", "print(1)"), call("c2", "print(2)", timeout=5), call("f", name="search")),
        out("done"),
    ])
    sbx = FakeSandbox([result(stdout="1\n"), result(stdout="2\n")])
    res = await SandboxCodeInterpreter(sbx, lm).execute("go", k="v")
    assert [c[1]["timeout"] for c in sbx.calls] == [30, 5]
    follow_up = lm.prompts[1][2:]
    assert follow_up[0] == Message.assistant(["thinking", *lm_calls(res)])
    assert follow_up[1:] == [Message.user(ToolResult(id="c1", output="1")),
                             Message.user(ToolResult(id="c2", output="2"))]
    assert lm.kwargs == [{"k": "v"}, {"k": "v"}]
    assert [(r.id, r.code, r.output) for r in res.code_exec_results] == [
        ("c1", "print(1)", ["1\n"]), ("c2", "print(2)", ["2\n"])]


def lm_calls(res):
    return [call("c1", "print(1)"), call("c2", "print(2)", timeout=5), call("f", name="search")]


async def test_only_foreign_call_reinvokes_without_tool_results():
    lm = Scripted([out("", call("f", name="search")), out("final")])
    sbx = FakeSandbox()
    res = await SandboxCodeInterpreter(sbx, lm).execute("go")
    assert sbx.calls == [] and res.text == "final"
    assert lm.prompts[1][2:] == [Message.assistant([call("f", name="search")])]


@pytest.mark.parametrize("args, outcome", [
    ({"code": "x", "timeout": "7"}, 7),
    ({"code": "x", "timeout": -1}, -1),
    ({"code": "x", "timeout": 10**12}, 10**12),
    ({"code": "x", "extra": 1}, 30),
    ({"code": 5}, "refused"),
    ({"code": "x", "timeout": "abc"}, "refused"),
    ({"code": "x", "timeout": 2.5}, "refused"),
    ({"code": "x", "timeout": None}, "refused"),
    ({"code": "x", "timeout": float("nan")}, "refused"),
    (None, "request fails"),
    ('{"code": "x"', "request fails"),
])
async def test_tool_arguments_a_model_may_send(args, outcome):
    # Values the tool's schema admits reach the sandbox as numbers; others are
    # refused before anything runs and the model is told; arguments that are no
    # mapping at all end the request with a failure answer.
    lm = Scripted([out("", ToolCall(id="c1", name="execute_code_tool", args=args)), out("end")])
    sbx = FakeSandbox([result(stdout="ran")])
    res = await SandboxCodeInterpreter(sbx, lm).execute("go")
    if outcome == "request fails":
        assert res.text.startswith("LM invocation failed: ") and sbx.calls == [] and len(lm.prompts) == 1
        return
    (reply,) = lm.prompts[1][3:]
    assert res.text == "end"
    if outcome == "refused":
        assert sbx.calls == [] and reply.contents[0].output.startswith("Error executing tool: ")
    else:
        assert [(code, kw["timeout"]) for code, kw in sbx.calls] == [("x", outcome)]
        assert reply.contents[0].output == "ran"


async def test_tool_errors_become_masked_texts_for_the_model():
    register_secret("tool-secret-123456")
    lm = Scripted([out("", call("c1", "x"), call("c2", "ok"), call("c3")), out("end")])
    sbx = FakeSandbox([ConnectionError("cannot reach tool-secret-123456"), result(stdout="fine")])
    res = await SandboxCodeInterpreter(sbx, lm).execute("go")
    results = lm.prompts[1][3:]
    assert results[0] == Message.user(ToolResult(id="c1", output="Error executing tool: cannot reach [SECRET]"))
    assert results[1] == Message.user(ToolResult(id="c2", output="fine"))
    # a call without code hands None to the tool, whose refusal reaches the model
    assert results[2].contents[0].output.startswith("Error executing tool: ")
    # the run that raised gets no text; the next run keeps its own
    assert [r.output for r in res.code_exec_results] == [[], ["fine"], []]


async def test_results_match_runs_and_files_go_to_the_last_code_call():
    lm = Scripted([
        out("", call("c1", "a"), call("c2", "b"), call("c3", "c")),
        out("", call("s", name="search")),
        out("see [Download](sandbox:/files/x.csv) and ![img](sandbox:/files/y.png) [t](sandbox:/files/z.csv \"t\")"
            " [e]() (sandbox:/files/no.txt) [u](SANDBOX:/files/u.txt) [d](sandbox:/files/dir/)"),
    ])
    sbx = FakeSandbox([result(stdout="A"), RuntimeError("boom"), result(stdout="C")])
    sbx.downloads = {"/files/x.csv": b"xx", "/files/y.png": None, '/files/z.csv "t"': OSError("gone")}
    res = await SandboxCodeInterpreter(sbx, lm).execute("go")
    assert sbx.download_calls == ["/files/x.csv", "/files/y.png", '/files/z.csv "t"']
    outputs = [r.output for r in res.code_exec_results]
    assert outputs[0] == ["A"] and outputs[1] == []
    assert outputs[2][0] == "C" and [(a.filename, a.data) for a in outputs[2][1:]] == [("x.csv", b"xx")]


async def test_concurrent_requests_on_one_interpreter_keep_their_own_outputs():
    n = 8
    together = asyncio.Barrier(n)

    class Model(BaseLMInvoker):
        async def invoke(self, prompt, **kwargs):
            user = prompt[1].contents[0]
            if len(prompt) == 2:
                return out("", call(f"{user}-a", f"{user}:a"), call(f"{user}-b", f"{user}:b"))
            return out(f"done {user}")

    class Sandbox(FakeSandbox):
        async def execute_code(self, code, **kwargs):
            if code.endswith(":a"):
                await together.wait()  # every request has its first run in flight at once
                if int(code[1:-2]) % 2:
                    raise RuntimeError(f"lost {code}")
            return result(stdout=f"out {code}")

    interpreter = SandboxCodeInterpreter(Sandbox(), Model())
    answers = await asyncio.gather(*(interpreter.execute(f"r{i}") for i in range(n)))
    for i, answer in enumerate(answers):
        assert answer.text == f"done r{i}"
        assert [(r.id, r.output) for r in answer.code_exec_results] == [
            (f"r{i}-a", [] if i % 2 else [f"out r{i}:a"]), (f"r{i}-b", [f"out r{i}:b"])]


async def test_errors_never_escape_execute(caplog):
    lm = Scripted([out("", call("c1", "x")), RuntimeError("model down")])
    with caplog.at_level(logging.ERROR):
        res = await SandboxCodeInterpreter(FakeSandbox(), lm).execute("go")
    assert res.text == "LM invocation failed: model down" and res.code_exec_results == []
    (record,) = caplog.records
    assert record.getMessage() == "Full error details: model down" and not hasattr(record, "error_code")

    caplog.clear()
    register_secret("start-secret-987654")
    lm = Scripted([SandboxStartError("no session start-secret-987654", stage=Stage.SESSION_START)])
    with caplog.at_level(logging.ERROR):
        res = await SandboxCodeInterpreter(FakeSandbox(), lm).execute("go")
    assert res.text == "no session [SECRET]"
    (record,) = caplog.records
    assert record.error_code is Stage.SESSION_START and "Traceback" in record.exc_text


class Unprintable(Exception):
    """An error whose text cannot be rendered."""

    def __str__(self):
        raise ValueError("no text")


UNPRINTABLE = f"{Unprintable.__module__}.{Unprintable.__qualname__}"


async def test_an_error_without_a_text_is_named_by_its_type(caplog):
    # raised by the model: the answer and the record name the type
    with caplog.at_level(logging.WARNING):
        res = await SandboxCodeInterpreter(FakeSandbox(), Scripted([Unprintable()])).execute("go")
    assert res.text == "LM invocation failed: " + UNPRINTABLE
    (record,) = caplog.records
    assert record.getMessage() == "Full error details: " + UNPRINTABLE and UNPRINTABLE in record.exc_text

    # raised by a run and by a download: the conversation and the other downloads go on
    caplog.clear()
    lm = Scripted([out("", call("c1", "x"), call("c2", "y")), out("[a](sandbox:/f/a) [b](sandbox:/f/b)")])
    sbx = FakeSandbox([Unprintable(), result(stdout="ran")])
    sbx.downloads = {"/f/a": Unprintable(), "/f/b": b"bb"}
    with caplog.at_level(logging.WARNING):
        res = await SandboxCodeInterpreter(sbx, lm).execute("go")
    assert lm.prompts[1][3:] == [Message.user(ToolResult(id="c1", output="Error executing tool: " + UNPRINTABLE)),
                                 Message.user(ToolResult(id="c2", output="ran"))]
    assert res.text == "[a](sandbox:/f/a) [b](sandbox:/f/b)"
    first, last = (r.output for r in res.code_exec_results)
    assert first == [] and last[0] == "ran" and [(a.filename, a.data) for a in last[1:]] == [("b", b"bb")]
    assert [r.getMessage() for r in caplog.records] == ["Error downloading file /f/a: " + UNPRINTABLE]


async def test_cancellation_propagates():
    started = asyncio.Event()

    async def slow(code):
        started.set()
        await asyncio.sleep(10)

    lm = Scripted([out("", call("c1", "x")), out("never")])
    task = asyncio.create_task(SandboxCodeInterpreter(FakeSandbox([slow]), lm).execute("go"))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


class _Gate:
    """Holds the operation named `at` until it is cancelled, and records that it was."""

    def __init__(self, at):
        self.at, self.reached, self.cancelled = at, asyncio.Event(), []

    async def __call__(self, name):
        if name != self.at:
            return
        self.reached.set()
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            self.cancelled.append(name)
            raise


class _GatedModel(Scripted):
    def __init__(self, answers, gate):
        super().__init__(answers)
        self.gate = gate

    async def invoke(self, prompt, **kwargs):
        await self.gate("first answer" if not self.prompts else "follow-up answer")
        return await super().invoke(prompt, **kwargs)


class _GatedSandbox(WritingSandbox):
    gate = None

    async def execute_code(self, code, **kwargs):
        await self.gate("code run")
        return await super().execute_code(code, **kwargs)

    async def _write_files(self, entries):
        await self.gate("upload")
        await super()._write_files(entries)

    async def download_file(self, file_path, *, timeout=30):
        await self.gate("download")
        return await super().download_file(file_path, timeout=timeout)


@pytest.mark.parametrize("at", ["first answer", "upload", "code run", "follow-up answer", "download"])
async def test_cancellation_at_each_await_leaves_nothing_behind(at):
    gate = _Gate(at)
    sbx = _GatedSandbox([result(stdout="1")])
    sbx.gate = gate
    lm = _GatedModel([out("", call("c1", "print(1)")), out("[x](sandbox:/files/x.csv)")], gate)
    left = []

    async def caller():
        try:
            await SandboxCodeInterpreter(sbx, lm).execute(
                "go", files=[Attachment.from_bytes(bytes=b"1", filename="a.csv")])
        finally:
            left.append(sci_module._RUN_LOG.get(None))

    task = asyncio.create_task(caller())
    await gate.reached.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert gate.cancelled == [at] and left == [None]
    assert asyncio.all_tasks() == {asyncio.current_task()}


async def test_patched_tool_factory_is_used(monkeypatch):
    made = []
    real = sci_module.create_execute_code_tool

    def factory(sandbox, outputs, files):
        made.append((sandbox, outputs, files))
        return real(sandbox, outputs, files)

    monkeypatch.setattr(sci_module, "create_execute_code_tool", factory)
    sbx = FakeSandbox()
    await SandboxCodeInterpreter(sbx, Scripted([out("x")])).execute("go")
    assert made == [(sbx, [], None)]


def test_subclass_definition_warns_at_the_class_statement():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")

        class Mine(SandboxCodeInterpreter):
            pass

    (w,) = caught
    assert w.category is DeprecationWarning
    assert str(w.message).startswith("Mine subclasses BaseCodeInterpreter, which is deprecated")
    assert w.filename == __file__


def test_system_message_formatting():
    sci = SandboxCodeInterpreter(FakeSandbox(), Scripted([]))
    fmt = BaseCodeInterpreter._format_single_file
    assert fmt(sci, {"filename": "a"}) == "- a"
    assert fmt(sci, {}) == "- unknown"
    assert fmt(sci, {"size": 3}) == "- unknown [size: 3]"
    assert fmt(sci, {"filename": ""}) == "- "
    assert fmt(sci, {"b": None, "filename": "f", "a": 1}) == "- f [b: None, a: 1]"
    assert BaseCodeInterpreter._format_files_section(sci, []) == ""
    assert BaseCodeInterpreter._build_system_message(sci, []) == BASE


def test_declared_signatures():
    from vorn_tools.code_interpreter.code_interpreter.tools.tools import create_execute_code_tool
    from vorn_tools.code_interpreter.code_sandbox import CodeInterpreterSandbox

    files = "list[vorn_inference.schema.Attachment] | None"
    result = "vorn_tools.code_interpreter.code_sandbox.models.ExecutionResult"
    expected = {
        CodeInterpreterSandbox.__init__:
            "(self, language: str = <Language.PYTHON: 'python'>, additional_packages: list[str] | None = None, "
            "**kwargs)",
        CodeInterpreterSandbox.execute_code:
            f"(self, code: str, timeout: int | None = None, files: {files} = None, upload_dir: str | None = None, "
            "on_stdout: collections.abc.Callable[[str], None] | None = None, "
            f"on_stderr: collections.abc.Callable[[str], None] | None = None, **kwargs) -> {result}",
        CodeInterpreterSandbox.execute_command:
            f"(self, cmd: str, *, env: dict[str, str] | None = None, timeout: float | None = None) -> {result}",
        CodeInterpreterSandbox.set_timeout: "(self, seconds: int) -> None",
        CodeInterpreterSandbox.sandbox_id.fget: "(self) -> str | None",
        CodeInterpreterSandbox._upload_files:
            "(self, files: list[vorn_inference.schema.Attachment], upload_dir: str | None = None) -> None",
        BaseCodeInterpreter.execute:
            f"(self, message: str, files: {files} = None, **kwargs) -> tuple[str, list[{result}]]",
        SandboxCodeInterpreter.execute:
            f"(self, message: str, files: {files} = None, **kwargs) -> vorn_inference.schema.LMOutput",
        create_execute_code_tool:
            "(sandbox: vorn_tools.code_interpreter.code_sandbox.code_interpreter_sandbox.CodeInterpreterSandbox, "
            "execution_outputs: list[str], files: list[vorn_inference.schema.Attachment] = None) "
            "-> collections.abc.Callable",
    }
    for member, text in expected.items():
        assert str(inspect.signature(member)) == text, member.__qualname__


def test_code_sandbox_facade():
    import vorn_tools.code_interpreter.code_sandbox as pkg
    from vorn_tools.code_interpreter import errors

    assert pkg.__doc__ == "VORN Tools Code Interpreter Sandbox module."
    assert pkg.__all__ == ["BaseSandbox", "CodeInterpreterSandbox", "ExecutionResult", "ExecutionStatus",
                           "FailureDetail", "CodeInterpreterError", "SandboxExecutionError",
                           "SandboxNotInitializedError", "SandboxStartError", "SandboxTerminateError", "Stage",
                           "TemplateBuildError"]
    assert pkg.Stage is errors.Stage and pkg.SandboxStartError is errors.SandboxStartError
    namespace = {}
    exec("from vorn_tools.code_interpreter.code_sandbox import *", namespace)
    assert sorted(k for k in namespace if not k.startswith("__")) == sorted(pkg.__all__)
    with pytest.raises(ImportError):
        exec("from vorn_tools.code_interpreter.code_interpreter import SandboxCodeInterpreter", {})


def test_import_isolation_in_a_fresh_process():
    probe = (
        "import sys, warnings\n"
        "warnings.simplefilter('error')\n"
        "import vorn_tools.code_interpreter.code_sandbox\n"
        "bad = [m for m in sys.modules if m.split('.')[0] in ('e2b', 'opensandbox', 'aioboto3', 'botocore', "
        "'httpx', 'httpx2', 'mcp', 'langchain_core')]\n"
        "prefix = 'vorn_tools.code_interpreter.code_sandbox.'\n"
        "backends = [m for m in sys.modules if m.startswith(prefix) and m[len(prefix):] not in "
        "('base_sandbox', 'code_interpreter_sandbox', 'constants', 'models', 'utils')]\n"
        "print(bad, backends)\n"
        "from vorn_tools.code_interpreter.code_sandbox import E2BSandbox\n"
    )
    proc = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, env=os.environ)
    assert proc.stdout.strip() == "[] []"
    assert "ImportError" in proc.stderr and "E2BSandbox" in proc.stderr


async def test_end_to_end_with_the_example_sandbox(tmp_path):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
    try:
        import run_interpreter
        from local_sandbox import LocalSubprocessSandbox
    finally:
        sys.path.pop(0)
    sandbox = LocalSubprocessSandbox(root=str(tmp_path))
    interpreter = SandboxCodeInterpreter(sandbox, run_interpreter.build_model(sandbox))
    res = await interpreter.execute("Total the sales",
                                    files=[Attachment.from_bytes(bytes=run_interpreter.SALES, filename="sales.csv")])
    (item,) = res.code_exec_results
    assert item.output[0] == "4 rows, grand total 285\n{'east': 55, 'north': 150, 'south': 80}\n"
    (produced,) = item.output[1:]
    assert produced.filename == "totals.csv"
    assert produced.data.decode().splitlines() == ["region,total", "east,55", "north,150", "south,80"]
    assert (tmp_path / "files" / "sales.csv").read_bytes() == run_interpreter.SALES


@pytest.mark.parametrize("operation", ["execute_code", "execute_command"])
async def test_a_cancelled_run_of_the_example_sandbox_stops_its_process(operation, tmp_path, monkeypatch):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
    try:
        from local_sandbox import LocalSubprocessSandbox
    finally:
        sys.path.pop(0)
    started, procs = asyncio.Event(), []

    def spawning(real):
        async def spawn(*args, **kwargs):
            proc = await real(*args, **kwargs)
            procs.append(proc)
            started.set()
            return proc
        return spawn

    for name in ("create_subprocess_exec", "create_subprocess_shell"):
        monkeypatch.setattr(asyncio, name, spawning(getattr(asyncio, name)))
    sandbox = LocalSubprocessSandbox(root=str(tmp_path))
    run = (sandbox.execute_code("import time; time.sleep(60)", timeout=120) if operation == "execute_code"
           else sandbox.execute_command(f"exec {sys.executable} -c 'import time; time.sleep(60)'"))
    task = asyncio.create_task(run)
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    (proc,) = procs
    try:
        assert proc.returncode is not None
    finally:
        if proc.returncode is None:
            proc.kill()
            await proc.wait()
