#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: a normal build, a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, the core's, the
# command line's and the windows' tests built as Windows programs and run
# under Wine (and the command line's process tests and the windows'
# end-to-end tests against their Windows builds), the Windows zip unzipped
# into a server folder under Wine, and the Debian package's install and
# removal.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUSERS_ADMIN_SANITIZE=ON \
    -DUSERS_ADMIN_BENCHMARKS=OFF
cmake --build build-sanitize -j "$jobs"

# Windows: the core, the command line, the windows and their tests, with
# only the toolchain file (install_deps.sh put the libraries in MinGW's tree
# and built Qt for Windows).
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake"
cmake --build build-windows -j "$jobs"

status=0
echo "== tests, sanitizer build =="
# Qt and fontconfig keep caches until exit; leaks are not what this run hunts.
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs" || status=1

echo "== core tests on Windows, under Wine =="
export WINEPREFIX="$PWD/build-windows/wine" WINEDEBUG=-all
# A fresh prefix takes a few seconds to make, once.
wineboot --init > /dev/null 2>&1 || status=1
# Wine takes the ANSI code page from the Unix locale: Russian gives 1251.
locales="$PWD/build-windows/locales"
[ -d "$locales/ru_RU.UTF-8" ] || { mkdir -p "$locales" && localedef -i ru_RU -f UTF-8 "$locales/ru_RU.UTF-8"; } ||
    status=1
# Japanese gives 932, a double-byte code page.
[ -d "$locales/ja_JP.UTF-8" ] || { mkdir -p "$locales" && localedef -i ja_JP -f UTF-8 "$locales/ja_JP.UTF-8"; } ||
    status=1
windows_tests="build-windows/tests/users"
(cd "$windows_tests" && wine users_core_tests.exe) || status=1
(cd "$windows_tests" && wine users_journal_tests.exe) || status=1
echo "-- again in code page 1251 --"
(cd "$windows_tests" && export LOCPATH="$locales" LC_ALL=ru_RU.UTF-8 USERS_ADMIN_CODE_PAGE=1251 &&
    wine users_core_tests.exe; core=$?; wine users_journal_tests.exe && [ "$core" -eq 0 ]) || status=1
echo "-- again in code page 932 --"
(cd "$windows_tests" && export LOCPATH="$locales" LC_ALL=ja_JP.UTF-8 USERS_ADMIN_CODE_PAGE=932 &&
    wine users_core_tests.exe; core=$?; wine users_journal_tests.exe && [ "$core" -eq 0 ]) || status=1
echo "== command line tests on Windows, under Wine =="
(cd build-windows/tests/cli && wine users_change_file_tests.exe && wine users_find_tests.exe) || status=1
# The tests that run the command line as a process, against the Windows one.
export USERS_ADMIN_CLI_EXE="$PWD/build-windows/src/cli/users_admin_cli.exe"
(export USERS_ADMIN_CLI_UNDER_TEST="$PWD/scripts/wine_cli.sh" &&
    build/tests/cli/users_cli_tests && build/tests/cli/users_history_tests) || status=1
echo "== the windows' tests on Windows, under Wine =="
bash scripts/wine_window_tests.sh build-windows || status=1
wineserver -k || true
echo "== the windows end to end on Windows, under Wine on Xvfb =="
bash scripts/wine_e2e.sh build build-windows || status=1
echo "== the Windows zip =="
bash scripts/check_zip.sh build-windows || status=1

echo "== the Debian package =="
bash scripts/check_package.sh build || status=1

echo "== tests =="
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
exit $status
