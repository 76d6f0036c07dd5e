#!/usr/bin/env bash
# Makes a demo server folder: a Users folder with a few demo user files
# (slots in use and empty, a banned account). Existing files are kept.
# Usage: make_demo_server.sh FOLDER
set -euo pipefail
folder=${1:?usage: make_demo_server.sh FOLDER}
mkdir -p "$folder/Users"

account() {  # username password email group ban
    printf '[Generale]\r\nUsername=%s\r\nPassword=%s\r\nEmail=%s\r\nGroup=%s\r\nBan=%s\r\n' "$@"
}

character() {  # slot name level gold chara life mana
    printf '[Char%s]\r\nNome=%s\r\nDir=2\r\nMap=1\r\nMvSpeed=4\r\nX=12\r\nY=30\r\nClassID=1\r\n' "$1" "$2"
    printf 'HP=%s\r\nSP=%s\r\nMaxHP=%s\r\nMaxSP=%s\r\n' "$6" "$7" "$6" "$7"
    printf 'Agi=12\r\nPdef=8\r\nMdef=6\r\nStr=15\r\nInt=9\r\nDex=11\r\n'
    printf 'Level=%s\r\nExp=%s\r\nChara=%s\r\nGold=%s\r\n' "$3" "$(($3 * 150))" "$5" "$4"
    printf 'Weapon=3\r\nArmor1=7\r\nArmor2=0\r\nArmor3=2\r\nArmor4=0\r\n'
}

demo() {  # file, then the commands that write it
    local file="$folder/Users/$1"
    shift
    [ -e "$file" ] || "$@" > "$file"
}

ana() { account ana rose-garden ana@example.org 1 0; character 1 Aelin 12 340 Hero01 120 40; character 3 Brom 7 95 Smith02 80 10; }
bruno() { account bruno north-wind bruno@example.org 1 0; character 2 Kael 30 5120 Mage07 210 260; }
carla() { account carla quiet-lake carla@example.org 2 1; character 2 Lyra 18 800 Rogue03 150 70; }
dario() { account dario amber dario@example.org 1 0; }

demo ana.ini ana
demo Bruno.ini bruno
demo carla.ini carla
demo dario.ini dario
echo "$folder"
