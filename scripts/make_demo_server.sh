#!/usr/bin/env bash
# Makes a demo server folder: a Users folder with a few demo user files.
# Usage: make_demo_server.sh FOLDER   (existing user files are left alone)
set -euo pipefail
folder=${1:?usage: make_demo_server.sh FOLDER}
mkdir -p "$folder/Users"

character() {  # section name level gold chara hp sp
    printf '[%s]\r\nNome=%s\r\nDir=2\r\nMap=1\r\nMvSpeed=4\r\nX=12\r\nY=30\r\nClassID=1\r\n' "$1" "$2"
    printf 'HP=%s\r\nSP=%s\r\nMaxHP=%s\r\nMaxSP=%s\r\nAgi=12\r\nPdef=8\r\nMdef=6\r\nStr=15\r\nInt=9\r\nDex=11\r\n' "$6" "$7" "$6" "$7"
    printf 'Level=%s\r\nExp=%s\r\nChara=%s\r\nGold=%s\r\nWeapon=3\r\nArmor1=7\r\nArmor2=0\r\nArmor3=2\r\nArmor4=0\r\n' "$3" "$(( $3 * 150 ))" "$5" "$4"
}

account() {  # file username password email group ban
    local file="$folder/Users/$1"
    [ -e "$file" ] && return 0
    printf '[Generale]\r\nUsername=%s\r\nPassword=%s\r\nEmail=%s\r\nGroup=%s\r\nBan=%s\r\n' "$2" "$3" "$4" "$5" "$6" > "$file"
}

if account ana.ini ana "rose-garden" ana@example.org 1 0; then
    f="$folder/Users/ana.ini"
    if ! grep -q Char1 "$f"; then
        { character Char1 Aelin 12 340 Hero01 120 40; character Char2 Brom 7 95 Smith02 80 10; } >> "$f"
    fi
fi
account Bruno.ini bruno "north wind" bruno@example.org 1 0
f="$folder/Users/Bruno.ini"
grep -q Char3 "$f" || character Char3 Kael 30 5120 Mage07 210 260 >> "$f"
account carla.ini carla "quiet lake" carla@example.org 2 1
f="$folder/Users/carla.ini"
grep -q Char2 "$f" || { character Char2 Lyra 18 800 Rogue03 150 70 >> "$f"; printf '[Char1]\r\nNome=\r\nLevel=0\r\n' >> "$f"; }
account dario.ini dario "amber" dario@example.org 1 0
echo "$folder"
