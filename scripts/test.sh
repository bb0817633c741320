#!/usr/bin/env bash
# Sets everything up, then runs the C++ core tests and the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

if compgen -G "tests/core/*.cpp" >/dev/null; then
  echo "test: building the C++ core tests in build/core-tests/"
  # build/core-tests is kept between runs; a cache written for the tree at
  # another path cannot be reused by CMake, so it starts afresh then.
  if [ -f build/core-tests/CMakeCache.txt ] &&
     ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$(pwd -P)" build/core-tests/CMakeCache.txt; then
    rm -rf build/core-tests
  fi
  PYBIND11_DIR=$(.venv/bin/python -c 'import pybind11; print(pybind11.get_cmake_dir())')
  export PATH="$PWD/.venv/bin:$PATH"
  cmake -S . -B build/core-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DVT_BUILD_CORE_TESTS=ON \
    -Dpybind11_DIR="$PYBIND11_DIR" -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
  cmake --build build/core-tests --target core_tests -j "$(nproc)" | sed -u 's/^/  /'
  echo "test: running the C++ core tests"
  (cd build/core-tests && ctest --output-on-failure)
fi

if [ "$#" -eq 0 ]; then
  echo "test: running the pytest suite (some 7 minutes on 8 cores)"
else
  echo "test: running pytest $*"
fi
set +e
.venv/bin/python -m pytest -q "$@"
rc=$?
set -e
if [ "$rc" -eq 5 ]; then
  echo "test: no tests were collected" >&2
fi
exit "$rc"
