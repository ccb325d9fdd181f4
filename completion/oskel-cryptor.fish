# fish completion for oskel-cryptor.
#
# Options, and file names by what the command line expects next: signature
# files (*.sig) for the key file, user files (*.bin) after --user and
# --create-user, any file after --file; directories are always offered.

# Prints what the next value is: "user", "file", "key", or "none" after help
# or version. Replays the program's own scan: an option is recognised by the
# letter after "-" or "--", and the next value goes to the user path, then to
# the file path, else it is the key file.
function __oskel_cryptor_expects
    set -l words (commandline -opc)
    set -e words[1]
    set -l expect_user 0
    set -l expect_file 0
    for word in $words
        if string match -q -- '-*' $word
            set -l letter (string sub -s 2 -l 1 -- $word)
            if test "$letter" = -
                set letter (string sub -s 3 -l 1 -- $word)
            end
            switch $letter
                case c u
                    set expect_user 1
                case f
                    set expect_file 1
                case h v
                    echo none
                    return
            end
        else if test $expect_user = 1
            set expect_user 0
            set expect_file 0
        else if test $expect_file = 1
            set expect_file 0
        end
    end
    if test $expect_user = 1
        echo user
    else if test $expect_file = 1
        echo file
    else
        echo key
    end
end

# Prints the files ending in the suffix and the directories (with a slash)
# that start with the word under the cursor.
function __oskel_cryptor_files --argument-names suffix
    set -l word (commandline -ct | string unescape)
    for path in $word*
        if test -d $path
            echo $path/
        else if string match -q -- "*$suffix" $path
            echo $path
        end
    end
end

complete -c oskel-cryptor -f
complete -c oskel-cryptor -n 'test (__oskel_cryptor_expects) != none' -s s -l sig -d 'Create a signature file at the key file path'
complete -c oskel-cryptor -n 'test (__oskel_cryptor_expects) != none' -s c -l create-user -d 'Encrypt into the user file that follows'
complete -c oskel-cryptor -n 'test (__oskel_cryptor_expects) != none' -s u -l user -d 'Decrypt the user file that follows'
complete -c oskel-cryptor -n 'test (__oskel_cryptor_expects) != none' -s f -l file -d 'Input file (encryption) or output file (decryption)'
complete -c oskel-cryptor -n 'test (__oskel_cryptor_expects) != none' -s t -d 'Ask for login and password at the console'
complete -c oskel-cryptor -n 'test (__oskel_cryptor_expects) != none' -s h -l help -d 'Print the help text'
complete -c oskel-cryptor -n 'test (__oskel_cryptor_expects) != none' -s v -l version -d 'Print the version'
complete -c oskel-cryptor -n 'test (__oskel_cryptor_expects) = key' -a '(__oskel_cryptor_files .sig)'
complete -c oskel-cryptor -n 'test (__oskel_cryptor_expects) = user' -a '(__oskel_cryptor_files .bin)'
complete -c oskel-cryptor -n 'test (__oskel_cryptor_expects) = file' -F
