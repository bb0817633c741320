"""Per-call CPU of the Bedrock and OpenSandbox ``execute_code`` beside the plain SDK calls.

Both sides talk to the same loopback emulators (tests/agentcore_emulator,
tests/opensandbox_emulator, run in a child process) from one event loop,
round by round. The plain side is what a user would write with the SDK
directly for the same run: the same request under ``asyncio.wait_for`` with
the same timeout, the answer drained into stdout, stderr and the error text.

* Bedrock: the emulator answers every executeCode with one scripted result
  (nothing is run), so the figures are the client's own work. Plain side:
  ``client.invoke_code_interpreter(...)`` and an ``async for`` over the event
  stream, on a client of its own with the same settings.
* OpenSandbox: the code runs in the emulator's kernel process. Plain side:
  ``interpreter.codes.run(code, language=..., handlers=...)`` on the
  product's own sandbox and interpreter, with handlers that collect the
  streamed lines and the execution id, as the product does.

Times are CPU seconds of the event loop's thread (``time.thread_time``): the
emulators and the kernel process are not counted. No tracer provider is
installed. Each backend is measured through ``execute_code`` as it is and
through the function under its ``traced`` wrapper (``execute_code.__wrapped__``).
A call takes over a millisecond of CPU, most of it the SDK's, so on a busy
machine the timed difference moves by tens, at times hundreds, of
microseconds from run to run. ``--instructions`` adds a run under callgrind
that counts each side's instructions per call (all threads of the process),
which load does not move: the difference in instructions, converted to time
at the plain side's own rate, is the figure the target is judged on. The
target is therefore a counted one: the timed rows show it with no verdict,
and without ``--instructions`` it is not judged. The
OpenSandbox counts still vary: each side's count per round moves in steps
of about a hundred thousand instructions per call (how the streamed answer
arrives in reads, and the collector's passes), so their difference can land
on either side of the target from one counting run to the next.

    PYTHONPATH=build/dev/python python bench/bench_backend_glue.py [--quick] [--rounds R] [--instructions]
"""

from __future__ import annotations

import asyncio
import atexit
import json
import os
import subprocess
import sys
import tempfile
import time

import pairs

CODE = "print('hello')"
TIMEOUT = 30
STDOUT = "hello\n"
# A few tens of microseconds over calls of 1.4-2.5 ms: judged on the counts,
# the timed difference being noise of that size.
LIMIT = pairs.Limit.over(60e-6, counted=True)


def cpu_runner(body):
    """A runner for ``body()`` (a coroutine function): CPU time of the loop's thread for n awaits."""

    async def loop_body(n: int) -> float:
        start = time.thread_time()
        for _ in range(n):
            await body()
        return time.thread_time() - start

    return pairs.async_runner(loop_body)


def run(coro):
    return pairs.LoopHost.get().run_until_complete(coro)


# ---------------------------------------------------------------- Bedrock


class BedrockSides:
    def __init__(self, endpoint_url: str) -> None:
        self.config_dir = tempfile.TemporaryDirectory(prefix="bench-aws-")
        atexit.register(self.config_dir.cleanup)
        for name in ("AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_SESSION_TOKEN", "HTTP_PROXY", "HTTPS_PROXY",
                     "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy", "AWS_MAX_ATTEMPTS", "AWS_RETRY_MODE"):
            os.environ.pop(name, None)
        config = os.path.join(self.config_dir.name, "config")
        credentials = os.path.join(self.config_dir.name, "credentials")
        for path in (config, credentials):
            open(path, "w").close()
        os.environ.update({
            "AWS_ENDPOINT_URL_BEDROCK_AGENTCORE": endpoint_url,
            "AWS_ACCESS_KEY_ID": "AKIAEMULATOR000BENCH",
            "AWS_SECRET_ACCESS_KEY": "emulator-secret-key-for-bench-only",
            "AWS_DEFAULT_REGION": "us-east-1",
            "AWS_REGION": "us-east-1",
            "AWS_EC2_METADATA_DISABLED": "true",
            "AWS_CONFIG_FILE": config,
            "AWS_SHARED_CREDENTIALS_FILE": credentials,
            "NO_PROXY": "127.0.0.1,localhost",
            "no_proxy": "127.0.0.1,localhost",
        })
        self.sandbox = None
        self.client = None
        self.client_context = None
        self.session_id = None

    async def start(self) -> None:
        import aioboto3
        from botocore.config import Config

        from vorn_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox import BedrockAgentCoreSandbox

        self.sandbox = BedrockAgentCoreSandbox()
        await self.sandbox._ensure_started()
        session = aioboto3.Session()
        self.client_context = session.client("bedrock-agentcore", config=Config(retries={"total_max_attempts": 1}))
        self.client = await self.client_context.__aenter__()
        response = await self.client.start_code_interpreter_session(
            codeInterpreterIdentifier="aws.codeinterpreter.v1", name="bench-plain", sessionTimeoutSeconds=900
        )
        self.session_id = response["sessionId"]

    async def stop(self) -> None:
        await self.sandbox.terminate()
        await self.client.stop_code_interpreter_session(
            codeInterpreterIdentifier="aws.codeinterpreter.v1", sessionId=self.session_id
        )
        await self.client_context.__aexit__(None, None, None)

    async def product(self):
        result = await self.sandbox.execute_code(CODE, timeout=TIMEOUT)
        assert result.stdout == STDOUT, result
        return result

    async def product_untraced(self):
        result = await type(self.sandbox).execute_code.__wrapped__(self.sandbox, CODE, timeout=TIMEOUT)
        assert result.stdout == STDOUT, result
        return result

    async def plain(self):
        call = self.client.invoke_code_interpreter(
            codeInterpreterIdentifier="aws.codeinterpreter.v1",
            sessionId=self.session_id,
            name="executeCode",
            arguments={"language": "python", "code": CODE},
        )
        response = await asyncio.wait_for(call, timeout=TIMEOUT)
        stdout = stderr = error = ""
        async for event in response["stream"]:
            result = event.get("result")
            if not result:
                continue
            structured = result.get("structuredContent")
            if structured:
                stdout = structured.get("stdout", "")
                stderr = structured.get("stderr", "")
            if result.get("isError"):
                error = stderr.strip().splitlines()[-1] if stderr.strip() else "execution failed"
        assert stdout == STDOUT, stdout
        return stdout, stderr, error


