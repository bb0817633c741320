"""Logger manager of the host core library.

This module is named ``logging`` inside the ``vorn_core`` package; the import
below is absolute and therefore refers to the standard library.
"""

import logging


class LoggerManager:
    """Hands out standard-library loggers by name."""

    def get_logger(self, name: str) -> logging.Logger:
        """Return ``logging.getLogger(name)``: the same logger object for the same name."""
        return logging.getLogger(name)
