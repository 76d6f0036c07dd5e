#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: a normal build, a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, and a check
# that the core still compiles for Windows.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUSERS_ADMIN_SANITIZE=ON \
    -DUSERS_ADMIN_BENCHMARKS=OFF
cmake --build build-sanitize -j "$jobs"

cmake -S . -B build-windows -G Ninja -DUSERS_ADMIN_CORE_ONLY=ON -DBUILD_TESTING=OFF \
    -DUSERS_ADMIN_BENCHMARKS=OFF -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
cmake --build build-windows -j "$jobs"

status=0
echo "== tests, sanitizer build =="
# Qt and fontconfig keep caches until exit; leaks are not what this run hunts.
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs" || status=1
echo "== tests =="
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
exit $status
