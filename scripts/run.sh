#!/usr/bin/env bash
# Builds the tool and starts it on a server folder: the one given, or a demo
# server folder made next to the build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target users_admin
if [ $# -ge 1 ]; then
    server=$(cd "$1" && pwd)
else
    server="$PWD/demo-server"
    bash scripts/make_demo_server.sh "$server" >/dev/null
fi
exec build/src/users_admin --server "$server"
