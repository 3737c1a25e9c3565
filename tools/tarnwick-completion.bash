# Bash completion for tarnwick. The commands and their options are read from
# the tool's own --help, so they always match the tool being completed;
# anything else completes as a file name.
_tarnwick() {
    local tool=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]}
    local commands command="" word
    commands=$("$tool" --help 2>/dev/null | awk '/^Subcommands:/ {listed = 1; next} listed && NF {print $1}')
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        if [[ $word != -* ]]; then
            command=$word
            break
        fi
    done
    COMPREPLY=()
    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    elif [[ $cur == -* ]] && grep -qxF -- "$command" <<< "$commands"; then
        local options
        options=$("$tool" "$command" --help 2>/dev/null | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    fi
}
complete -o default -F _tarnwick tarnwick
