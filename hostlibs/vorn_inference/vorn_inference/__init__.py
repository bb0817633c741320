"""Stand-in for the host model-invocation library."""
