#!/usr/bin/env bash
# Builds kelvano with AddressSanitizer and UndefinedBehaviorSanitizer into build-sanitize/ and
# runs the test suite against that build. Sanitizer reports go to log files, from subprocesses
# too; the script fails when a test fails or when any report was written.
#
#   scripts/sanitize.sh                    # the whole suite (needs the test extra installed)
#   scripts/sanitize.sh tests/test_fuzz.py # or any pytest arguments
#
# The interpreter is not instrumented, so the runtime is preloaded. Leak detection is off: the
# interpreter keeps much of its memory until the process ends, which would bury any report of
# ours; tests/test_leaks.py measures the module's own allocations instead (through the
# sanitizer's allocation counter when it runs here).
set -euo pipefail
cd "$(dirname "$0")/.."

work="$PWD/build-sanitize"
site="$work/site"
logs="$work/logs"
rm -rf "$site" "$logs"
mkdir -p "$logs"

# A separate build directory and install target: the normal build and install stay as they are.
python -m pip install --quiet --no-deps --target "$site" \
  -C build-dir="$work/cmake" -C cmake.define.KELVANO_SANITIZE=ON .

# The C++ runtime is preloaded too: the sanitizer looks up its exception entry point when it
# starts, before the module would load the C++ runtime, and aborts at the first throw otherwise.
asan="$("${CXX:-g++}" -print-file-name=libasan.so)"
cxx="$("${CXX:-g++}" -print-file-name=libstdc++.so)"
[[ -f "$asan" && -f "$cxx" ]] || { echo "sanitizer or C++ runtime not found ($asan, $cxx)" >&2; exit 1; }

# allocator_may_return_null: a huge allocation must fail as it does without the sanitizer (the
# module turns it into MemoryError) instead of ending the process with a report.
status=0
PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}" \
LD_PRELOAD="$asan $cxx" \
ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=0:allocator_may_return_null=1:check_initialization_order=1:strict_init_order=1" \
UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=0" \
  python -m pytest -p no:cacheprovider "$@" || status=$?

# Warnings (an allocation too large to serve, which the tests ask for on purpose) are not
# reports; errors and undefined behaviour are.
mapfile -t reports < <(grep -l -E "ERROR: |runtime error|CHECK failed" "$logs"/* 2>/dev/null || true)
if [[ ${#reports[@]} -gt 0 ]]; then
  echo "sanitizer reports:" >&2
  for report in "${reports[@]}"; do
    echo "== $report" >&2
    cat "$report" >&2
  done
  exit 1
fi
[[ $status -eq 0 ]] && echo "sanitizers: no report"
exit "$status"
