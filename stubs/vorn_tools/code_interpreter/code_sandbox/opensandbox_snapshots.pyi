import logging
from typing import Final

from opensandbox.config.connection_sync import ConnectionConfigSync
from opensandbox.models.sandboxes import SnapshotInfo
from opensandbox.sync.manager import SandboxManagerSync

SNAPSHOT_READY_STATE: Final = "Ready"
SNAPSHOT_FAILED_STATE: Final = "Failed"
SNAPSHOT_LIST_PAGE_SIZE: Final = 100

logger: logging.Logger

# Newest first; a failed listing is logged and gives an empty list.
def list_snapshots_named(
    manager: SandboxManagerSync, name: str, *, ready_only: bool, page_size: int = 100
) -> list[SnapshotInfo]: ...
def newest_ready_snapshot_id(
    name: str, *, connection_config: ConnectionConfigSync, page_size: int = 100
) -> str | None: ...
