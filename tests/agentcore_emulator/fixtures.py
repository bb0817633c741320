"""pytest fixtures around the AgentCore emulator.

Import them into a conftest.py, for example::

    from tests.agentcore_emulator.fixtures import agentcore_emulator, agentcore_emulator_server, aws_env

(``agentcore_emulator_server`` must be imported too: ``agentcore_emulator``
depends on it.)
"""

from __future__ import annotations

from typing import Iterator

import pytest

from .emulator import AgentCoreEmulator

# Variables that could send the AWS SDK elsewhere or make it look for
# credentials outside the test.
_CLEARED_VARIABLES = (
    "AWS_PROFILE",
    "AWS_DEFAULT_PROFILE",
    "AWS_SESSION_TOKEN",
    "AWS_SECURITY_TOKEN",
    "AWS_ENDPOINT_URL",
    "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS",
    "AWS_USE_FIPS_ENDPOINT",
    "AWS_USE_DUALSTACK_ENDPOINT",
    "AWS_CA_BUNDLE",
    "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
    "AWS_CONTAINER_CREDENTIALS_FULL_URI",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN",
    "AWS_WEB_IDENTITY_TOKEN_FILE",
    "AWS_ROLE_ARN",
    "AWS_ROLE_SESSION_NAME",
    "AWS_RETRY_MODE",
    "AWS_MAX_ATTEMPTS",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "ALL_PROXY",
    "http_proxy",
    "https_proxy",
    "all_proxy",
)


@pytest.fixture(scope="session")
def agentcore_emulator_server() -> Iterator[AgentCoreEmulator]:
    """One emulator for the whole test session."""
    emulator = AgentCoreEmulator().start()
    try:
        yield emulator
    finally:
        emulator.stop()


@pytest.fixture
def agentcore_emulator(agentcore_emulator_server: AgentCoreEmulator) -> Iterator[AgentCoreEmulator]:
    """The running emulator with no faults, no recorded requests and no
    sessions; everything a test set up is undone afterwards."""
    agentcore_emulator_server.reset()
    try:
        yield agentcore_emulator_server
    finally:
        agentcore_emulator_server.reset()


@pytest.fixture
def aws_env(agentcore_emulator: AgentCoreEmulator, monkeypatch: pytest.MonkeyPatch,
            tmp_path) -> dict[str, str]:
    """Environment under which the AWS SDK reaches only the emulator, with
    dummy credentials and no config files. The SDK's retry settings are left
    at their defaults (``AWS_MAX_ATTEMPTS`` and ``AWS_RETRY_MODE`` unset), so
    whoever makes a client decides how many attempts a call gets."""
    for name in _CLEARED_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    config = tmp_path / "aws-config"
    credentials = tmp_path / "aws-credentials"
    config.write_text("")
    credentials.write_text("")
    values = {
        "AWS_ENDPOINT_URL_BEDROCK_AGENTCORE": agentcore_emulator.endpoint_url,
        "AWS_ACCESS_KEY_ID": "AKIAEMULATOR000TEST",
        "AWS_SECRET_ACCESS_KEY": "emulator-secret-key-for-tests-only",
        "AWS_DEFAULT_REGION": "us-east-1",
        "AWS_REGION": "us-east-1",
        "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_CONFIG_FILE": str(config),
        "AWS_SHARED_CREDENTIALS_FILE": str(credentials),
        "NO_PROXY": "127.0.0.1,localhost",
        "no_proxy": "127.0.0.1,localhost",
    }
    for name, value in values.items():
        monkeypatch.setenv(name, value)
    return values
