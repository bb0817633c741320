"""Loopback emulator of the E2B service: template and sandbox APIs, envd and code execution."""
