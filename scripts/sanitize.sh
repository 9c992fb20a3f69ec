#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs the C and C++
# tests under them. Run it before calling a change done; it takes longer than the plain suite.
#
# Usage: bash scripts/sanitize.sh [CTEST ARGS...]
#   GLASSHAND_SANITIZE_BUILD_DIR   build directory (default: build-sanitize/)
#   GLASSHAND_JOBS                 parallel jobs (default: all cores)
#
# The Node-API add-ons and the browser test are left out: node itself is not instrumented, so an
# instrumented add-on cannot be loaded into it. Leak reports are off, since FreeRDP, OpenCV and
# ONNX Runtime keep one-time allocations until exit; every other report fails its test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${GLASSHAND_SANITIZE_BUILD_DIR:-$root/build-sanitize}"
jobs="${GLASSHAND_JOBS:-$(nproc)}"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLASSHAND_SANITIZE=ON
cmake --build "$build" -j "$jobs"
cd "$build"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --output-on-failure -j "$jobs" --timeout 900 \
  -E '^(linewire|cirrusbox|vaultknot)\.|^viewer\.browser' "$@"
