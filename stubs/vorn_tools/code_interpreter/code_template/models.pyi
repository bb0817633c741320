from enum import Enum
from typing import Literal, Self, TypeAlias

from pydantic import BaseModel, SecretStr
from vorn_tools.code_interpreter.errors import Stage

class TemplateBuildStatus(Enum):
    SUCCESS = "success"
    SKIPPED = "skipped"
    UNSUPPORTED = "unsupported"
    FAILED = "failed"

class SandboxProvider(str, Enum):
    E2B = "e2b"
    OPENSANDBOX = "opensandbox"
    BEDROCK = "bedrock"
    def __new__(cls, value: str) -> Self: ...

# The secret fields take plain text too, and hold it as a SecretStr.
class BasicAuth(BaseModel):
    type: Literal["basic"] = "basic"
    username: str
    password: SecretStr
    def __init__(self, *, type: Literal["basic"] = "basic", username: str, password: SecretStr | str) -> None: ...
    def reveal_password(self) -> str: ...

class AwsAuth(BaseModel):
    type: Literal["aws"] = "aws"
    access_key_id: str
    secret_access_key: SecretStr
    region: str
    def __init__(
        self, *, type: Literal["aws"] = "aws", access_key_id: str, secret_access_key: SecretStr | str, region: str
    ) -> None: ...
    def reveal_secret_key(self) -> str: ...

class GcpAuth(BaseModel):
    type: Literal["gcp"] = "gcp"
    # The service-account JSON itself, or the path of a file holding it.
    service_account_json: SecretStr
    def __init__(self, *, type: Literal["gcp"] = "gcp", service_account_json: SecretStr | str) -> None: ...
    def resolved_service_account_json(self) -> str: ...

# At run time Annotated with a discriminator on ``type``: mappings are built as the
# record their tag names.
RegistryAuth: TypeAlias = BasicAuth | AwsAuth | GcpAuth

class TemplateSpec(BaseModel):
    template_id: str
    image: str | None = None
    registry_auth: RegistryAuth | None = None
    packages: list[str] | None = None
    start_cmd: str | None = None
    ready_cmd: str | None = None
    cpu_count: int | None = None
    memory_mb: int | None = None
    # Deprecated: use image.
    base_template: str | None = None
    # Deprecated: use image.
    dockerfile: str | None = None
    force_rebuild: bool = False

class TemplateRef(BaseModel):
    provider: SandboxProvider
    value: str

class TemplateBuildResult(BaseModel):
    status: TemplateBuildStatus
    template_ref: TemplateRef | None = None
    # Masked of secrets at construction.
    detail: str = ""
    stage: Stage | None = None
    logs: str = ""
