"""Template records: validation, the cross-field rule, secret masking, references and results."""

import enum
import json
import pickle
import warnings

import pydantic
import pytest

from vorn_tools.code_interpreter import redaction
from vorn_tools.code_interpreter.code_template import models
from vorn_tools.code_interpreter.code_template.models import (
    AwsAuth,
    BasicAuth,
    GcpAuth,
    SandboxProvider,
    TemplateBuildResult,
    TemplateBuildStatus,
    TemplateRef,
    TemplateSpec,
)
from vorn_tools.code_interpreter.errors import Stage

SECRET = "records-test-secret-3f9a41c2"
redaction.register_secret(SECRET)

AUTH_NEEDS_IMAGE = "registry_auth requires 'image' (the registry reference it authenticates)"
PASSWORD = "pw-1f2e3d4c5b6a"
AWS_SECRET = "aws-secret-9a8b7c6d5e"
GCP_JSON = '{"type": "service_account", "private_key_id": "gcp-0a1b2c3d4e"}'


def test_records_are_pydantic_models_at_their_public_path():
    for cls in (AwsAuth, BasicAuth, GcpAuth, TemplateSpec, TemplateRef, TemplateBuildResult):
        assert issubclass(cls, pydantic.BaseModel)
        assert (cls.__module__, cls.__qualname__) == (models.__name__, cls.__name__)
    assert models.__doc__ == "Data models for sandbox template building."
    assert list(TemplateSpec.model_fields) == [
        "template_id", "image", "registry_auth", "packages", "start_cmd", "ready_cmd", "cpu_count", "memory_mb",
        "base_template", "dockerfile", "force_rebuild",
    ]
    assert list(TemplateBuildResult.model_fields) == ["status", "template_ref", "detail", "stage", "logs"]
    # validation steps live in validators, not in the field types
    assert TemplateBuildResult.model_fields["detail"].annotation is str
    for name in ("base_template", "dockerfile"):
        assert TemplateSpec.model_fields[name].annotation == (str | None)
    spec = TemplateSpec(template_id="t", image="i", registry_auth=BasicAuth(username="u", password=PASSWORD))
    assert pickle.loads(pickle.dumps(spec)) == spec


def test_enumerations():
    assert [(m.name, m.value) for m in TemplateBuildStatus] == [
        ("SUCCESS", "success"), ("SKIPPED", "skipped"), ("UNSUPPORTED", "unsupported"), ("FAILED", "failed"),
    ]
    assert TemplateBuildStatus.__bases__ == (enum.Enum,)
    assert TemplateBuildStatus.SUCCESS != "success" and TemplateBuildStatus.SUCCESS.value == "success"
    assert [(m.name, m.value) for m in SandboxProvider] == [
        ("E2B", "e2b"), ("OPENSANDBOX", "opensandbox"), ("BEDROCK", "bedrock"),
    ]
    assert SandboxProvider.__bases__ == (str, enum.Enum)
    assert SandboxProvider.E2B == "e2b" and isinstance(SandboxProvider.BEDROCK, str)


def test_spec_defaults_and_required_handle():
    spec = TemplateSpec(template_id="t")
    optional = ["image", "registry_auth", "packages", "start_cmd", "ready_cmd", "cpu_count", "memory_mb",
                "base_template", "dockerfile"]
    assert [getattr(spec, name) for name in optional] == [None] * len(optional)
    assert spec.force_rebuild is False
    with pytest.raises(pydantic.ValidationError):
        TemplateSpec(image="python:3.12")


BASIC = {"type": "basic", "username": "u", "password": PASSWORD}


@pytest.mark.parametrize(
    "fields, accepted",
    [
        ({"cpu_count": 0}, False),
        ({"cpu_count": 1}, True),
        ({"memory_mb": 127}, False),
        ({"memory_mb": 128}, True),
        ({"cpu_count": None, "memory_mb": None}, True),
        ({"packages": ["numpy", "pandas==2.2"]}, True),
        ({"packages": "numpy"}, False),
        ({"image": "python:3.12", "registry_auth": BASIC}, True),
        ({"image": "", "registry_auth": BASIC}, True),
        ({"image": "python:3.12", "registry_auth": {"type": "azure", "username": "u", "password": "p"}}, False),
        ({"image": "python:3.12", "registry_auth": {"username": "u", "password": "p"}}, False),
        ({"image": "python:3.12", "registry_auth": {"type": "basic", "username": "u"}}, False),
    ],
)
def test_spec_field_rules(fields, accepted):
    if accepted:
        spec = TemplateSpec(template_id="t", **fields)
        for name, value in fields.items():
            if name != "registry_auth":
                assert getattr(spec, name) == value
    else:
        with pytest.raises(pydantic.ValidationError):
            TemplateSpec(template_id="t", **fields)


