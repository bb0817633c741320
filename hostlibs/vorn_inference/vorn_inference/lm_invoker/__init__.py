"""Model invokers."""
