"""Loopback emulator of the OpenSandbox server's snapshot listing."""
