#!/usr/bin/env bash
# The end-to-end tests of the Linux build, run against the Windows build of
# the windows under Wine on Xvfb:
#   scripts/wine_e2e.sh [LINUX_BUILD [WINDOWS_BUILD] [GTEST_OPTION...]]
# The builds default to build and build-windows in the clone. Wine runs in
# the WINEPREFIX of the environment, else in a fresh one of its own, made
# once before the tests and removed after them. Prints the summary and exits
# non-zero when a test failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux=$(realpath -m "${1:-$root/build}")
windows=$(realpath -m "${2:-$root/build-windows}")
shift $(($# < 2 ? $# : 2))

tests="$linux/tests/e2e/users_admin_e2e_tests"
exe="$windows/src/users_admin.exe"
for built in "$tests" "$exe"; do
    if [ ! -e "$built" ]; then
        echo "wine_e2e.sh: $built is not built" >&2
        exit 2
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/users-admin-wine-e2e.XXXXXX")
if [ -z "${WINEPREFIX:-}" ]; then
    export WINEPREFIX="$work/wine"
fi
export WINEDEBUG=-all
finish() {
    wineserver -k > /dev/null 2>&1 || true
    wineserver -w > /dev/null 2>&1 || true
    rm -rf "$work"
}
trap finish EXIT

# The first start in a fresh prefix takes seconds: made here, before any
# test waits on a window, and settled once its own processes have ended.
echo "== Wine prefix $WINEPREFIX =="
wineboot --init > "$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; exit 2; }
wineserver -w

echo "== end-to-end tests against $exe under Wine =="
status=0
USERS_ADMIN_EXE="$exe" "$tests" "$@" 2>&1 | tee "$work/tests.log" || status=1

count() {
    sed -n "s/^\[  $1 *\] \([0-9][0-9]*\) tests\{0,1\}[,.].*/\1/p" "$work/tests.log" | tail -n 1
}
passed=$(count PASSED)
failed=$(count FAILED)
skipped=$(count SKIPPED)
echo "wine-e2e: ${passed:-0} passed, ${failed:-0} failed, ${skipped:-0} skipped"
if [ -z "$passed" ] || [ -n "$failed" ]; then
    status=1
fi
exit $status
