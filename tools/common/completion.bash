# bash completion for rompack, envtool, testbed, screentext and screens. The
# commands and options are read from the tool's own --help, so that the
# completion follows the tool it completes.
_upg_tool_complete() {
    local cur=${COMP_WORDS[COMP_CWORD]} tool=${COMP_WORDS[0]} sub="" w help
    for w in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        case $w in
            -*) ;;
            *) sub=$w; break ;;
        esac
    done
    if [ -z "$sub" ]; then
        help=$("$tool" --help 2>/dev/null)
        if [[ $cur != -* ]]; then
            # shellcheck disable=SC2207
            COMPREPLY=($(compgen -W "$(printf '%s\n' "$help" |
                sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\).*/\1/p')" -- "$cur"))
            return
        fi
    else
        help=$("$tool" "$sub" --help 2>/dev/null)
    fi
    # After an option that takes a value: its choices ("--mode TEXT:{shm,file}"),
    # nothing for a number, files for a text; a flag takes no value.
    local prev=${COMP_WORDS[COMP_CWORD-1]} line kind
    if [[ $COMP_CWORD -gt 1 && $prev == -?* && $cur != -* ]]; then
        line=$(printf '%s\n' "$help" | grep -E "^  (.*[ ,])?${prev}( |,|$)" | head -n 1)
        kind=$(printf '%s\n' "$line" | sed -nE "s/^.*${prev}(,[^ ]*)? ([A-Z][A-Z:{},a-z0-9_-]*).*/\2/p")
        case $kind in
            *:\{*\})
                # shellcheck disable=SC2207
                COMPREPLY=($(compgen -W "$(printf '%s\n' "$kind" | sed -E 's/.*\{(.*)\}/\1/' |
                    tr ',' ' ')" -- "$cur"))
                return ;;
            N | INT | UINT | FLOAT)
                COMPREPLY=()
                return ;;
        esac
    fi
    if [[ $cur == -* ]]; then
        # shellcheck disable=SC2207
        COMPREPLY=($(compgen -W "$(printf '%s\n' "$help" | grep -E '^  -' |
            grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z0-9-]*' | tr -d ' ,')" -- "$cur"))
        return
    fi
    # shellcheck disable=SC2207
    COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _upg_tool_complete rompack envtool testbed screentext screens
