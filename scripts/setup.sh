#!/usr/bin/env bash
# Sets up .venv with Python 3.13, the host stand-in libraries, and the
# extension with the extras the tests and examples use. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

find_python() {
  local candidates=(python3.13)
  local root="${PYENV_ROOT:-$HOME/.pyenv}"
  for p in "$root"/versions/3.13*/bin/python3.13; do [ -x "$p" ] && candidates+=("$p"); done
  candidates+=(/usr/local/bin/python3.13 /usr/bin/python3.13)
  for p in "${candidates[@]}"; do
    if "$p" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then
      "$p" -c 'import sys; print(sys.executable)'
      return 0
    fi
  done
  return 1
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  PY=$(find_python) || { echo "setup: Python 3.13 not found (python3.13 or pyenv 3.13)" >&2; exit 1; }
  rm -rf .venv
  "$PY" -m venv .venv
fi
export PIP_DISABLE_PIP_VERSION_CHECK=1
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q ./hostlibs/vorn_core ./hostlibs/vorn_inference cmake ninja "pybind11>=3"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
.venv/bin/python -m pip install -q ".[e2b,opensandbox,bedrock,mcp,langchain,tracing,test]"
