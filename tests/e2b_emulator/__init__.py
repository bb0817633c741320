"""Loopback emulator of the E2B template REST API."""
