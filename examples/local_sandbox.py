"""An example sandbox that runs Python code in a local subprocess.

It is meant for demonstrations and tests on one machine: code runs with the
same interpreter as the host, in a working folder of its own, and
attachments are written into an upload folder inside it. It isolates
nothing; real deployments use a remote sandbox backend.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import shutil
import sys
import tempfile
import time
import uuid

from vorn_tools.code_interpreter.code_sandbox import (
    CodeInterpreterSandbox,
    ExecutionResult,
    ExecutionStatus,
)


async def _communicate(proc, limit):
    """The output of `proc`; a wait that ends early (time limit, cancellation) kills the process first."""
    try:
        return await asyncio.wait_for(proc.communicate(), limit)
    except BaseException:
        if proc.returncode is None:
            with contextlib.suppress(ProcessLookupError):
                proc.kill()
            await proc.wait()
        raise


class LocalSubprocessSandbox(CodeInterpreterSandbox):
    """Runs each piece of code in a fresh `python -c` process."""

    _BACKEND = "local-subprocess"

    def __init__(self, root: str | None = None, **kwargs):
        super().__init__(**kwargs)
        self._owns_root = root is None
        self._root = root or tempfile.mkdtemp(prefix="vorn-sandbox-")
        self._DEFAULT_UPLOAD_DIR = os.path.join(self._root, "files")
        os.makedirs(self._DEFAULT_UPLOAD_DIR, exist_ok=True)
        self._id = "local-" + uuid.uuid4().hex[:8]

    @property
    def sandbox_id(self) -> str | None:
        return self._id

    @property
    def root(self) -> str:
        return self._root

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None,
                           on_stdout=None, on_stderr=None, **kwargs):
        started = time.monotonic()
        if files:
            await self._upload_files(files, upload_dir)
        limit = 30 if timeout is None else timeout
        proc = await asyncio.create_subprocess_exec(
            sys.executable, "-c", code, cwd=self._root,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        try:
            out, err = await _communicate(proc, limit if limit > 0 else None)
        except TimeoutError:
            return ExecutionResult.create(
                status=ExecutionStatus.TIMEOUT, code=code,
                error=f"Execution exceeded timeout of {limit} seconds",
                duration_ms=int((time.monotonic() - started) * 1000))
        stdout, stderr = out.decode(), err.decode()
        for line in stdout.splitlines():
            if on_stdout:
                on_stdout(line)
        for line in stderr.splitlines():
            if on_stderr:
                on_stderr(line)
        failed = proc.returncode != 0
        error = stderr.strip().splitlines()[-1] if failed and stderr.strip() else ""
        return ExecutionResult.create(
            status=ExecutionStatus.ERROR if failed else ExecutionStatus.SUCCESS,
            code=code, stdout=stdout, stderr=stderr, error=error,
            duration_ms=int((time.monotonic() - started) * 1000))

    async def execute_command(self, cmd, *, env=None, timeout=None):
        proc = await asyncio.create_subprocess_shell(
            cmd, cwd=self._root, env={**os.environ, **(env or {})},
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        out, err = await _communicate(proc, None)
        status = ExecutionStatus.SUCCESS if proc.returncode == 0 else ExecutionStatus.ERROR
        return ExecutionResult.create(status=status, code=cmd, stdout=out.decode(), stderr=err.decode())

    async def set_timeout(self, seconds):
        return None

    async def _write_files(self, entries):
        for path, data in entries:
            target = path if os.path.isabs(path) else os.path.join(self._root, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as fh:
                fh.write(data)

    async def download_file(self, file_path, *, timeout=30):
        target = file_path if os.path.isabs(file_path) else os.path.join(self._root, file_path)
        try:
            with open(target, "rb") as fh:
                return fh.read()
        except OSError:
            return None

    async def terminate(self, *, timeout=10):
        if self._owns_root:
            shutil.rmtree(self._root, ignore_errors=True)
