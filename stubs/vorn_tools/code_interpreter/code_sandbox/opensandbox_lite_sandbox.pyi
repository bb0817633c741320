import logging
from collections.abc import Callable
from typing import Any

from vorn_inference.schema import Attachment
from vorn_tools.code_interpreter.code_sandbox.models import ExecutionResult
# Constants the module imports (not re-exported); named so stubtest knows they are not its own.
from vorn_tools.code_interpreter.code_sandbox.opensandbox_lite_scripts import CLIENT_SOURCE, DAEMON_SOURCE
from vorn_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox

logger: logging.Logger

# ``create`` takes the arguments of OpenSandbox.create (inherited here) and
# raises ValueError for a language other than Python.
class OpenSandboxLite(OpenSandbox):
    async def execute_code(
        self,
        code: str,
        timeout: float | None = None,
        files: list[Attachment] | None = None,
        upload_dir: str | None = None,
        on_stdout: Callable[[str], object] | None = None,
        on_stderr: Callable[[str], object] | None = None,
        **kwargs: Any,
    ) -> ExecutionResult: ...
