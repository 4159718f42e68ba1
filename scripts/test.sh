#!/usr/bin/env bash
# Sets up a fresh Debian machine and runs the whole test suite: a plain build
# (with allocation-failure injection and the benchmarks built), a short
# fuzzing run of every target (scripts/fuzz.sh), the suite again built by
# clang under AddressSanitizer and the whole of UndefinedBehaviorSanitizer
# (clang's checks reach further than gcc's: pointer arithmetic that wraps,
# calls through mismatched function types), and last the Python package's
# tests under pytest.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=setup.sh
source "$root/scripts/setup.sh"
oxel_install_packages "${OXEL_BUILD_PACKAGES[@]}" "${OXEL_TEST_PACKAGES[@]}"

jobs="$(oxel_jobs)"
corpus="$root/../shared/corpus"
common=(-DOXEL_BUILD_TESTS=ON -DOXEL_ALLOC_FAILURE_INJECTION=ON -DOXEL_WERROR=ON
        "-DOXEL_CORPUS_DIR=$corpus")

echo "== plain build"
cmake -S "$root" -B "$root/build/test" "${common[@]}" -DOXEL_BUILD_STATIC=ON -DOXEL_BUILD_BENCHMARKS=ON
cmake --build "$root/build/test" -j "$jobs"
ctest --test-dir "$root/build/test" --output-on-failure -j "$jobs" -LE python

echo "== fuzz smoke run"
"$root/scripts/fuzz.sh" -t "${OXEL_FUZZ_SECONDS:-20}"

echo "== sanitizer build (clang)"
# The compilers are named on the command line, not in CC and CXX, so that a
# build directory configured earlier with gcc is reconfigured, not reused.
cmake -S "$root" -B "$root/build/asan" "${common[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DOXEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build "$root/build/asan" -j "$jobs"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs"

echo "== Python tests (pytest)"
# The package built by the plain build, with the tool its tests compare with.
ctest --test-dir "$root/build/test" -L python -V
