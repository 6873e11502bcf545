#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite:
# every test under AddressSanitizer + UndefinedBehaviorSanitizer, then the
# threaded tests (suites named *Threaded*) under ThreadSanitizer. The tray's
# test starts its own Xvfb when no display is set.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
JOBS=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
# The GTK toolkit's libraries keep caches for the life of the process; only
# their leak reports are suppressed.
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan-gtk.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVA_SANITIZE=address -DORVA_BENCH=ON
cmake --build build-asan -j "$JOBS"
ctest --test-dir build-asan --output-on-failure -j "$JOBS" --timeout 300

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVA_SANITIZE=thread
cmake --build build-tsan -j "$JOBS"
ctest --test-dir build-tsan --output-on-failure -j "$JOBS" --timeout 300 -R Threaded

# The allocator's bounds (arena cap, large blocks mapped apart, freed pages
# given back after a large result) can only be seen with glibc's own
# allocator, which the sanitizers replace: their tests run in a plain build.
cmake -S . -B build-plain -G Ninja -DCMAKE_BUILD_TYPE=Debug
cmake --build build-plain -j "$JOBS" --target test_platform test_tcp
build-plain/tests/test_platform --gtest_filter='Memory.*'
build-plain/tests/test_tcp --gtest_filter='OperatorSqlTest.ALargeResultGivesItsFreePagesBackOnceItIsGone'
