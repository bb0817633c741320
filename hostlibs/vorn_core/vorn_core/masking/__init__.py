"""Text masking: rule definitions (``rules``) and the masking engine (``text``)."""
