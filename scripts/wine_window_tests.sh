#!/usr/bin/env bash
# Runs every windows' test program of a Windows build under Wine, on Qt's
# offscreen platform, in the Wine prefix that WINEPREFIX names:
#   scripts/wine_window_tests.sh [BUILD_FOLDER]    (default build-windows)
# Prints each program's result line (the whole log of one that fails) and
# exits non-zero if any fails. No time limit of its own: every wait in the
# tests ends on an event, with a guard of its own against a hang.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m -- "${1:-$root/build-windows}")
tests="$build/tests/windows"
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix to run the tests in}"
export WINEPREFIX WINEDEBUG="${WINEDEBUG:--all}"

pointer=/usr/x86_64-w64-mingw32/share/users-admin/qt6.cmake
qt=$(sed -n 's/^set(USERS_ADMIN_WINDOWS_QT "\(.*\)")$/\1/p' "$pointer")
if [ -z "$qt" ] || [ ! -d "$qt/bin" ]; then
    echo "wine_window_tests: $pointer names no Qt for Windows" >&2
    exit 2
fi
shopt -s nullglob
programs=("$tests"/*_test.exe)
if [ ${#programs[@]} -eq 0 ]; then
    echo "wine_window_tests: no test programs in $tests" >&2
    exit 2
fi
[ -f "$WINEPREFIX/system.reg" ] || wineboot --init > /dev/null 2>&1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Qt's offscreen platform on Windows reads fonts from one folder only: the
# fonts this system has, as the Linux run of the same tests sees them.
mkdir "$work/fonts"
fc-list --format '%{file}\n' | grep -iE '\.(ttf|ttc|otf|pfa|pfb)$' | sort -u | while read -r font; do
    ln -s "$font" "$work/fonts/" 2> /dev/null || true  # a second file of the same name is left out
done

# Wine hands a Windows program no variable whose name begins with QT_ but
# one given as WINEQT_..., under the name without WINE. The tests' log goes
# to standard output, not to a debugger, where no console is attached.
export QT_QPA_PLATFORM=offscreen
export WINEQT_QPA_PLATFORM=offscreen WINEQT_FORCE_STDERR_LOGGING=1
WINEQT_QPA_FONTDIR=$(winepath -w "$work/fonts")
WINEPATH=$(winepath -w "$qt/bin")
export WINEQT_QPA_FONTDIR WINEPATH

status=0
for program in "${programs[@]}"; do
    name=$(basename "$program" .exe)
    log="$work/$name.log"
    code=0
    (cd "$tests" && wine "$name.exe") > "$log" 2>&1 || code=$?
    result=$(grep -E '^Totals: ' "$log" | tail -n 1 || true)
    if [ "$code" -ne 0 ] || [ -z "$result" ]; then
        cat "$log"
        echo "$name: FAILED (exit $code) ${result:-no result line}"
        status=1
    else
        echo "$name: $result"
    fi
done
exit $status
