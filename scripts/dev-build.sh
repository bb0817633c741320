#!/usr/bin/env bash
# Incremental developer build of the extension into build/dev/python, without
# installing it: run tests with PYTHONPATH=build/dev/python.
# PY selects the interpreter (default: .venv/bin/python, else python3.13).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PY:-}
if [ -z "$PY" ]; then
  if [ -x .venv/bin/python ]; then PY=.venv/bin/python; else PY=$(command -v python3.13); fi
fi
PYBIND11_DIR=$("$PY" -m pybind11 --cmakedir)
if [ ! -f build/dev/build.ninja ]; then
  cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -Dpybind11_DIR="$PYBIND11_DIR" -DPython_EXECUTABLE="$("$PY" -c 'import sys; print(sys.executable)')" >/dev/null
fi
cmake --build build/dev -j "${JOBS:-$(nproc)}"
mkdir -p build/dev/python
cp -f build/dev/vorn_tools*.so build/dev/python/
