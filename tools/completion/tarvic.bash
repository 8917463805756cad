# bash completion for tarvic: its short and long options, and file names
# after the options that take a file.
# Installed as share/bash-completion/completions/tarvic, where bash-completion
# loads it the first time tarvic is completed; it may also be sourced by hand.

# Options that take a value, and those of them whose value is a file.
_tarvic_short_with_value='-p -i -o -d -s -e -q -B -L -C -U -O -J'
_tarvic_short_flags='-m -v -h -z'
_tarvic_long_with_value='--seed --log --pcap --json --link-log --schedule --queue --rate --overhead --trace
    --max-memory --max-flows --flow-timeout --flow-ports --interval --control --control-token
    --loss --jitter --delay --drop --mtu --max-loss-run --netem'
_tarvic_long_flags='--any-server-port --help --version --trace-once --jitter-reorders --precise --realtime'
# --return takes its settings only after '=', so it is offered both ways.
_tarvic_long_optional='--return'
_tarvic_file_options='--log --pcap --json --schedule --control-token --link-log --trace'

# Fills COMPREPLY with the values that fit option $1 and the word $2.
_tarvic_value() {
    local opt=$1 cur=$2
    case " $_tarvic_file_options " in
    *" $opt "*)
        if declare -F _filedir >/dev/null; then
            _filedir
        else
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        return
        ;;
    esac
    case $opt in
    -e)
        # 10, 100 and 1000 Mb/s
        mapfile -t COMPREPLY < <(compgen -W '1 2 3' -- "$cur")
        ;;
    -i | -o)
        mapfile -t COMPREPLY < <(compgen -A hostname -- "$cur")
        ;;
    --queue)
        compopt -o nospace 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -W 'droptail, drophead, codel, pie, bytes= packets=' -- "$cur")
        ;;
    *)
        # A number or an address: nothing to offer.
        COMPREPLY=()
        ;;
    esac
}

_tarvic() {
    local cur prev
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}

    # COMP_WORDBREAKS splits --log=file into "--log" "=" "file"; put the
    # option back together with what follows its '='.
    if [[ $cur == = ]] && ((COMP_CWORD > 0)); then
        _tarvic_value "$prev" ""
        return 0
    fi
    if [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        _tarvic_value "${COMP_WORDS[COMP_CWORD - 2]}" "$cur"
        return 0
    fi
    # Without '=' among the word breaks the whole --log=fi is one word.
    if [[ $cur == --*=* ]]; then
        local opt=${cur%%=*} value=${cur#*=}
        _tarvic_value "$opt" "$value"
        local i
        for i in "${!COMPREPLY[@]}"; do
            COMPREPLY[i]=$opt=${COMPREPLY[i]}
        done
        return 0
    fi

    # The lists run over lines: a name at a line's end is followed by a
    # newline, not a blank, so the newlines are made blanks first.
    local with_value=" $_tarvic_short_with_value $_tarvic_long_with_value "
    case " ${with_value//$'\n'/ } " in
    *" $prev "*)
        _tarvic_value "$prev" "$cur"
        return 0
        ;;
    esac

    if [[ $cur == --* ]]; then
        local words=() flags=() o
        for o in $_tarvic_long_with_value; do
            words+=("$o=")
        done
        read -ra flags <<<"$_tarvic_long_flags $_tarvic_long_optional"
        words+=("${flags[@]}" "$_tarvic_long_optional=")
        mapfile -t COMPREPLY < <(compgen -W "${words[*]}" -- "$cur")
        # An option that waits for its value after '=' is not ended by a space.
        if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *= ]]; then
            compopt -o nospace 2>/dev/null
        fi
        return 0
    fi
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$_tarvic_short_with_value $_tarvic_short_flags -vv" -- "$cur")
        return 0
    fi
    return 0
}
complete -F _tarvic tarvic
