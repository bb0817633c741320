import logging
from abc import ABC, abstractmethod

from vorn_tools.code_interpreter.code_template.models import (
    SandboxProvider,
    TemplateBuildResult,
    TemplateRef,
    TemplateSpec,
)

logger: logging.Logger

class BaseTemplateBuilder(ABC):
    @property
    @abstractmethod
    def provider(self) -> SandboxProvider: ...
    @property
    @abstractmethod
    def supports_build(self) -> bool: ...
    @abstractmethod
    def is_usable(self, template_id: str) -> bool: ...
    @abstractmethod
    def build(self, spec: TemplateSpec) -> TemplateBuildResult: ...
    # Idempotent; reports failures in the result (with their stage) instead of raising.
    def ensure(self, spec: TemplateSpec) -> TemplateBuildResult: ...
    def _resolve_ref(self, template_id: str) -> str | None: ...
    def _make_ref(self, value: str) -> TemplateRef: ...
    def _skipped(self, value: str, detail: str) -> TemplateBuildResult: ...
