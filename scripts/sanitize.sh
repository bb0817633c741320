#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer into
# build/sanitize (apart from every other build) and runs under them the C++ core
# tests, the runtime tests (the coroutine bridge, the class kit, the module
# tree; their child interpreters inherit the sanitizers) and a stress of many
# threads creating, running, cancelling and dropping native coroutines.
# Needs .venv (scripts/setup.sh). STRESS_SECONDS sets the stress's length.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PY:-.venv/bin/python}
export PATH="$PWD/.venv/bin:$PATH"
PYBIND11_DIR=$("$PY" -m pybind11 --cmakedir)
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
echo "sanitize: building into build/sanitize (several minutes the first time)"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BUILD_CORE_TESTS=ON \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
  -Dpybind11_DIR="$PYBIND11_DIR" -DPython_EXECUTABLE="$("$PY" -c 'import sys; print(sys.executable)')" >/dev/null
cmake --build build/sanitize -j "${JOBS:-$(nproc)}"
mkdir -p build/sanitize/python
cp -f build/sanitize/vorn_tools*.so build/sanitize/python/

# The interpreter itself is not instrumented: the runtimes are preloaded, and
# Python's allocator is bypassed so that the sanitizer sees every block.
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "sanitize: C++ core tests"
(cd build/sanitize && ctest --output-on-failure)
echo "sanitize: runtime tests"
LD_PRELOAD="$preload" PYTHONMALLOC=malloc PYTHONPATH=build/sanitize/python \
  "$PY" -m pytest -q -p no:cacheprovider tests/runtime
echo "sanitize: thread stress"
LD_PRELOAD="$preload" PYTHONMALLOC=malloc PYTHONPATH=build/sanitize/python \
  "$PY" tests/runtime/bridge_stress.py "${STRESS_SECONDS:-20}" 8
echo "sanitize: clean"
