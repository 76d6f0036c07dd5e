#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (apt-get; sudo when
# not root). Packages already present are not fetched again.
set -euo pipefail
packages=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-svg-dev libqt6svg6 qt6-qpa-plugins
    libgtest-dev libbenchmark-dev g++-mingw-w64-x86-64 wine wine64 locales
    libcli11-dev nlohmann-json3-dev libcsv-dev libpcre2-dev libtbb-dev acl attr
    xvfb xdotool x11-utils imagemagick libxcb1-dev libxcb-xtest0-dev openbox
    fonts-liberation fonts-comic-neue curl patch strace librsvg2-bin
    dpkg-dev file man-db groff-base bash-completion zsh
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if [ ${#missing[@]} -gt 0 ]; then
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The command line's libraries for the Windows cross build, and Qt for
# Windows for its windows (built once, then taken from its cache).
$sudo bash "$(dirname "$0")/windows_deps.sh"
$sudo bash "$(dirname "$0")/windows_qt.sh"
