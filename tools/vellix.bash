# bash completion for vellix: the commands, the options, the values of
# the options that take names (--fit), and file names for BG FG OUT (PDF files and folders first; any file
# when no PDF file matches); for `vellix batch`, its options and the
# manifest (CSV and TSV files and folders first).  Needs nothing from the
# bash-completion package.

# The options, from the table of options (tools/gen_options.cpp writes this
# block; edit the table, not this).
# BEGIN GENERATED: options
_vellix_options='--document --new-document --incremental --underlay --opacity
--pages --fg-pages --repeat --fit --compress --no-compress --recover-pages
--no-recover-pages --encrypted --no-encrypted --password --fg-password
--decrypt --strict --no-annotations --no-links --no-outline --no-info
--no-optional-content --text --font --font-size --color --outline --align
--first-number --image --position --offset --rotate --diagonal --scale --width
--height --tile --blend --exact --quiet -q --help -h --version --'
_vellix_batch_options='--jobs -j --resume --report --quiet -q --help -h --'
_vellix_value_options='--opacity --pages --fg-pages --fit --password
--fg-password --text --font --font-size --color --align --first-number --image
--position --offset --rotate --scale --width --height --tile --blend --jobs -j
--report'

# The values an option takes, when they are a list of names.
_vellix_choices()
{
    case $1 in
    --fit) echo 'none shrink both' ;;
    --align) echo 'centre left right' ;;
    esac
}
# END GENERATED: options

# Puts the PDF files and folders that start with $1 into COMPREPLY, or every
# file that does when there is no such PDF file.  Before "--" ($2 is 0) a
# name that starts with '-' would be read as an option, so none is offered.
_vellix_files()
{
    local IFS=$'\n' f keep=()
    COMPREPLY=($(compgen -f -X '!*.[pP][dD][fF]' -- "$1") $(compgen -d -- "$1"))
    if [[ ${#COMPREPLY[@]} -eq 0 ]]; then
        COMPREPLY=($(compgen -f -- "$1"))
    fi
    if [[ $2 -eq 0 ]]; then
        for f in "${COMPREPLY[@]}"; do
            [[ $f == -* ]] || keep+=("$f")
        done
        COMPREPLY=("${keep[@]}")
    fi
    # quoting and a '/' after folders; only inside a completion in progress
    compopt -o filenames 2>/dev/null
}

# Files that match the glob pattern $2 and folders, that start with $1, or
# every file that does when none matches; names starting with '-' only
# after "--" ($3 is 1).
_vellix_files_like()
{
    local IFS=$'\n' f keep=()
    COMPREPLY=($(compgen -f -X "!$2" -- "$1") $(compgen -d -- "$1"))
    if [[ ${#COMPREPLY[@]} -eq 0 ]]; then
        COMPREPLY=($(compgen -f -- "$1"))
    fi
    if [[ $3 -eq 0 ]]; then
        for f in "${COMPREPLY[@]}"; do
            [[ $f == -* ]] || keep+=("$f")
        done
        COMPREPLY=("${keep[@]}")
    fi
    compopt -o filenames 2>/dev/null
}

# True when $1 is an option that takes a value ("--fit none").
_vellix_takes_value()
{
    # the generated lists run over several lines
    local list=" ${_vellix_value_options//$'\n'/ } "
    [[ $list == *" $1 "* ]]
}

# `vellix ... batch ...`: the word being completed is $COMP_CWORD; $3 is the
# index of the word batch.
_vellix_batch()
{
    local cur=$1 prev=$2 at=$3
    if [[ $cur == = ]]; then
        cur= prev=${COMP_WORDS[COMP_CWORD - 1]}
    elif [[ $prev == = && $COMP_CWORD -gt 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == --report=* ]]; then
        # '=' taken out of COMP_WORDBREAKS: the word is still whole
        _vellix_files_like "${cur#*=}" '*' 1
        COMPREPLY=("${COMPREPLY[@]/#/--report=}")
        return 0
    fi
    case $prev in
    --jobs | -j) return 0 ;;  # a number
    --report) _vellix_files_like "$cur" '*' 1; return 0 ;;
    esac
    local i w manifest=0 done=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ $i -eq $at ]]; then
            continue
        elif [[ $done -eq 0 && ${COMP_WORDS[i + 1]} == = ]]; then
            ((i += 2))
        elif [[ $done -eq 0 && $w == -- ]]; then
            done=1
        elif [[ $done -eq 0 && $w == -?* ]]; then
            _vellix_takes_value "$w" && ((i++))
        elif [[ $i -gt $at ]]; then
            manifest=1
        fi
    done
    if [[ $done -eq 0 && $cur == -?* ]]; then
        COMPREPLY=($(compgen -W "$_vellix_batch_options" -- "$cur"))
    elif [[ $manifest -eq 0 ]]; then
        _vellix_files_like "$cur" '*.[cCtT][sS][vV]' "$done"
    fi
    return 0
}

_vellix()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    [[ $COMP_CWORD -gt 0 ]] && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    # the operands before this word: the command, then the files; options
    # stand anywhere, so the command is the first word that is no option
    # nor an option's value
    local i w operands=0 done=0 command= command_at=0 job_only=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ $done -eq 0 && ${COMP_WORDS[i + 1]} == = ]]; then
            [[ " ${_vellix_batch_options//$'\n'/ } " == *" $w "* ]] || job_only=1
            ((i += 2))  # "--fit" "=" "none": one option
        elif [[ $done -eq 0 && $w == -- ]]; then
            done=1
        elif [[ $done -eq 0 && $w == -?* ]]; then
            [[ " ${_vellix_batch_options//$'\n'/ } " == *" $w "* ]] || job_only=1
            _vellix_takes_value "$w" && ((i++))  # its value follows
        else
            [[ $operands -eq 0 ]] && command=$w command_at=$i
            ((operands++))  # a lone '-' is a file: standard input or output
        fi
    done
    if [[ $command == batch ]]; then
        _vellix_batch "$cur" "$prev" "$command_at"
        return 0
    fi

    # the option whose value this word is: "--fit none", or "--fit=none",
    # which bash splits at '=' into "--fit" "=" "none" ("--fit" "=" while
    # the value is still empty)
    local opt= prefix=
    if [[ $cur == = ]]; then
        opt=$prev cur=
    elif [[ $prev == = && $COMP_CWORD -gt 1 ]]; then
        opt=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == --*=* ]]; then
        # '=' taken out of COMP_WORDBREAKS: the word is still whole
        opt=${cur%%=*} prefix=${cur%%=*}= cur=${cur#*=}
    elif _vellix_takes_value "$prev"; then
        opt=$prev
    fi
    if [[ -n $opt ]]; then
        # after an option that takes no value there is nothing to offer
        local choices
        choices=$(_vellix_choices "$opt")
        [[ -n $choices ]] && COMPREPLY=($(compgen -P "$prefix" -W "$choices" -- "$cur"))
        return 0
    fi

    if [[ $done -eq 0 && $cur == -?* ]]; then
        COMPREPLY=($(compgen -W "$_vellix_options" -- "$cur"))
        return 0
    fi
    case $operands in
    0)
        # batch after options that batch takes too ("vellix -q batch")
        if [[ $job_only -eq 0 ]]; then
            COMPREPLY=($(compgen -W 'batch merge stamp' -- "$cur"))
        else
            COMPREPLY=($(compgen -W 'merge stamp' -- "$cur"))
        fi
        ;;
    1 | 2 | 3) _vellix_files "$cur" "$done" ;;
    esac
    return 0
}

complete -F _vellix vellix
