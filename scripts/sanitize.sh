#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer into
# build/sanitize (apart from every other build) and runs under them the C++ core
# tests, the runtime tests (the coroutine bridge, the class kit, the module
# tree; their child interpreters inherit the sanitizers) and a stress of many
# threads creating, running, cancelling and dropping native coroutines.
# Needs .venv (scripts/setup.sh). STRESS_SECONDS sets the stress's length.
#
# Every process writes its sanitizer reports to a file of its own in
# build/sanitize/reports/ (a child interpreter's stderr is read by its test and
# may be lost, and a thread's report at interpreter exit may not change the
# exit status): the run fails when any process, parent or child, wrote one,
# whatever the tests said. The reports themselves are printed.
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
asan_rt=$(g++ -print-file-name=libasan.so)
ubsan_rt=$(g++ -print-file-name=libubsan.so)
cc -shared -fPIC -O1 -o build/sanitize/ubsan_log_path.so scripts/ubsan_log_path.c "$ubsan_rt" -ldl
reports="$PWD/build/sanitize/reports"
rm -rf "$reports"
mkdir -p "$reports"
export LD_PRELOAD="$asan_rt $ubsan_rt $PWD/build/sanitize/ubsan_log_path.so"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export VT_UBSAN_LOG_PATH="$reports/ubsan"

# First, that a report of either sanitizer reaches the report files at all.
probe=build/sanitize/report_probe
cat > "$probe.cpp" <<'EOF'
#include <cstdlib>
int main(int argc, char** argv) {
  int* p = argc > 2 ? &argc : nullptr;
  if (argv[1][0] == 'u') { int& r = *p; return &r == nullptr; }  // null reference: UBSan
  int* q = static_cast<int*>(std::malloc(sizeof(int)));
  std::free(q);
  return *q;  // use after free: ASan
}
EOF
g++ $flags -O0 -o "$probe" "$probe.cpp"
for kind in asan ubsan; do
  "$probe" "$kind" 2>/dev/null && true
  if ! compgen -G "$reports/$kind.*" >/dev/null; then
    echo "sanitize: a deliberate $kind fault wrote no report file; reports would go unseen" >&2
    exit 1
  fi
done
rm -f "$reports"/*

failed=()
step() {
  local name=$1
  shift
  echo "sanitize: $name"
  "$@" || failed+=("$name")
}
step "C++ core tests" bash -c 'cd build/sanitize && ctest --output-on-failure'
step "runtime tests" env PYTHONPATH=build/sanitize/python \
  "$PY" -m pytest -q -p no:cacheprovider tests/runtime
step "thread stress" env PYTHONPATH=build/sanitize/python \
  "$PY" tests/runtime/bridge_stress.py "${STRESS_SECONDS:-20}" 8

written=("$reports"/*)
if [ -e "${written[0]}" ]; then
  for f in "${written[@]}"; do
    echo "---- $(basename "$f")"
    cat "$f"
  done
  echo "sanitize: ${#written[@]} process(es) wrote sanitizer reports (above)" >&2
  exit 1
fi
if [ "${#failed[@]}" -gt 0 ]; then
  echo "sanitize: failed: ${failed[*]}" >&2
  exit 1
fi
echo "sanitize: clean (no sanitizer report from any process)"
