#!/usr/bin/env bash
# Builds the Debian package from a configured build folder, installs it into
# this system with dpkg, checks what it installed, removes it again and
# checks that nothing is left. It changes /usr: meant for a throw-away root
# container, as CI is. Without root it uses sudo; without sudo it skips.
#
#     bash scripts/check_package.sh BUILD_DIR
set -euo pipefail

package='users-admin'
# Every file the package holds, and nothing else.
files=(
    /usr/bin/users_admin
    /usr/bin/users_admin_cli
    /usr/share/bash-completion/completions/users_admin_cli
    /usr/share/doc/users-admin/README.md
    /usr/share/man/man1/users_admin.1.gz
    /usr/share/man/man1/users_admin_cli.1.gz
    /usr/share/zsh/vendor-completions/_users_admin_cli
)
commands="list show get find set ban unban clear export apply history undo"

fail() {
    echo "check_package: FAILED: $*" >&2
    exit 1
}
say() { echo "check_package: $*"; }

[ $# -eq 1 ] || fail "usage: bash scripts/check_package.sh BUILD_DIR"
[ -d "$1" ] || fail "there is no build folder $1"
build=$(cd "$1" && pwd)
[ -f "$build/CPackConfig.cmake" ] ||
    fail "$build is not a configured build folder (no CPackConfig.cmake): run cmake -S . -B $1 first"

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        say "skipped: installing a package needs root, and sudo is missing"
        exit 0
    fi
    sudo=(sudo)
fi
for tool in cmake cpack dpkg dpkg-deb dpkg-shlibdeps file man ldd; do
    command -v "$tool" >/dev/null ||
        fail "$tool is missing (packages: cmake, dpkg-dev, file, man-db, libc-bin)"
done

status_of() { dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true; }
case $(status_of) in
    '' | not-installed) ;;
    *) fail "$package is already on this system; this check installs and removes it, so remove it first (dpkg -r $package)" ;;
esac
for f in "${files[@]}"; do
    [ ! -e "$f" ] || fail "$f already exists; the package would take its place"
done

