from vorn_tools.code_interpreter.code_template.models import (
    AwsAuth as AwsAuth,
    BasicAuth as BasicAuth,
    GcpAuth as GcpAuth,
    RegistryAuth as RegistryAuth,
    SandboxProvider as SandboxProvider,
    TemplateBuildResult as TemplateBuildResult,
    TemplateBuildStatus as TemplateBuildStatus,
    TemplateRef as TemplateRef,
    TemplateSpec as TemplateSpec,
)
from vorn_tools.code_interpreter.code_template.template_builder import BaseTemplateBuilder as BaseTemplateBuilder

__all__ = [
    "AwsAuth",
    "BaseTemplateBuilder",
    "BasicAuth",
    "GcpAuth",
    "RegistryAuth",
    "SandboxProvider",
    "TemplateBuildResult",
    "TemplateBuildStatus",
    "TemplateRef",
    "TemplateSpec",
]
