#!/usr/bin/env bash
# Qt for Windows, for the MinGW-w64 cross build of the windows (users_admin):
# Qt's qtbase built from Debian's own source package of the installed Qt
# (qt6-base), with Debian's patches, as DLLs with the MinGW runtime linked
# in, with Debian's own Qt tools as the host tools. Built once into a cache
# folder outside the clone, named after the source version and a digest of
# the compiler's version and the options below; reused when it is there. A
# cross build of the project finds it through
# $sysroot/share/users-admin/qt6.cmake.
# Run as root (install_deps.sh does). About 11 minutes on 2 cores.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
sysroot=/usr/x86_64-w64-mingw32
cache="${USERS_ADMIN_CACHE:-/var/cache/users-admin}"
pointer="$sysroot/share/users-admin/qt6.cmake"

version=$(dpkg-query -W -f='${source:Version}' qt6-base-dev)
compiler=x86_64-w64-mingw32-g++-posix
# Only what the windows and their tests use: Core, Gui, Widgets, Concurrent
# and Test. Debian's source drops the pen-tablet header the Windows platform
# plugin includes (tabletevent), and this Qt refers to a DirectWrite font
# database it builds only with Direct2D's (directwrite3).
options=(
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON
    -DCMAKE_SHARED_LINKER_FLAGS=-static -DCMAKE_MODULE_LINKER_FLAGS=-static -DCMAKE_EXE_LINKER_FLAGS=-static
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF
    -DFEATURE_tabletevent=OFF -DFEATURE_directwrite3=OFF
    -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_dbus=OFF
    -DFEATURE_printsupport=OFF -DFEATURE_xml=OFF -DFEATURE_vulkan=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF
    -DFEATURE_system_pcre2=OFF -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF
    -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_doubleconversion=OFF
)
# The code of others in qtbase's own tree that those DLLs are built with.
bundled=(blake2 double-conversion easing freetype harfbuzz-ng icc libpng md4 md4c md5 pcre2 rfc6234 sha1 sha3
    tinycbor zlib)
digest=$( { echo "$version"; "$compiler" --version | head -1; printf '%s\n' "${options[@]}" "${bundled[@]}"; } |
    sha256sum | cut -c1-12)
prefix="$cache/qt6-base-$version-windows-$digest"

write_pointer() {
    mkdir -p "$(dirname "$pointer")"
    printf 'set(USERS_ADMIN_WINDOWS_QT "%s")\n' "$prefix" > "$pointer"
}

if [ -f "$prefix/users-admin-built" ]; then
    echo "Qt for Windows: reusing $prefix"
    write_pointer
    exit 0
fi

started=$(date +%s)
echo "Qt for Windows: building qt6-base $version from Debian's source into $prefix (about 11 minutes on 2 cores)"
mkdir -p "$cache"
work=$(mktemp -d "$cache/work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Debian's source of the installed version, through apt with deb-src lines
# of its own matching the system's sources: apt checks the .dsc against the
# archive's signed index, dpkg-source every file against the .dsc.
apt="$work/apt"
mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
for list in /etc/apt/sources.list.d/*.sources; do
    [ -f "$list" ] && sed 's/^Types:.*/Types: deb-src/' "$list" > "$apt/sources.list.d/$(basename "$list")"
done
if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "$apt/sources.list"
else
    : > "$apt/sources.list"
fi
apt_options=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root -qq)
apt-get "${apt_options[@]}" update
(cd "$work" && apt-get "${apt_options[@]}" source --download-only "qt6-base=$version")
dsc=$(compgen -G "$work/qt6-base_*.dsc")
# Its signer's key is not looked for (Debian's keyring is not installed):
# apt has checked the .dsc itself.
dpkg-source -x "$dsc" "$work/src" > "$work/unpack.log" 2>&1 || { cat "$work/unpack.log" >&2; exit 1; }
echo "Qt for Windows: source fetched, checked and patched in $(( $(date +%s) - started )) s"

cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_INSTALL_PREFIX="$prefix.partial" "${options[@]}" > "$work/configure.log" 2>&1 ||
    { tail -40 "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j "$(nproc)" > "$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; exit 1; }
rm -rf "$prefix.partial"
cmake --install "$work/build" > /dev/null
# Qt's licence texts and those of the code of others it builds into its
# DLLs, shipped beside them.
cp -r "$work/src/LICENSES" "$prefix.partial/LICENSES"
for part in "${bundled[@]}"; do
    mkdir -p "$prefix.partial/LICENSES/3rdparty/$part"
    find "$work/src/src/3rdparty/$part" -maxdepth 1 -type f \( -iname '*licen[cs]e*' -o -iname 'copying*' \
        -o -name qt_attribution.json \) -exec cp {} "$prefix.partial/LICENSES/3rdparty/$part/" \;
done
touch "$prefix.partial/users-admin-built"
rm -rf "$prefix"
mv "$prefix.partial" "$prefix"
write_pointer
echo "Qt for Windows: built in $(( $(date +%s) - started )) s"