@pytest.mark.parametrize(
    "fields",
    [{}, {"dockerfile": "FROM python:3.12"}, {"base_template": "base"}, {"image": None}],
)
def test_credentials_without_image_are_rejected(fields):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(pydantic.ValidationError) as raised:
            TemplateSpec(template_id="t", registry_auth=BasicAuth(username="u", password=PASSWORD), **fields)
    (error,) = raised.value.errors()
    assert error["type"] == "value_error"
    assert str(error["ctx"]["error"]) == AUTH_NEEDS_IMAGE


@pytest.mark.parametrize(
    "given, cls",
    [
        (BASIC, BasicAuth),
        ({"type": "aws", "access_key_id": "AKIAEXAMPLE", "secret_access_key": AWS_SECRET, "region": "eu-west-1"},
         AwsAuth),
        ({"type": "gcp", "service_account_json": GCP_JSON}, GcpAuth),
    ],
)
def test_registry_auth_mapping_becomes_the_tagged_record(given, cls):
    spec = TemplateSpec(template_id="t", image="i", registry_auth=given)
    assert type(spec.registry_auth) is cls and spec.registry_auth.type == given["type"]
    record = cls(**{k: v for k, v in given.items() if k != "type"})  # the tag is the default
    assert spec.registry_auth == record
    assert TemplateSpec(template_id="t", image="i", registry_auth=record).registry_auth is record


@pytest.mark.parametrize(
    "cls, fields",
    [
        (BasicAuth, {"type": "aws", "username": "u", "password": PASSWORD}),
        (AwsAuth, {"type": "basic", "access_key_id": "A", "secret_access_key": AWS_SECRET, "region": "r"}),
        (GcpAuth, {"type": "aws", "service_account_json": GCP_JSON}),
        (AwsAuth, {"access_key_id": "A", "secret_access_key": AWS_SECRET}),
    ],
)
def test_credential_records_reject_other_tags_and_missing_fields(cls, fields):
    with pytest.raises(pydantic.ValidationError):
        cls(**fields)


CREDENTIALS = [
    (BasicAuth(username="registry-user", password=PASSWORD), PASSWORD, ["registry-user"]),
    (AwsAuth(access_key_id="AKIAEXAMPLE", secret_access_key=AWS_SECRET, region="eu-west-1"), AWS_SECRET,
     ["AKIAEXAMPLE", "eu-west-1"]),
    (GcpAuth(service_account_json=GCP_JSON), "gcp-0a1b2c3d4e", []),
]


@pytest.mark.parametrize("auth, secret, plain", CREDENTIALS, ids=["basic", "aws", "gcp"])
def test_credentials_print_masked(auth, secret, plain):
    spec = TemplateSpec(template_id="t", image="i", registry_auth=auth)
    renderings = [
        repr(auth), str(auth), repr(spec), str(spec), str(spec.model_dump()), spec.model_dump_json(),
        json.dumps(spec.model_dump(mode="json")), f"{spec!r}",
    ]
    for text in renderings:
        assert secret not in text
        for identifier in plain:
            assert identifier in text


@pytest.mark.parametrize(
    "build",
    [
        lambda: TemplateSpec(template_id="t", registry_auth={"type": "basic", "username": "u", "password": PASSWORD}),
        lambda: TemplateSpec(template_id="t", image="i", registry_auth={"type": "basic", "password": PASSWORD}),
        lambda: TemplateSpec(template_id="t", image="i", registry_auth={"type": "ftp", "password": PASSWORD}),
        lambda: BasicAuth(type="aws", username="u", password=PASSWORD),
        lambda: AwsAuth(access_key_id="A", secret_access_key=PASSWORD),
        lambda: TemplateBuildResult(detail=f"failed with {PASSWORD}"),
    ],
)
def test_validation_errors_do_not_print_the_rejected_secret(build):
    with pytest.raises(pydantic.ValidationError) as raised:
        build()
    assert PASSWORD not in str(raised.value) and PASSWORD not in repr(raised.value)


def test_reveal_accessors_return_plain_text():
    basic, aws, gcp = (auth for auth, _, _ in CREDENTIALS)
    assert basic.reveal_password() == PASSWORD
    assert aws.reveal_secret_key() == AWS_SECRET
    assert gcp.resolved_service_account_json() == GCP_JSON


