"""Stand-in for the host core library (logging and text masking)."""
