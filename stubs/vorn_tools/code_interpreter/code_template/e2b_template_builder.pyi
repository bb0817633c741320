import logging

# Constants the module imports (not re-exported); named so stubtest knows they are not its own.
from vorn_tools.code_interpreter.code_sandbox.constants import (
    DEFAULT_SANDBOX_CPU_COUNT,
    DEFAULT_SANDBOX_IMAGE,
    DEFAULT_SANDBOX_MEMORY_MB,
)
from vorn_tools.code_interpreter.code_template.models import SandboxProvider, TemplateBuildResult, TemplateSpec
from vorn_tools.code_interpreter.code_template.template_builder import BaseTemplateBuilder

logger: logging.Logger

class E2BTemplateBuilder(BaseTemplateBuilder):
    def __init__(self, *, api_key: str | None = None, domain: str | None = None) -> None: ...
    @property
    def provider(self) -> SandboxProvider: ...
    @property
    def supports_build(self) -> bool: ...
    def is_usable(self, template_id: str) -> bool: ...
    def build(self, spec: TemplateSpec) -> TemplateBuildResult: ...
    # The default template's alias, or None to fall back to E2B's own default template.
    def ensure_default(self) -> str | None: ...
