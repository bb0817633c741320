"""File transfer of an E2B sandbox through the real SDK and the loopback
emulator: downloads through the signed URL, the filesystem fallback and
their time limits; batched writes and their count check."""

from __future__ import annotations

import asyncio
import pathlib

import pytest

from vorn_tools.code_interpreter.errors import SandboxExecutionError, Stage

BINARY = bytes(range(256)) * 4


@pytest.fixture
async def produced(sandbox, e2b_sandbox_emulator):
    """A sandbox holding /files/out.bin (binary) and /files/empty."""
    result = await sandbox.execute_code(
        "import os\nos.makedirs(os.environ['SANDBOX_ROOT'] + '/files', exist_ok=True)\n"
        f"open('/files/out.bin', 'wb').write({BINARY!r})\nopen('/files/empty', 'wb').close()")
    assert result.error == ""
    return sandbox


async def test_download_prefers_the_signed_url(produced, e2b_sandbox_emulator, logs, spans):
    assert await produced.download_file("/files/out.bin") == BINARY
    assert await produced.download_file("/files/empty") == b""  # an empty body is a result too
    assert (e2b_sandbox_emulator.counts["download"], e2b_sandbox_emulator.counts["read"]) == (2, 0)
    assert logs.lines() == []
    attributes = [dict(s.attributes) for s in spans() if s.name == "qx_sandbox.file.download"]
    assert attributes[0] == {"qx_sandbox.backend": "e2b", "qx_sandbox.sandbox_id": "sbx-1",
                             "qx_sandbox.file_path": "/files/out.bin", "qx_sandbox.status": "success"}


async def test_a_refused_url_falls_back_to_the_filesystem(produced, e2b_sandbox_emulator, logs):
    e2b_sandbox_emulator.fail("download", 404)
    assert await produced.download_file("/files/out.bin") == BINARY
    assert logs.lines() == ["URL download for /files/out.bin returned status 404"]
    assert e2b_sandbox_emulator.counts["read"] == 1


async def test_a_slow_url_leaves_the_rest_of_the_budget_to_the_filesystem(produced, e2b_sandbox_emulator, logs):
    e2b_sandbox_emulator.delay("download", 20)
    assert await produced.download_file("/files/out.bin", timeout=4) == BINARY
    (warning,) = logs.lines()
    assert warning.startswith("URL download failed for /files/out.bin: ")
    assert e2b_sandbox_emulator.counts["read"] == 1


async def test_a_download_past_its_limit(produced, e2b_sandbox_emulator, logs, spans):
    e2b_sandbox_emulator.delay("download", 20)
    e2b_sandbox_emulator.delay("read", 20)
    assert await produced.download_file("/files/out.bin", timeout=0.6) is None
    timeouts = [r for r in logs.records if r.getMessage().startswith("Download of")]
    (record,) = timeouts
    assert record.getMessage() == "Download of /files/out.bin exceeded timeout of 0.6 seconds"
    assert record.error_code == Stage.DOWNLOAD
    (span,) = [s for s in spans() if s.name == "qx_sandbox.file.download"]
    assert span.attributes["qx_sandbox.status"] == "timeout"
    assert await e2b_sandbox_emulator.settled()


async def test_a_missing_file(produced, e2b_sandbox_emulator, logs, spans):
    assert await produced.download_file("/files/nothing-here") is None
    assert logs.lines() == [
        "URL download for /files/nothing-here returned status 404",
        "Failed to download file /files/nothing-here: path '/files/nothing-here' does not exist",
    ]
    (span,) = [s for s in spans() if s.name == "qx_sandbox.file.download"]
    assert span.attributes["qx_sandbox.status"] == "error"


@pytest.mark.parametrize("form", ["awaitable", "absent"])
async def test_other_forms_of_the_url_operation(produced, e2b_sandbox_emulator, monkeypatch, logs, form):
    handle = produced.sandbox
    if form == "absent":
        class Bare:  # a handle that cannot sign URLs
            sandbox_id = handle.sandbox_id
            kill = staticmethod(handle.kill)  # so the test can still end it

        monkeypatch.setattr(produced, "sandbox", Bare())
    else:
        sign = handle.download_url

        async def signed(path):
            return sign(path)

        monkeypatch.setattr(handle, "download_url", signed)
    assert await produced.download_file("/files/out.bin") == BINARY
    used = "download" if form == "awaitable" else "read"
    assert e2b_sandbox_emulator.counts[used] == 1 and logs.lines() == []


async def test_a_result_that_is_not_bytes(produced, monkeypatch, logs):
    async def no_url(file_path, effective_timeout=None):
        return None

    async def text(path, **kwargs):
        return "text, not bytes"

    monkeypatch.setattr(produced, "_download_via_url", no_url)
    monkeypatch.setattr(produced.files, "read", text)
    assert await produced.download_file("/files/out.bin") is None
    (warning,) = logs.lines()
    assert warning.startswith("Failed to download file /files/out.bin: ")


# ------------------------------------------------------------------ writes


async def test_write_files_sends_one_batch(sandbox, e2b_sandbox_emulator):
    await sandbox._write_files([("/files/1", b"1"), ["/files/2", b"22"], ("/files/3", b"")])
    assert e2b_sandbox_emulator.sandboxes["sbx-1"].writes == [["/files/1", "/files/2", "/files/3"]]
    assert pathlib.Path(e2b_sandbox_emulator.sandboxes["sbx-1"].host_path("/files/2")).read_bytes() == b"22"
    await sandbox._write_files([])  # an empty batch passes
    with pytest.raises(ValueError, match="not enough values to unpack"):
        await sandbox._write_files([("/files/4",)])


@pytest.mark.parametrize("confirmed", [2, 4])
async def test_write_count_must_match(sandbox, e2b_sandbox_emulator, monkeypatch, confirmed):
    if confirmed < 3:
        e2b_sandbox_emulator.write_confirm_limit = confirmed
    else:  # no service answers more entries than it was sent: the SDK's answer is stood in for
        async def generous(batch, **kwargs):
            return [object()] * confirmed

        monkeypatch.setattr(sandbox.files, "write_files", generous)
    with pytest.raises(SandboxExecutionError) as info:
        await sandbox._write_files([(f"/files/{n}", b"x") for n in range(3)])
    assert str(info.value) == f"Provider confirmed only {confirmed} of 3 file(s) were written"
    assert info.value.stage == Stage.EXECUTION and info.value.__cause__ is None


async def test_a_write_without_a_filesystem_fails_plainly(e2b):
    with pytest.raises(AttributeError):
        await e2b.E2BSandbox()._write_files([("/files/a", b"a")])



@pytest.mark.parametrize("held", ["download", "read"])
async def test_a_cancelled_download_is_never_a_missing_file(produced, e2b_sandbox_emulator, logs, spans, held):
    if held == "read":
        e2b_sandbox_emulator.fail("download", 404, times=1)
    e2b_sandbox_emulator.delay(held, times=1)
    task = asyncio.ensure_future(produced.download_file("/files/out.bin"))
    assert await e2b_sandbox_emulator.held()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    (span,) = [s for s in spans() if s.name == "qx_sandbox.file.download"]
    assert "qx_sandbox.status" not in span.attributes
    assert [line for line in logs.lines() if "404" not in line] == []
    assert await e2b_sandbox_emulator.settled()
    assert await produced.download_file("/files/out.bin") == BINARY
