#!/usr/bin/env bash
# The libraries of the command line, for the MinGW-w64 cross build, put
# into MinGW's own tree (/usr/x86_64-w64-mingw32), where the toolchain file
# finds them: GoogleTest from Debian's sources (/usr/src/googletest); CLI11
# and nlohmann-json, header-only, from their Debian -dev packages; libcsv
# and PCRE2 built from Debian's source packages of the versions installed,
# fetched from Debian's archive and checked against their .dsc. Run as root
# (install_deps.sh does); what is there already is not built again.
set -euo pipefail
sysroot=/usr/x86_64-w64-mingw32
stamp="$sysroot/lib/users-admin-deps.stamp"
csv_version=$(dpkg-query -W -f='${source:Version}' libcsv-dev)
pcre2_version=$(dpkg-query -W -f='${source:Version}' libpcre2-dev)
gtest_version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || dpkg-query -W -f='${Version}' libgtest-dev)
want="libcsv $csv_version; pcre2 $pcre2_version; googletest $gtest_version; headers 1"
[ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
archive=http://deb.debian.org/debian/pool/main

# Unpacks a source package into $work/<package>: the upstream tarball and
# Debian's patches, each file checked against the SHA-256 its .dsc gives.
# The version installed is looked for in the archive and in its security
# pool; a revision no longer there gives way to the first of the same
# upstream version (the same upstream tarball).
unpack() {
    local package=$1 version=${2#*:} dir=$3
    local upstream=${version%-*}
    local dsc="" base=""
    for try in "debian/pool/main/$dir/$package/${package}_$version" \
               "debian-security/pool/updates/main/$dir/$package/${package}_$version" \
               "debian/pool/main/$dir/$package/${package}_$upstream-1"; do
        if curl -fsS -o "$work/$package.dsc" "http://deb.debian.org/$try.dsc" 2> /dev/null; then
            dsc="$work/$package.dsc"
            base="http://deb.debian.org/${try%/*}"
            break
        fi
    done
    [ -n "$dsc" ] || { echo "no source package of $package $version in Debian's archive" >&2; return 1; }
    local sum name
    while read -r sum name; do
        curl -fsS -o "$work/$name" "$base/$name"
        echo "$sum  $work/$name" | sha256sum -c --quiet -
    done < <(awk '/^Checksums-Sha256:/{f=1;next} /^[^ ]/{f=0} f {print $1, $3}' "$dsc")
    mkdir -p "$work/$package"
    tar -xf "$work"/"${package}"_*.orig.tar.* -C "$work/$package" --strip-components=1
    local debian
    debian=$(compgen -G "$work/${package}_*.debian.tar.*" || true)
    if [ -n "$debian" ]; then
        tar -xf "$debian" -C "$work/$package"
    fi
    # A package in the old format carries its changes as one diff.
    debian=$(compgen -G "$work/${package}_*.diff.gz" || true)
    if [ -n "$debian" ]; then
        zcat "$debian" | patch -d "$work/$package" -p1 -s
    fi
    if [ -d "$work/$package/debian" ]; then
        if [ -f "$work/$package/debian/patches/series" ]; then
            grep -v '^\s*#' "$work/$package/debian/patches/series" | while read -r patch _; do
                [ -n "$patch" ] && patch -d "$work/$package" -p1 -s < "$work/$package/debian/patches/$patch"
            done
        fi
    fi
}

cc=x86_64-w64-mingw32-gcc-posix
toolchain="$(cd "$(dirname "$0")/.." && pwd)/cmake/mingw-w64.cmake"

# libcsv: one C file.
unpack libcsv "$csv_version" libc
"$cc" -O2 -c "$work/libcsv/libcsv.c" -I"$work/libcsv" -o "$work/libcsv/libcsv.o"
x86_64-w64-mingw32-ar rcs "$sysroot/lib/libcsv.a" "$work/libcsv/libcsv.o"
install -m 644 "$work/libcsv/csv.h" "$sysroot/include/csv.h"

# PCRE2, 8-bit, static.
unpack pcre2 "$pcre2_version" p
cmake -S "$work/pcre2" -B "$work/pcre2-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DPCRE2_BUILD_PCRE2GREP=OFF \
    -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_JIT=OFF -DCMAKE_INSTALL_PREFIX="$sysroot" > /dev/null
cmake --build "$work/pcre2-build" > /dev/null
cmake --install "$work/pcre2-build" > /dev/null

# GoogleTest, built with the same toolchain.
cmake -S /usr/src/googletest -B "$work/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$sysroot" > /dev/null
cmake --build "$work/gtest-build" > /dev/null
cmake --install "$work/gtest-build" > /dev/null

# Header-only libraries, as Debian packages them.
cp -r /usr/include/CLI "$sysroot/include/"
cp -r /usr/include/nlohmann "$sysroot/include/"

echo "$want" > "$stamp"
