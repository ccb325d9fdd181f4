# The fish completion loads without a word of output and completes options
# and the files each position expects, through fish's own completion engine.
#   fish --no-config completion_test.fish COMPLETION_SCRIPT SCRATCH_DIR
set -l script $argv[1]
set -l dir $argv[2]
rm -rf $dir
mkdir -p "$dir/sub dir"
cd $dir; or exit 1
touch key.sig other.sig alice.bin bob.bin notes.txt "sub dir/inner.sig"

set -l errors (source $script 2>&1)
if test -n "$errors"
    echo "sourcing printed: $errors"
    exit 1
end
source $script

set -g failures 0
# expect "WANTED WORDS" "COMMAND LINE": completes the end of the command line.
# Only the candidates that start with the word being typed count: fish 4
# adds those that merely hold it ("--s" also offers "--user") after them.
function expect --argument-names want line
    set -l typed (string replace -r '^(.*[^\\\\])? ' '' -- $line | string replace -a '\\ ' ' ')
    set -l got
    for word in (complete -C"$line" | string replace -r '\t.*' '')
        if test (string sub -l (string length -- "$typed") -- $word) = "$typed"
            set -a got $word
        end
    end
    set got (printf '%s\n' $got | sort | string join ' ')
    if test "$got" != "$want"
        echo "FAIL: '$line' completed to '$got', expected '$want'"
        set -g failures (math $failures + 1)
    end
end

expect "--create-user" "oskel-cryptor --cr"
expect "--sig" "oskel-cryptor --s"
# .sig files after the program name and after --sig, .bin after --user and
# --create-user, any file after --file; directories always.
expect "key.sig other.sig sub dir/" "oskel-cryptor "
expect "key.sig other.sig sub dir/" "oskel-cryptor --sig "
expect "key.sig" "oskel-cryptor -s k"
expect "alice.bin bob.bin sub dir/" "oskel-cryptor key.sig --user "
expect "alice.bin bob.bin sub dir/" "oskel-cryptor key.sig --create-user "
expect "alice.bin" "oskel-cryptor key.sig -c a"
expect "alice.bin bob.bin key.sig notes.txt other.sig sub dir/" "oskel-cryptor key.sig -c alice.bin --file "
expect "notes.txt" "oskel-cryptor key.sig -u alice.bin -f n"
expect "sub dir/inner.sig" "oskel-cryptor sub\ dir/"
# The program's own scan: a value after -f -u goes to the user path first;
# after a complete command line the next value is the key file again.
expect "alice.bin bob.bin sub dir/" "oskel-cryptor key.sig -f -u "
expect "key.sig other.sig sub dir/" "oskel-cryptor -c alice.bin -f notes.txt "
# Nothing follows help or version.
expect "" "oskel-cryptor --help "

if test $failures -gt 0
    echo "$failures completion case(s) failed"
    exit 1
end
echo "all completion cases passed"
