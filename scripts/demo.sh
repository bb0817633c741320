#!/usr/bin/env bash
# Sets everything up, then runs the code interpreter end to end on local
# stand-ins: a scripted model and a sandbox that runs code in a subprocess.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo "demo: running examples/run_interpreter.py"
.venv/bin/python examples/run_interpreter.py
