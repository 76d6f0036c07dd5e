# bash completion for users_admin_cli                      -*- shell-script -*-
#
# Completes the commands, each command's options, the values of the options
# that have fixed choices, and user names from the Users folder of the server
# folder the command line names (--server), else $USERS_ADMIN_SERVER, else
# the folder of the program itself, as users_admin_cli picks it.

_users_admin_cli_commands='list show get find set ban unban clear export apply history undo'

# The options of COMMAND, as its --help lists them, into REPLY.
_users_admin_cli_options_of()
{
    case $1 in
        list) REPLY='--json -0 --null' ;;
        show) REPLY='--json --show-password -0 --null' ;;
        get) REPLY='--show-password --raw' ;;
        find) REPLY='--where --banned --regex --json -0 --null' ;;
        set) REPLY='--dry-run --json --literal' ;;
        ban | unban) REPLY='--dry-run --json -0 --null' ;;
        clear) REPLY='--name --dry-run --json' ;;
        export) REPLY='--format --characters --show-password --lf' ;;
        apply) REPLY='--format --encoding --dry-run --json --literal' ;;
        history) REPLY='--since --json' ;;
        undo) REPLY='--force --dry-run --json' ;;
        *) REPLY='' ;;
    esac
    # Options of the program are taken after the command too.
    REPLY+=' -h --help --server'
}

_users_admin_cli_takes_value()
{
    [[ $1 == @(--server|--where|--name|--format|--encoding|--since) ]]
}

# WORD as the shell would pass it, into REPLY: quotes and backslashes
# removed, a leading ~/ made $HOME/. Never evaluated, so nothing typed runs.
_users_admin_cli_dequote()
{
    local word=$1 quote='' char next i
    REPLY=''
    for ((i = 0; i < ${#word}; i++)); do
        char=${word:i:1} next=${word:i+1:1}
        if [[ $quote == "'" ]]; then
            [[ $char == "'" ]] && quote='' || REPLY+=$char
        elif [[ $char == \\ && ($quote == '' || $next == [\"\\\$\`]) ]]; then
            # Outside quotes a backslash keeps any character; inside double
            # quotes only these four.
            REPLY+=$next
            ((i++))
        elif [[ $char == [\"\'] && ($quote == '' || $quote == "$char") ]]; then
            [[ $quote ]] && quote='' || quote=$char
        else
            REPLY+=$char
        fi
    done
    [[ $REPLY == \~ || $REPLY == \~/* ]] && REPLY=$HOME${REPLY:1}
}

# The server folder that users_admin_cli would take for the words of the
# line before the one completed (the program's first), into REPLY.
_users_admin_cli_server()
{
    local i word found=''
    for ((i = 2; i <= $#; i++)); do
        word=${!i}
        if [[ $word == --server ]]; then
            ((i++))
            found=${!i-}
        elif [[ $word == --server=* ]]; then
            found=${word#--server=}
        fi
    done
    if [[ $found ]]; then
        _users_admin_cli_dequote "$found"
    elif [[ ${USERS_ADMIN_SERVER-} ]]; then
        REPLY=$USERS_ADMIN_SERVER
    else
        # Beside the real file, as the program looks: a link does not count.
        _users_admin_cli_dequote "$1"
        local program
        program=$(type -P -- "$REPLY") && program=$(readlink -f -- "$program") || program=''
        REPLY=${program%/*}
    fi
}

# Whether NAME holds what a terminal acts on rather than shows: a control
# (C0, DEL, C1) or a bidirectional control (U+061C, U+200E, U+200F, U+202A
# to U+202E, U+2066 to U+2069). Byte by byte, whatever the locale.
_users_admin_cli_hidden()
{
    local LC_ALL=C
    [[ $1 == *[$'\x01'-$'\x1f\x7f']* || $1 == *$'\xc2'[$'\x80'-$'\x9f']* || $1 == *$'\xd8\x9c'* ||
        $1 == *$'\xe2\x80'[$'\x8e\x8f\xaa'-$'\xae']* || $1 == *$'\xe2\x81'[$'\xa6'-$'\xa9']* ]]
}

# The user list entries of FOLDER that begin with PREFIX, into COMPREPLY:
# visible regular .ini files of its Users folder, not links. A name holding
# a control is left out: it would stand raw on the command line (a line
# break, an escape sequence); `list` shows it escaped.
_users_admin_cli_users()
{
    local folder=$1 prefix=$2 path name
    COMPREPLY=()
    [[ -d $folder/Users ]] || return
    for path in "$folder/Users/$prefix"*; do
        name=${path##*/}
        [[ $name != .* && ${name,,} == *.ini && -f $path && ! -L $path ]] && ! _users_admin_cli_hidden "$name" &&
            COMPREPLY+=("$name")
    done
    # Names with blanks or quotes are quoted by readline, as file names are.
    compopt -o filenames 2>/dev/null
}

# The words of LIST that begin with cur, into COMPREPLY.
_users_admin_cli_choose()
{
    mapfile -t COMPREPLY < <(compgen -W "$1" -- "$cur")
}

# Folders (-d) or files, as bash-completion offers them where it is loaded.
_users_admin_cli_paths()
{
    if declare -F _filedir >/dev/null; then
        _filedir "$@"
    else
        mapfile -t COMPREPLY < <(compgen "${1:--f}" -- "$cur")
        compopt -o filenames 2>/dev/null
    fi
}

_users_admin_cli()
{
    local cur prev words cword split=false
    if declare -F _init_completion >/dev/null; then
        _init_completion -s -n : || return
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${words[cword]}
        prev=${words[cword - 1]}
    fi

    case $prev in
        --server)
            _users_admin_cli_paths -d
            return
            ;;
        --format)
            _users_admin_cli_choose 'json csv'
            return
            ;;
        --encoding)
            _users_admin_cli_choose 'utf8 ansi'
            return
            ;;
        --where | --name | --since)
            COMPREPLY=()
            return
            ;;
    esac
    $split && return

    # The command, and how many of its words (not options) come before cur.
    local i word command='' positionals=0 options_end=false
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if ! $options_end && [[ $word == -- ]]; then
            options_end=true
        elif ! $options_end && [[ $word == -?* ]]; then
            _users_admin_cli_takes_value "$word" && ((i++))
        elif [[ -z $command ]]; then
            command=$word
        else
            ((positionals++))
        fi
    done

    local REPLY
    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            _users_admin_cli_choose '-h --help --version --server'
        else
            _users_admin_cli_choose "$_users_admin_cli_commands"
        fi
        return
    fi
    if [[ $cur == -* ]] && ! $options_end; then
        _users_admin_cli_options_of "$command"
        _users_admin_cli_choose "$REPLY"
        return
    fi

    local wants=''
    case $command:$positionals in
        show:* | ban:* | unban:* | history:* | get:0 | set:0 | clear:0) wants=user ;;
        clear:1) wants=slot ;;
        apply:0) wants=changes ;;
    esac
    case $wants in
        user)
            _users_admin_cli_server "${words[@]:0:cword}"
            local folder=$REPLY
            _users_admin_cli_dequote "$cur"
            _users_admin_cli_users "$folder" "$REPLY"
            declare -F __ltrim_colon_completions >/dev/null && __ltrim_colon_completions "$cur"
            ;;
        slot) _users_admin_cli_choose '1 2 3' ;;
        changes) _users_admin_cli_paths ;;
        *) COMPREPLY=() ;;
    esac
}
complete -F _users_admin_cli users_admin_cli
