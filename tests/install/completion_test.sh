#!/usr/bin/env bash
# The bash completion of the tool: commands, then each command's options,
# as the tool itself lists them.
#   completion_test.sh TOOL COMPLETION_SCRIPT
set -eu
tool=$1
source "$2"
status=0

# expect "<words...>" "<expected replies...>": complete the last word.
expect() {
    read -r -a COMP_WORDS <<< "$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_WORDS[0]=$tool
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _tarnwick
    local got="${COMPREPLY[*]:-}"
    if [[ $got != "$2" ]]; then
        echo "completing '$1': got '$got', expected '$2'"
        status=1
    fi
}

expect "tarnwick s" "slam simulate"
expect "tarnwick --ver" "--version"
expect "tarnwick slam --hole" "--hole-width-mm"
expect "tarnwick slam LOG --out dir --start-" "--start-theta-degrees --start-x-mm --start-y-mm"
expect "tarnwick evaluate --no-a" "--no-align"
expect "tarnwick slam --out " ""  # a value: left to file-name completion
expect "tarnwick nosuch --" ""
exit $status
