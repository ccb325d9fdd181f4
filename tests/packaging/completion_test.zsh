# The zsh completion is registered by compinit, loads as the function
# compinit makes of it, and asks zsh's completion helpers for the options
# and the files each position expects. The helpers are stood in for, so
# that what the completion asks for can be read outside an interactive
# shell.
#   zsh -f completion_test.zsh COMPLETION_SCRIPT SCRATCH_DIR
script=$1 dir=$2
rm -rf $dir && mkdir -p $dir && cd $dir || exit 1

# compinit, given the completion's folder, registers it for the program.
fpath=(${script:h} $fpath)
autoload -U compinit
compinit -u -d $dir/zcompdump
[[ ${_comps[oskel-cryptor]} == _oskel-cryptor ]] ||
  { print "compinit did not register the completion: '${_comps[oskel-cryptor]}'"; exit 1 }
# compinit autoloads the file as the body of the function _oskel-cryptor.
errors=$( { eval "_oskel-cryptor() { $(<$script)
}" } 2>&1 ) || { print "loading failed: $errors"; exit 1 }
[[ -z $errors ]] || { print "loading printed: $errors"; exit 1 }
eval "_oskel-cryptor() { $(<$script)
}"

_files() { print -r -- "files $*" }
_describe() {
  local -a entries=("${(@P)${@[-1]}}")
  local -a names=("${(@)entries%%:*}")
  names=(${(o)names})
  print -r -- "options $names"
}

integer failures=0
# expect "WANTED REQUEST" WORD...: completes the last WORD of the command line.
expect() {
  local want=$1
  shift
  local -a words=("$@")
  local CURRENT=$# PREFIX=${@[-1]}
  local got=$(_oskel-cryptor)
  if [[ $got != "$want" ]]; then
    print -r -- "FAIL: '$*' asked for '$got', expected '$want'"
    (( failures++ ))
  fi
}

expect "options --create-user --file --help --sig --user --version -c -f -h -s -t -u -v" \
  oskel-cryptor -
# .sig files after the program name and after --sig, .bin after --user and
# --create-user, any file after --file.
expect "files -g *.sig(-.)" oskel-cryptor ""
expect "files -g *.sig(-.)" oskel-cryptor --sig ""
expect "files -g *.bin(-.)" oskel-cryptor key.sig --user ""
expect "files -g *.bin(-.)" oskel-cryptor key.sig -c a
expect "files " oskel-cryptor key.sig -c alice.bin --file ""
# The program's own scan: a value after -f -u goes to the user path first;
# after a complete command line the next value is the key file again.
expect "files -g *.bin(-.)" oskel-cryptor key.sig -f -u ""
expect "files -g *.sig(-.)" oskel-cryptor -c alice.bin -f notes.txt ""
# Nothing follows help or version.
expect "" oskel-cryptor --help ""

if (( failures )); then
  print "$failures completion case(s) failed"
  exit 1
fi
print "all completion cases passed"
