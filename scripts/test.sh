#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and tests three times:
# plain (build/), AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/), and the proxy
# tests under ThreadSanitizer (build-tsan/).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

ctest_prefix=()
run() {  # run DIR CTEST_ARGS CMAKE_ARGS...
  local dir=$1 ctest_args=$2
  shift 2
  echo "=== $dir"
  cmake -S . -B "$dir" -G Ninja -DVARPO_WERROR=$werror "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && "${ctest_prefix[@]}" ctest --output-on-failure -j "$jobs" --timeout 600 $ctest_args)
}

run build ""
run build-asan "" -DVARPO_SANITIZE=address,undefined -DVARPO_BENCH=OFF
# The thread sanitizer's runtime wants a fixed address-space layout on newer kernels.
export TSAN_OPTIONS="halt_on_error=1"
setarch "$(uname -m)" -R true 2>/dev/null && ctest_prefix=(setarch "$(uname -m)" -R)
run build-tsan "-L proxy" -DVARPO_SANITIZE=thread -DVARPO_BENCH=OFF
echo "=== all test builds passed"
