#!/usr/bin/env bash
# The bash completion of the suite's programs: what each offers at each
# word, with drive letters from the DOS_DRIVE_<L> variables set now.
#
#   dosguard/tests/completion_test.sh COMPLETION-FILE
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 COMPLETION-FILE" >&2; exit 2; }
# shellcheck source=/dev/null
source "$1"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
touch FMTTRK.COM fmt.exe notes.txt
for name in $(compgen -e DOS_); do unset "$name"; done
export DOS_DRIVE_C=$work DOS_DRIVE_F=$work DOS_DRIVE_D= DOS_DRIVE_c=$work DOS_DRIVE_C_OPTIONS=ro

faults=0
# Completes the last word of a line as bash would; sets got (sorted).
complete_line() {
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$(complete -p "${COMP_WORDS[0]}" | sed 's/.*-F \([^ ]*\) .*/\1/')"
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
}
# expect "WORDS OF THE LINE" "OFFERED"
expect() {
  complete_line "$1"
  if [ "$got" != "$2" ]; then
    echo "completion of '$1': got '$got', expected '$2'" >&2
    faults=$((faults + 1))
  fi
}
# expect_among "WORDS OF THE LINE" WORD...: these are offered, among others
expect_among() {
  complete_line "$1"
  local word
  for word in "${@:2}"; do
    if [[ " $got " != *" $word "* ]]; then
      echo "completion of '$1': got '$got', without '$word'" >&2
      faults=$((faults + 1))
    fi
  done
}

# SENTRAX: its ATTR mode and drives A to D, the floppies always, the
# mapped ones of C and D (D is set empty: not mapped).
expect "sentrax " "--help --version 0 A B C"
expect "sentrax c" "c"
expect "sentrax --" "--help --version"
expect "sentrax C " ""
expect "talvor " "--help --version C I"
expect "talvor i" "i"
expect "bombscan F" "FMTTRK.COM"
expect "bombscan f" "fmt.exe"
expect "bombscan --v" "--version"
expect "fverify F" "FMTTRK.COM"
expect "fverify FMTTRK.COM " "/i"
expect "doscmd " "--help --version /C"
expect "doscmd /C " "DIR"
# The switches, and host paths (which begin with / too).
expect_among "doscmd /C DIR /" /P /W /tmp
expect_among "doscmd /C DIR /w" /W
expect "doscmd /C DIR n" "notes.txt"
expect "dosguard " "--help --version check"
expect "dosguard check " "--json C F"
expect "dosguard check c" "c"
expect "dosguard check C --" "--json"
expect "dosguard --version " ""

[ "$faults" -eq 0 ] || exit 1
echo "completion: every case offers what it should"
