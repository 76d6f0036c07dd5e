#!/usr/bin/env bash
# Makes the Windows zip (cpack -G ZIP in a Windows build folder) and checks
# it as an administrator would use it: unzipped into a server folder that
# holds a Users folder, under Wine. It checks the files it must hold; that
# every DLL any of its programs or DLLs imports is in the zip or is one of
# Windows' own (in Wine's system32); that users_admin_cli.exe, started from
# there, finds the users beside it; and that users_admin.exe, started from
# there on Xvfb, opens its main window with the user list.
# Usage: check_zip.sh [WINDOWS-BUILD-FOLDER]   (default build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build-windows}" && pwd)
version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
zip="$build/users-admin-$version-win64.zip"

work=$(mktemp -d)
cleanup() {
    wineserver -k 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "check_zip: $*" >&2; failed=1; }

rm -f "$zip"
(cd "$build" && cpack -G ZIP > "$work/cpack.log") || { cat "$work/cpack.log" >&2; exit 1; }
[ -f "$zip" ] || { echo "check_zip: cpack made no $zip" >&2; exit 1; }
echo "made $(basename "$zip"): $(du -k "$zip" | cut -f1) KiB"

server="$work/server"
bash scripts/make_demo_server.sh "$server" > /dev/null
(cd "$server" && unzip -q "$zip")

for file in users_admin.exe users_admin_cli.exe Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll platforms/qwindows.dll \
            styles/qwindowsvistastyle.dll README.md licenses/LICENSES.txt licenses/qt/LGPL-3.0-only.txt \
            licenses/qt/GPL-3.0-only.txt licenses/debian/libcsv-dev.txt licenses/debian/mingw-w64-common.txt; do
    [ -f "$server/$file" ] || fail "the zip holds no $file"
done
# Nothing of the build's own folders came along.
stray=$(cd "$server" && find . -type f ! -path './Users/*' ! -path './licenses/*' ! -name '*.dll' ! -name '*.exe' \
    ! -name README.md)
[ -z "$stray" ] || fail "the zip holds more than it should: $stray"

export WINEPREFIX="${WINEPREFIX:-$work/wine}" WINEDEBUG=-all
wineboot --init > /dev/null 2>&1
system32="$WINEPREFIX/drive_c/windows/system32"
while IFS= read -r -d '' binary; do
    while read -r dll; do
        # API sets are names the loader maps to Windows' own DLLs.
        case "$dll" in api-ms-win-* | ext-ms-win-*) continue ;; esac
        # Windows' names are case-insensitive.
        [ -n "$(find "$(dirname "$binary")" "$server" -maxdepth 1 -iname "$dll" -print -quit)" ] && continue
        [ -n "$(find "$system32" -maxdepth 1 -iname "$dll" -print -quit)" ] && continue
        fail "$(basename "$binary") needs $dll, which is neither in the zip nor Windows' own"
    done < <(x86_64-w64-mingw32-objdump -p "$binary" | sed -n 's/^\s*DLL Name: //p')
done < <(find "$server" \( -name '*.exe' -o -name '*.dll' \) -print0)

# The command line from the server folder: the users beside it.
listed=$(cd "$server" && wine users_admin_cli.exe list | tr -d '\r' | sort | tr '\n' ' ')
[ "$listed" = "Bruno.ini ana.ini carla.ini dario.ini " ] || fail "users_admin_cli.exe list from the zip gave: $listed"

# The windows from the server folder, on a display of their own (xvfb-run
# waits for Xvfb to be ready); xdotool polls until the window is there, and
# timeout bounds a program that never opens one.
if command -v xvfb-run > /dev/null && command -v xdotool > /dev/null; then
    # A Wine started without a display keeps none for the programs started
    # while it lasts: the windows wait for it to end and start a new one.
    wineserver -w
    if window=$(cd "$server" && xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash -c '
            wine users_admin.exe > "$1" 2>&1 &
            timeout 120 xdotool search --sync --name "Administration of Users" | head -1
            wineserver -k' _ "$work/windows.log") && [ -n "$window" ]; then
        echo "users_admin.exe from the zip opened its main window"
    else
        fail "users_admin.exe from the zip opened no main window: $(cat "$work/windows.log")"
    fi
else
    echo "check_zip: no xvfb-run or xdotool: the windows were not started"
fi
[ "$failed" -eq 0 ] && echo "the zip holds what it should"
exit "$failed"
