# bash completion for oskel-cryptor.
#
# Options, and file names by what the command line expects next: signature
# files (*.sig) for the key file, user files (*.bin) after --user and
# --create-user, any file after --file. Directories are always offered so
# that paths can be followed. Needs bash alone; the helpers of the
# bash-completion package are used when they are loaded.

# Adds the files in "$2" matching the glob "$1" (empty: any file) and the
# directories to COMPREPLY.
_oskel_cryptor_files()
{
    local glob=$1 cur=$2 line
    local -a found=()
    if [[ -n $glob ]]; then
        while IFS= read -r line; do
            [[ -d $line ]] || found+=("$line")
        done < <(compgen -f -X "!$glob" -- "$cur")
    else
        while IFS= read -r line; do
            [[ -d $line ]] || found+=("$line")
        done < <(compgen -f -- "$cur")
    fi
    while IFS= read -r line; do
        found+=("$line")
    done < <(compgen -d -- "$cur")
    COMPREPLY+=("${found[@]}")
    # Quote the names and add a slash after directories.
    compopt -o filenames 2>/dev/null || true
    return 0
}

_oskel_cryptor()
{
    local cur cword
    local -a words
    COMPREPLY=()
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur words cword
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${words[cword]}
    fi

    # Replay the program's own scan over the words before the cursor: an
    # option is recognised by the letter after "-" or "--", and the next
    # value goes to the user path, then to the file path, else it is the
    # key file.
    local i word letter expect_user=0 expect_file=0
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ $word == -* ]]; then
            letter=${word:1:1}
            [[ $letter == - ]] && letter=${word:2:1}
            case $letter in
                c | u) expect_user=1 ;;
                f) expect_file=1 ;;
                h | v) return 0 ;;   # help and version end the command line
            esac
        elif ((expect_user)); then
            expect_user=0 expect_file=0
        elif ((expect_file)); then
            expect_file=0
        fi
    done

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-s --sig -c --create-user -u --user
            -f --file -t -h --help -v --version' -- "$cur"))
    elif ((expect_user)); then
        _oskel_cryptor_files '*.bin' "$cur"
    elif ((expect_file)); then
        _oskel_cryptor_files '' "$cur"
    else
        _oskel_cryptor_files '*.sig' "$cur"
    fi
    return 0
}

complete -F _oskel_cryptor oskel-cryptor
