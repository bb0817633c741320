import logging

# Constants the module imports (not re-exported); named so stubtest knows they are not its own.
from vorn_tools.code_interpreter.code_sandbox.opensandbox_snapshots import (
    SNAPSHOT_FAILED_STATE,
    SNAPSHOT_READY_STATE,
)
from vorn_tools.code_interpreter.code_template.models import SandboxProvider, TemplateBuildResult, TemplateSpec
from vorn_tools.code_interpreter.code_template.template_builder import BaseTemplateBuilder

logger: logging.Logger

class OpenSandboxTemplateBuilder(BaseTemplateBuilder):
    def __init__(
        self,
        *,
        api_key: str | None = None,
        domain: str = "localhost:8080",
        protocol: str = "http",
        use_server_proxy: bool = True,
        ready_timeout: int = 60,
        snapshot_ready_timeout: int = 180,
        snapshot_poll_interval: float = 2.0,
        pool_ref: str | None = None,
    ) -> None: ...
    @property
    def provider(self) -> SandboxProvider: ...
    @property
    def supports_build(self) -> bool: ...
    def is_usable(self, template_id: str) -> bool: ...
    def build(self, spec: TemplateSpec) -> TemplateBuildResult: ...
