#!/usr/bin/env bash
# Sets everything up, then runs the C++ core tests and the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

if compgen -G "tests/core/*.cpp" >/dev/null; then
  PYBIND11_DIR=$(.venv/bin/python -c 'import pybind11; print(pybind11.get_cmake_dir())')
  export PATH="$PWD/.venv/bin:$PATH"
  cmake -S . -B build/core-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DVT_BUILD_CORE_TESTS=ON \
    -Dpybind11_DIR="$PYBIND11_DIR" -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
  cmake --build build/core-tests -j "$(nproc)" >/dev/null
  (cd build/core-tests && ctest --output-on-failure)
fi

set +e
.venv/bin/python -m pytest -q "$@"
rc=$?
set -e
if [ "$rc" -eq 5 ]; then
  echo "test: no tests were collected" >&2
fi
exit "$rc"
