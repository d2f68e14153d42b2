#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests (CTest), end-to-end
# tests (pytest), the unit tests again under the sanitizers, and each fuzz target briefly.
# Exits non-zero on any failure.
#   SKIP_SANITIZERS=1   skip the ASan/UBSan and TSan runs
#   SKIP_FUZZ=1         skip the short fuzz runs
#   FUZZ_SECONDS=N      seconds per fuzz target (default 20)
set -uo pipefail
cd "$(dirname "$0")/.."

status=0
step() { echo; echo "=== $*"; }
fail() { echo "FAILED: $*"; status=1; }

step "dependencies"
scripts/install-deps.sh || exit 1

step "build"
scripts/build.sh release || exit 1

step "unit tests"
(cd build && ctest --output-on-failure -j "$(nproc)") || fail "unit tests"

step "end-to-end tests"
# Simulator self-tests live beside the simulators; exit 5 means pytest found no tests.
/usr/bin/python3 -m pytest -q tests/e2e tests/sim
rc=$?
if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then fail "end-to-end tests"; fi

step "install, library examples and Debian packages"
scripts/check-install.sh || fail "install and packages"

if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  step "unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  if scripts/build.sh asan; then
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      ctest --output-on-failure -j "$(nproc)") || fail "asan unit tests"
  else
    fail "asan build"
  fi
  step "library unit tests under ThreadSanitizer"
  if scripts/build.sh tsan; then
    (cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -L Quadrelle2) \
      || fail "tsan unit tests"
  else
    fail "tsan build"
  fi
fi

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  step "fuzz targets (short runs)"
  if scripts/build.sh fuzz; then
    scripts/fuzz.sh "${FUZZ_SECONDS:-20}" || fail "fuzzing"
  else
    fail "fuzz build"
  fi
fi

echo
if [ $status -eq 0 ]; then echo "ALL TESTS PASSED"; else echo "SOME TESTS FAILED"; fi
exit $status
