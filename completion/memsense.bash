# bash completion for memsense                             -*- shell-script -*-

# memsense takes at most one option and nothing else, so only the first
# word after the command is completed.
_memsense()
{
    COMPREPLY=()
    ((COMP_CWORD == 1)) || return 0
    local cur=${COMP_WORDS[COMP_CWORD]}
    mapfile -t COMPREPLY < <(compgen -W '-h -j -J -s' -- "$cur")
}
complete -F _memsense memsense
