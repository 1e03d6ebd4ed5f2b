# Bash completion for the DOS Guard suite: sentrax, talvor, bombscan,
# fverify, doscmd and dosguard. Installed under each program's name in
# bash-completion's completions directory, where it is loaded the first
# time one of them is completed; `source` it to have it at once.
#
# Drive letters come from the drives that the DOS_DRIVE_<L> variables map
# now (A: and B: always exist for SENTRAX, as on every PC), in the case of
# what was typed so far.

# The letters of the mapped drives, A to Y, in order.
_dosguard_mapped_drives() {
  local name letters=""
  for name in $(compgen -e DOS_DRIVE_); do
    if [[ $name =~ ^DOS_DRIVE_([A-Y])$ && -n ${!name} ]]; then letters+="${BASH_REMATCH[1]} "; fi
  done
  printf '%s\n' $letters | sort -u
}

# Offers the words of $1 that begin with the current word; letters in the
# current word's case.
_dosguard_offer() {
  local words=$1 cur=${COMP_WORDS[COMP_CWORD]}
  if [[ $cur == [a-z]* ]]; then words=${words,,}; fi
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}

_dosguard_files() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  compopt -o filenames 2>/dev/null || true
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

_dosguard_sentrax() {
  COMPREPLY=()
  if [[ $COMP_CWORD -ne 1 ]]; then return 0; fi
  local drives
  drives=$( { echo A; echo B; _dosguard_mapped_drives; } | grep '^[A-D]$' | sort -u)
  _dosguard_offer "0 $drives --help --version"
}

_dosguard_talvor() {
  COMPREPLY=()
  if [[ $COMP_CWORD -eq 1 ]]; then _dosguard_offer "I C --help --version"; fi
}

_dosguard_bombscan() {
  COMPREPLY=()
  if [[ $COMP_CWORD -ne 1 ]]; then return 0; fi
  if [[ ${COMP_WORDS[1]} == -* ]]; then _dosguard_offer "--help --version"; else _dosguard_files; fi
}

_dosguard_fverify() {
  COMPREPLY=()
  case $COMP_CWORD in
    1) if [[ ${COMP_WORDS[1]} == -* ]]; then _dosguard_offer "--help --version"; else _dosguard_files; fi ;;
    2) _dosguard_offer "/i" ;;
  esac
}

_dosguard_doscmd() {
  COMPREPLY=()
  case $COMP_CWORD in
    1) _dosguard_offer "/C --help --version" ;;
    2) _dosguard_offer "DIR" ;;
    *) # A name, its switches, or a host path (which begins with / too).
       local switches
       _dosguard_files
       switches=$(compgen -W "/W /P" -- "${COMP_WORDS[COMP_CWORD]^^}") || true
       if [[ -n $switches ]]; then COMPREPLY+=($switches); fi ;;
  esac
}

_dosguard_dosguard() {
  COMPREPLY=()
  if [[ $COMP_CWORD -eq 1 ]]; then
    _dosguard_offer "check --help --version"
  elif [[ ${COMP_WORDS[1]} == check ]]; then
    _dosguard_offer "--json $(_dosguard_mapped_drives)"
  fi
}

complete -F _dosguard_sentrax sentrax
complete -F _dosguard_talvor talvor
complete -F _dosguard_bombscan bombscan
complete -F _dosguard_fverify fverify
complete -F _dosguard_doscmd doscmd
complete -F _dosguard_dosguard dosguard
