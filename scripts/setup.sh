#!/usr/bin/env bash
# Sets up .venv with Python 3.13, the host stand-in libraries, and the
# extension with the extras the tests and examples use. Safe to run again:
# the extension is built in build/<wheel tag>/, which is kept between runs,
# so a later run recompiles only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

EXTRAS=e2b,opensandbox,bedrock,mcp,langchain,tracing,test
export PIP_DISABLE_PIP_VERSION_CHECK=1

say() { echo "setup: $*"; }
since() {
  local s=$(( SECONDS - $1 ))
  if [ "$s" -ge 60 ]; then printf '%dm %02ds' $((s / 60)) $((s % 60)); else printf '%ds' "$s"; fi
}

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

# 1. The environment.
t=$SECONDS
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  PY=$(find_python) || { echo "setup: Python 3.13 not found (python3.13 or pyenv 3.13)" >&2; exit 1; }
  say "creating .venv with $("$PY" -c 'import platform; print("Python", platform.python_version())') ($PY)"
  rm -rf .venv
  "$PY" -m venv .venv
  .venv/bin/python -m pip install -q --upgrade pip
  say "created .venv in $(since "$t")"
else
  say "using .venv ($(.venv/bin/python -c 'import platform; print("Python", platform.python_version())'))"
fi

# 2. Dependencies: the host stand-ins, the build tools and the packages of the
# extras, as pyproject.toml lists them. The extension is then built in .venv
# itself rather than in a throwaway build environment of pip's, so that its
# build directory stays valid from one run to the next; CMake's minimum is
# the one CMakeLists.txt asks for.
t=$SECONDS
say "installing dependencies (the host stand-ins in hostlibs/, build tools, extras $EXTRAS)"
requirements=$(.venv/bin/python - "$EXTRAS" <<'EOF'
import re, sys, tomllib

with open("pyproject.toml", "rb") as f:
    data = tomllib.load(f)
project = data["project"]
own_name = re.sub(r"[-_.]+", "-", project["name"]).lower()
optional = project.get("optional-dependencies", {})
requirements = [*data["build-system"]["requires"], "cmake>=3.24", "ninja", *project.get("dependencies", [])]
pending, seen = sys.argv[1].split(","), set()
while pending:
    extra = pending.pop()
    if extra in seen:
        continue
    seen.add(extra)
    for req in optional[extra]:
        own = re.fullmatch(r"([A-Za-z0-9_.-]+)\s*\[([^\]]*)\]\s*", req)
        if own and re.sub(r"[-_.]+", "-", own.group(1)).lower() == own_name:
            pending += [e.strip() for e in own.group(2).split(",")]
        else:
            requirements.append(req)
print("\n".join(requirements))
EOF
)
mapfile -t REQUIREMENTS <<<"$requirements"
.venv/bin/python -m pip install -q ./hostlibs/vorn_core ./hostlibs/vorn_inference "${REQUIREMENTS[@]}"
say "dependencies installed in $(since "$t")"

# 3. The extension. pip's own output goes to a log; CMake's progress lines
# are shown as they come, and the whole log when something fails.
t=$SECONDS
mkdir -p build
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
LOG=build/setup-build.log
say "building the extension in build/<wheel tag>/ ($CMAKE_BUILD_PARALLEL_LEVEL jobs; a first build takes some" \
  "3 CPU-minutes, about 30 s on 8 idle cores; later runs recompile only what changed)"
set +e
.venv/bin/python -m pip install -v --no-build-isolation --no-deps -C build-dir='build/{wheel_tag}' . 2>&1 \
  | tee "$LOG" | sed -un -E 's/^ *((\[[0-9]+\/[0-9]+\] |ninja: ).*)$/  \1/p'
rc=${PIPESTATUS[0]}
set -e
if [ "$rc" -ne 0 ]; then
  echo "setup: building the extension failed; the whole log ($LOG) follows" >&2
  cat "$LOG" >&2
  exit "$rc"
fi
say "extension built and installed in $(since "$t")"
