"""Python sandboxes built on the real base classes, for tests."""

from __future__ import annotations

import asyncio

from vorn_tools.code_interpreter.code_sandbox import (
    CodeInterpreterSandbox,
    ExecutionResult,
    ExecutionStatus,
)


def result(status=ExecutionStatus.SUCCESS, **fields) -> ExecutionResult:
    return ExecutionResult.create(status=status, code=fields.pop("code", ""), **fields)


class FakeSandbox(CodeInterpreterSandbox):
    """Answers `execute_code` from a queue of results (or exceptions) and records every call."""

    def __init__(self, results=(), *, sandbox_id="sbx-1", **kwargs):
        super().__init__(**kwargs)
        self.results = list(results)
        self.calls: list[tuple[str, dict]] = []
        self.written: list[list] = []
        self.downloads: dict[str, object] = {}
        self.download_calls: list[str] = []
        self._sid = sandbox_id

    @property
    def sandbox_id(self):
        return self._sid

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None,
                           on_stdout=None, on_stderr=None, **kwargs):
        self.calls.append((code, {"timeout": timeout, "files": files, **kwargs}))
        if files:
            await self._upload_files(files, upload_dir)
        item = self.results.pop(0) if self.results else result(stdout="")
        if isinstance(item, BaseException):
            raise item
        if callable(item):
            return await item(code)
        return item

    async def execute_command(self, cmd, *, env=None, timeout=None):
        return result(stdout=cmd)

    async def set_timeout(self, seconds):
        return None

    async def terminate(self, *, timeout=10):
        return None

    async def download_file(self, file_path, *, timeout=30):
        self.download_calls.append(file_path)
        item = self.downloads.get(file_path)
        if isinstance(item, BaseException):
            raise item
        return item


class WritingSandbox(FakeSandbox):
    """A fake whose `_write_files` records each batch, or raises `write_error`."""

    write_error: BaseException | None = None
    write_delay: float = 0.0

    async def _write_files(self, entries):
        if self.write_delay:
            await asyncio.sleep(self.write_delay)
        if self.write_error is not None:
            raise self.write_error
        self.written.append(list(entries))