def test_service_account_json_from_a_path(tmp_path, monkeypatch):
    content = '{"private_key": "line1\\r\\nline2"}\r\n'
    key_file = tmp_path / "key.json"
    key_file.write_bytes(content.encode())
    link = tmp_path / "link.json"
    link.symlink_to(key_file)
    monkeypatch.chdir(tmp_path)
    cases = {
        str(key_file): content,  # read as bytes: line endings survive
        "key.json": content,  # relative to the working directory
        str(link): content,
        str(tmp_path / "missing.json"): str(tmp_path / "missing.json"),
        str(tmp_path): str(tmp_path),  # a directory
        "~/key.json": "~/key.json",  # no tilde expansion
        "": "",
    }
    for given, expected in cases.items():
        auth = GcpAuth(service_account_json=given)
        assert auth.resolved_service_account_json() == expected, given
    # read afresh on every call
    auth = GcpAuth(service_account_json=str(key_file))
    key_file.write_text("rotated")
    assert auth.resolved_service_account_json() == "rotated"


def test_service_account_json_errors(tmp_path, monkeypatch):
    bad = tmp_path / "bad.json"
    bad.write_bytes(b"\xff\xfe not utf-8")
    with pytest.raises(UnicodeDecodeError):
        GcpAuth(service_account_json=str(bad)).resolved_service_account_json()

    def unreadable(self):
        raise PermissionError(13, "Permission denied")

    ok = tmp_path / "ok.json"
    ok.write_text("{}")
    monkeypatch.setattr(models.Path, "read_bytes", unreadable)
    assert GcpAuth(service_account_json=str(ok)).resolved_service_account_json() == str(ok)


def test_result_defaults_and_masking():
    bare = TemplateBuildResult(status=TemplateBuildStatus.SUCCESS)
    assert (bare.template_ref, bare.detail, bare.stage, bare.logs) == (None, "", None, "")
    text = f"pull failed: token {SECRET} rejected"
    result = TemplateBuildResult(status="failed", detail=text, logs=text, stage="template_build")
    assert result.status is TemplateBuildStatus.FAILED and result.stage is Stage.TEMPLATE_BUILD
    assert result.detail == "pull failed: token [SECRET] rejected"
    assert result.logs == text
    assert TemplateBuildResult._mask_detail(text) == result.detail
    assert TemplateBuildResult.model_validate({"status": "skipped", "detail": SECRET}).detail == "[SECRET]"


def test_result_detail_when_masking_fails(monkeypatch):
    def failing(text, rules):
        raise redaction.MaskingRuleError("broken rule")

    monkeypatch.setattr(redaction, "mask_text", failing)
    result = TemplateBuildResult(status=TemplateBuildStatus.FAILED, detail="anything", logs="kept")
    assert (result.detail, result.logs) == ("[REDACTION FAILED]", "kept")


@pytest.mark.parametrize("bad", [{"status": "done"}, {"status": "success", "stage": "nowhere"},
                                 {"status": "success", "template_ref": {"provider": "e2b"}}])
def test_result_rejects_bad_fields(bad):
    with pytest.raises(pydantic.ValidationError):
        TemplateBuildResult(**bad)


@pytest.mark.parametrize("provider", list(SandboxProvider))
def test_reference_plain_form_round_trip(provider):
    ref = TemplateRef(provider=provider, value="py-base")
    plain = ref.model_dump(mode="json")
    assert plain == {"provider": provider.value, "value": "py-base"} and type(plain["provider"]) is str
    back = TemplateRef.model_validate(json.loads(json.dumps(plain)))
    assert back.provider is provider and back.value == "py-base" and back == ref
    assert TemplateRef.model_validate_json(ref.model_dump_json()) == ref
    with pytest.raises(pydantic.ValidationError):
        TemplateRef(provider="docker", value="x")


@pytest.mark.parametrize(
    "field, message",
    [
        ("base_template", "base_template is deprecated; use 'image' (an image registry reference) instead."),
        ("dockerfile", "dockerfile is deprecated; use 'image' (an image registry reference) instead."),
    ],
)
def test_deprecated_sources_warn_when_given(field, message):
    with pytest.warns(DeprecationWarning) as caught:
        spec = TemplateSpec(template_id="t", **{field: "legacy"})
    assert [str(w.message) for w in caught] == [message]
    assert caught[0].filename == __file__  # attributed to the caller
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert getattr(spec, field) == "legacy"  # reading does not warn
        TemplateSpec(template_id="t", image="i")  # leaving it out does not warn
    schema = TemplateSpec.model_json_schema()["properties"][field]
    assert schema["deprecated"] is True and schema["description"] == message
