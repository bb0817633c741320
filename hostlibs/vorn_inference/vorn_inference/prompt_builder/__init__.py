"""Prompt building."""