work=$(mktemp -d)
installed=false
cleanup() {
    if $installed; then
        "${sudo[@]}" dpkg -r "$package" >/dev/null 2>&1 || echo "check_package: could not remove $package" >&2
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Runs a step quietly; on failure shows the end of what it printed.
step() {
    local what=$1
    shift
    if ! "$@" >"$work/step.log" 2>&1; then
        tail -n 30 "$work/step.log" >&2
        fail "$what"
    fi
}

say "building $build"
step "the build failed" cmake --build "$build"
step "cpack could not make the package" cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package"
mapfile -t debs < <(find "$work/package" -maxdepth 1 -name '*.deb')
[ ${#debs[@]} -eq 1 ] || fail "cpack made ${#debs[@]} .deb files, not one"
deb=${debs[0]}
say "made ${deb##*/}"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$package" ] || fail "the package is named '$(field Package)', not $package"
[ "$(field Section)" = admin ] || fail "the package's section is '$(field Section)', not admin"
[ "$(field Maintainer)" = "Users admin developers <users-admin@localhost>" ] ||
    fail "the package's maintainer is '$(field Maintainer)'"
version=$(field Version)
[[ $version =~ ^[0-9]+(\.[0-9]+)*$ ]] || fail "the package's version '$version' is not a version"
for dependency in libc6 libqt6widgets6; do
    [[ ", $(field Depends)," =~ ,\ ${dependency}[\ ,] ]] ||
        fail "the package does not depend on $dependency (were dependencies read with dpkg-shlibdeps?): $(field Depends)"
done

contents=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|' | sort)
expected=$(printf '%s\n' "${files[@]}" | sort)
[ "$contents" = "$expected" ] ||
    fail "the package holds other files than expected:"$'\n'"$(diff <(echo "$expected") <(echo "$contents") || true)"

say "installing it"
# A slim image may tell dpkg to leave out manuals and docs: these are checked.
step "dpkg could not install the package" "${sudo[@]}" dpkg \
    --path-include='/usr/share/man/man1/users_admin*' --path-include="/usr/share/doc/$package/*" -i "$deb"
installed=true
[ "$(status_of)" = installed ] || fail "dpkg says $package is '$(status_of)' after installing it"
for f in "${files[@]}"; do
    [ -f "$f" ] || fail "$f was not installed"
done
for program in /usr/bin/users_admin /usr/bin/users_admin_cli; do
    [ -x "$program" ] || fail "$program is not executable"
    ! ldd "$program" | grep -q 'not found' || fail "$program lacks libraries: $(ldd "$program" | grep 'not found')"
done

out=$(/usr/bin/users_admin_cli --version) || fail "users_admin_cli --version failed"
[ "$out" = "users_admin_cli $version" ] || fail "users_admin_cli --version says '$out', the package is $version"

for page in users_admin users_admin_cli; do
    where=$(man -w "$page" 2>&1) || fail "man -w $page finds no page: $where"
    [ "$where" = "/usr/share/man/man1/$page.1.gz" ] || fail "man -w $page finds $where"
    LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$where" >/dev/null 2>"$work/man.err" ||
        fail "man could not show $where"
    [ ! -s "$work/man.err" ] || fail "man warns about $where: $(cat "$work/man.err")"
done

# A server folder of two users; a hidden file, a link and another
# extension are no users.
server=$work/server
mkdir -p "$server/Users"
printf '[Generale]\r\nUsername=bob\r\nBan=1\r\n' >"$server/Users/bob.ini"
printf '[Generale]\r\nUsername=ana\r\nBan=0\r\n' >"$server/Users/ana.ini"
: >"$server/Users/.hidden.ini"
: >"$server/Users/notes.txt"
ln -s ana.ini "$server/Users/alias.ini"
users=$'ana.ini\nbob.ini'

out=$(/usr/bin/users_admin_cli --server "$server" list) || fail "users_admin_cli --server FOLDER list failed"
[ "$out" = "$users" ] || fail "users_admin_cli --server FOLDER list printed: $out"
out=$(cd / && USERS_ADMIN_SERVER=$server /usr/bin/users_admin_cli list) || fail "USERS_ADMIN_SERVER=FOLDER users_admin_cli list failed"
[ "$out" = "$users" ] || fail "USERS_ADMIN_SERVER=FOLDER users_admin_cli list printed: $out"
# Copied into the server folder it finds the users beside itself; a link
# to it there does not.
install -m 755 /usr/bin/users_admin_cli "$server/users_admin_cli"
ln -s /usr/bin/users_admin_cli "$server/linked_cli"
out=$(cd / && env -u USERS_ADMIN_SERVER "$server/users_admin_cli" list) || fail "a copy in the server folder failed to list"
[ "$out" = "$users" ] || fail "a copy in the server folder listed: $out"
code=0
(cd / && env -u USERS_ADMIN_SERVER "$server/linked_cli" list >/dev/null 2>&1) || code=$?
[ "$code" -eq 2 ] || fail "a link in the server folder exited $code, not 2 (no Users folder beside the real file)"

# What the program's --help (or COMMAND's) lists: its options, one a line.
help_options() {
    /usr/bin/users_admin_cli "$@" --help | awk '
        /^Options:/ { on = 1; next }
        on && /^$/ { on = 0 }
        on && /^  -/ { n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i] }'
}
# The options of COMMAND with fixed choices, as "OPTION CHOICE,CHOICE...".
help_choices() {
    /usr/bin/users_admin_cli "$1" --help | sed -n 's/^  \(--[a-z-]*\) [A-Z]*:{\([^}]*\)}.*/\1 \2/p'
}
# The words of $1, one a line, sorted, each once.
words_of() { tr ' ,' '\n' <<<"$1" | sed '/^$/d' | sort -u; }

# The manual's own section for COMMAND (its .SS heading names it), or, with
# no COMMAND, its OPTIONS; "\-" read as "-".
man_section() {
    zcat /usr/share/man/man1/users_admin_cli.1.gz | sed 's/\\-/-/g' | awk -v command="${1-}" '
        /^\.S[SH] / {
            if (command == "") on = ($0 == ".SH OPTIONS")
            else on = ($0 ~ "^\\.SS \"") && ((" " substr($0, 6)) ~ ("[ \"]" command " "))
        }
        on'
}
# Every option that --help lists is in the manual, each command's under the
# command (help and --server once, under OPTIONS).
for option in $(help_options); do
    man_section | grep -qF -- "$option" || fail "the manual's OPTIONS do not name $option"
done
for command in $commands; do
    [ -n "$(man_section "$command")" ] || fail "the manual has no section for the command $command"
    for option in $(help_options "$command"); do
        case $option in -h | --help | --server) continue ;; esac
        man_section "$command" | grep -qF -- "$option" || fail "the manual does not name $option under $command"
    done
done

# Completes each line given (words separated by spaces; a trailing space
# starts a new word) in a fresh bash, as bash-completion would load the
# installed file; prints the offers of each line on one line, sorted.
bash_offers() {
    bash --norc --noprofile -c '
        if [ -f /usr/share/bash-completion/bash_completion ]; then
            . /usr/share/bash-completion/bash_completion
            __load_completion users_admin_cli || { echo "bash-completion did not load it" >&2; exit 1; }
        else
            . /usr/share/bash-completion/completions/users_admin_cli
        fi
        for line in "$@"; do
            read -ra COMP_WORDS <<<"$line"
            [[ $line == *" " ]] && COMP_WORDS+=("")
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
            COMPREPLY=()
            _users_admin_cli
            printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd " "
        done' bash "$@"
}

# Each line to complete, and what it must offer: "exactly WORDS" or "all of
# WORDS" (among others: a shell may offer more, such as -h beside --help).
lines=() wants=()
want() {
    lines+=("$1")
    wants+=("$2")
}
want "users_admin_cli " "exactly $commands"
want "users_admin_cli --server $server show " "exactly ana.ini bob.ini"
want "users_admin_cli --server=$server clear a" "exactly ana.ini"
want "users_admin_cli clear ana.ini " "exactly 1 2 3"
want "users_admin_cli -" "all of $(help_options | paste -sd ' ')"
for command in $commands; do
    want "users_admin_cli $command -" "all of $(help_options "$command" | paste -sd ' ')"
    while read -r option choices; do
        want "users_admin_cli $command $option " "exactly $choices"
    done < <(help_choices "$command")
done
[[ " ${lines[*]} " == *" export --format "* && " ${lines[*]} " == *" apply --format "* ]] ||
    fail "no choices of --format found in export --help and apply --help, where this check reads them"

# Fails unless each line's offers (one line each, in $2...) are what it wants.
check_offers() {
    local shell=$1 i want got
    shift
    local -a answers=("$@")
    [ ${#answers[@]} -eq ${#lines[@]} ] || fail "the $shell completion answered ${#answers[@]} of ${#lines[@]} lines"
    for ((i = 0; i < ${#lines[@]}; i++)); do
        want=${wants[i]} got=$(words_of "${answers[i]}")
        case $want in
            "exactly "*) [ "$got" = "$(words_of "${want#exactly }")" ] ;;
            "all of "*) [ -z "$(comm -23 <(words_of "${want#all of }") <(echo "$got"))" ] ;;
        esac || fail "in $shell, '${lines[i]}' offers: $(paste -sd ' ' <<<"$got"); it should offer $want"
    done
}

say "checking the bash completion"
[ -f /usr/share/bash-completion/bash_completion ] ||
    say "bash-completion is not installed: the file is sourced by hand (install bash-completion to check its loading)"
mapfile -t offers < <(bash_offers "${lines[@]}")
check_offers bash "${offers[@]}"

# The same lines in zsh, where it is installed: its completion system is
# started in a pseudo-terminal with the default function path (which must
# find the installed file), and every match offered is printed.
zsh_offers() {
    cat >"$work/offers.zsh" <<'EOF'
zmodload zsh/zpty || exit 1
for line in "$@"; do
    zpty z zsh -f -i
    zpty -w z "PS1=''; autoload -U compinit; compinit -u -D"
    zpty -w z 'bindkey "^I" complete-word; comppostfuncs=(_offers_end); _offers_end() { print -r -- "@@END@@" }'
    zpty -w z 'compadd() { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
        local -a hits; builtin compadd -A hits "$@"; local h; for h in $hits; do print -r -- "@@HIT@@$h"; done
        builtin compadd "$@" }'
    zpty -w z 'print -r -- @@READY@@'
    zpty -r z reply '*@@READY@@*' >/dev/null
    zpty -w -n z "$line"$'\t'
    hits=()
    while zpty -r z reply; do
        [[ $reply == *@@END@@* ]] && break
        [[ $reply == *@@HIT@@* ]] && hits+=("${${reply##*@@HIT@@}%%$'\r'*}")
    done
    print -r -- "${(j: :)${(ou)hits}}"
    zpty -d z
done
EOF
    # compinit -D writes no dump file; the home is the check's own folder all
    # the same, so that nothing of the user's is read or written.
    HOME=$work ZDOTDIR=$work timeout 60 zsh -f "$work/offers.zsh" "$@"
}

if command -v zsh >/dev/null; then
    say "checking the zsh completion"
    zsh -n /usr/share/zsh/vendor-completions/_users_admin_cli || fail "zsh cannot read _users_admin_cli"
    mapfile -t offers < <(cd "$work" && zsh_offers "${lines[@]}")
    check_offers zsh "${offers[@]}"
else
    say "zsh is not installed: its completion is not checked"
fi

say "removing it"
step "dpkg could not remove the package" "${sudo[@]}" dpkg -r "$package"
installed=false
case $(status_of) in
    '' | not-installed) ;;
    *) fail "dpkg says $package is '$(status_of)' after removing it" ;;
esac
for f in "${files[@]}" "/usr/share/doc/$package"; do
    [ ! -e "$f" ] || fail "$f is left after removing the package"
done
say "the package installs, works and removes cleanly"