# ---------------------------------------------------------------- OpenSandbox


class OpenSandboxSides:
    def __init__(self, domain: str, api_key: str) -> None:
        for name in ("OPEN_SANDBOX_API_KEY", "OPEN_SANDBOX_DOMAIN", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                     "http_proxy", "https_proxy", "all_proxy"):
            os.environ.pop(name, None)
        os.environ["OPENSANDBOX_DISABLE_METRICS"] = "1"
        self.domain = domain
        self.api_key = api_key
        self.sandbox = None

    async def start(self) -> None:
        from vorn_tools.code_interpreter.code_sandbox import opensandbox_sandbox as osb

        osb._JUPYTER_POLL_INTERVAL = 0.01
        self.sandbox = await osb.OpenSandbox.create(
            api_key=self.api_key, domain=self.domain, create_backoff=0
        )

    async def stop(self) -> None:
        await self.sandbox.terminate()

    async def product(self):
        result = await self.sandbox.execute_code(CODE, timeout=TIMEOUT)
        assert result.stdout.rstrip("\n") == STDOUT.rstrip("\n"), result
        return result

    async def product_untraced(self):
        result = await type(self.sandbox).execute_code.__wrapped__(self.sandbox, CODE, timeout=TIMEOUT)
        assert result.stdout.rstrip("\n") == STDOUT.rstrip("\n"), result
        return result

    async def plain(self):
        from opensandbox.models.execd import ExecutionHandlers

        stdout_lines: list[str] = []
        stderr_lines: list[str] = []
        execution_id = None

        async def on_init(message):
            nonlocal execution_id
            execution_id = message.id

        async def on_stdout(message):
            stdout_lines.append((message.text or "").rstrip("\n"))

        async def on_stderr(message):
            stderr_lines.append((message.text or "").rstrip("\n"))

        handlers = ExecutionHandlers(on_init=on_init, on_stdout=on_stdout, on_stderr=on_stderr)
        call = self.sandbox._interpreter.codes.run(CODE, language="python", handlers=handlers)
        execution = await asyncio.wait_for(call, timeout=TIMEOUT)
        stdout = execution.text
        stderr = "\n".join((m.text or "").rstrip("\n") for m in execution.logs.stderr or [])
        error = f"{execution.error.name}: {execution.error.value}" if execution.error else ""
        assert stdout.rstrip("\n") == STDOUT.rstrip("\n"), stdout
        return stdout, stderr, error, execution_id


# ---------------------------------------------------------------- cases


# The emulators run in a child process of their own, so that their server
# threads share neither the interpreter lock nor the caches with the sides.
EMULATORS = r"""
import json, sys
from tests.agentcore_emulator.emulator import AgentCoreEmulator
from tests.opensandbox_emulator.emulator import OpenSandboxEmulator

stdout = sys.argv[1]
agentcore = AgentCoreEmulator().start()
# Every executeCode is answered with this result; nothing is run.
agentcore.faults.script(
    [{
        "content": [{"type": "text", "text": stdout}],
        "structuredContent": {"stdout": stdout, "stderr": "", "exitCode": 0, "executionTime": 0.0},
        "isError": False,
    }],
    operation="executeCode",
    times=None,
)
opensandbox = OpenSandboxEmulator().start()
print(json.dumps({"agentcore": agentcore.endpoint_url, "domain": opensandbox.domain, "api_key": opensandbox.api_key}),
      flush=True)
sys.stdin.read()
opensandbox.stop()
agentcore.stop()
"""


def start_emulators() -> dict:
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [root, os.environ.get("PYTHONPATH")])))
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        env.pop(name, None)
    child = subprocess.Popen([sys.executable, "-c", EMULATORS, STDOUT], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, cwd=root, env=env)

    def stop() -> None:
        child.stdin.close()
        try:
            child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()

    atexit.register(stop)
    return json.loads(child.stdout.readline())


def cases(quick: bool) -> list[pairs.Case]:
    number = 20 if quick else 100
    where = start_emulators()
    bedrock = BedrockSides(where["agentcore"])
    opensandbox = OpenSandboxSides(where["domain"], where["api_key"])
    run(bedrock.start())
    run(opensandbox.start())
    atexit.register(lambda: run(opensandbox.stop()))
    atexit.register(lambda: run(bedrock.stop()))

    def case(name, product, plain):
        return pairs.Case(name, cpu_runner(product), cpu_runner(plain), number, LIMIT, unit="us", clock="cpu")

    return [
        case("bedrock execute_code", bedrock.product, bedrock.plain),
        case("bedrock execute_code, no traced wrapper", bedrock.product_untraced, bedrock.plain),
        case("opensandbox execute_code", opensandbox.product, opensandbox.plain),
        case("opensandbox execute_code, no traced wrapper", opensandbox.product_untraced, opensandbox.plain),
    ]


if __name__ == "__main__":
    pairs.main(cases, __doc__)
