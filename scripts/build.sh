#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh            release build in build/ (the program is build/Updater)
#   scripts/build.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/build.sh tsan       ThreadSanitizer in build-tsan/
#   scripts/build.sh fuzz       clang + libFuzzer targets in build-fuzz/
set -euo pipefail
cd "$(dirname "$0")/.."

flavour="${1:-release}"
jobs="${JOBS:-$(nproc)}"
case "$flavour" in
  release) dir=build; args=() ;;
  asan)    dir=build-asan; args=(-DUPDATER_SANITIZE=address -DUPDATER_BENCH=OFF) ;;
  tsan)    dir=build-tsan; args=(-DUPDATER_SANITIZE=thread -DUPDATER_BENCH=OFF) ;;
  fuzz)    dir=build-fuzz; args=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                                 -DUPDATER_FUZZ=ON -DUPDATER_TESTS=OFF -DUPDATER_BENCH=OFF) ;;
  *) echo "build.sh: unknown flavour '$flavour' (release, asan, tsan, fuzz)" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
