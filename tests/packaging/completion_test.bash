#!/usr/bin/env bash
# The bash completion sources cleanly, without the bash-completion package,
# and completes options and the files each position expects.
#   completion_test.sh COMPLETION_SCRIPT SCRATCH_DIR
set -uo pipefail
export LC_ALL=C

script=$1 dir=$2
rm -rf "$dir" && mkdir -p "$dir/sub dir" && cd "$dir" || exit 1
touch key.sig other.sig alice.bin bob.bin notes.txt "sub dir/inner.sig"

errors=$(source "$script" 2>&1 >/dev/null) || { echo "sourcing failed: $errors"; exit 1; }
[[ -z $errors ]] || { echo "sourcing printed: $errors"; exit 1; }
source "$script"
[[ $(complete -p oskel-cryptor) == "complete -F _oskel_cryptor oskel-cryptor" ]] ||
  { echo "not registered: $(complete -p oskel-cryptor 2>&1)"; exit 1; }

failures=0
# expect "WANTED WORDS" WORD...: completes the last WORD of the command line.
expect() {
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _oskel_cryptor
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | paste -sd' ')
  if [[ $got != "$want" ]]; then
    echo "FAIL: '$*' completed to '$got', expected '$want'"
    failures=$((failures + 1))
  fi
}

expect "--create-user" oskel-cryptor --cr
expect "--sig" oskel-cryptor --s

expect "--create-user --file --help --sig --user --version -c -f -h -s -t -u -v" \
  oskel-cryptor -
# .sig files after the program name and after --sig, .bin after --user and
# --create-user, any file after --file; directories always.
expect "key.sig other.sig sub dir" oskel-cryptor ""
expect "key.sig other.sig sub dir" oskel-cryptor --sig ""
expect "key.sig" oskel-cryptor -s k
expect "alice.bin bob.bin sub dir" oskel-cryptor key.sig --user ""
expect "alice.bin bob.bin sub dir" oskel-cryptor key.sig --create-user ""
expect "alice.bin" oskel-cryptor key.sig -c a
expect "alice.bin bob.bin key.sig notes.txt other.sig sub dir" \
  oskel-cryptor key.sig -c alice.bin --file ""
expect "notes.txt" oskel-cryptor key.sig -u alice.bin -f n
expect "sub dir/inner.sig" oskel-cryptor "sub dir/"
# The program's own scan: a value after -f -u goes to the user path first;
# after a complete command line the next value is the key file again.
expect "alice.bin bob.bin sub dir" oskel-cryptor key.sig -f -u ""
expect "key.sig other.sig sub dir" oskel-cryptor -c alice.bin -f notes.txt ""
# Nothing follows help or version.
expect "" oskel-cryptor --help ""

if ((failures)); then
  echo "$failures completion case(s) failed"
  exit 1
fi
echo "all completion cases passed"
