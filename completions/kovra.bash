# SPDX-License-Identifier: MIT
# bash completion for kovra.
# Item names come from one `kovra list` run, with standard error and input closed off, so a
# signed-out or locked vault completes nothing and prints nothing. Names are matched as plain
# text and inserted quoted: a name from a shared vault is never evaluated by the shell.

_kovra_commands="login status lock logout list get env run folders set setfield convert rm version"

# Adds to COMPREPLY the item names that begin with $1, quoted for the command line.
_kovra_names() {
  local prefix=$1 name quoted
  # An option is being typed: no name starts like one, so spare the vault a sync.
  [[ $prefix == -* ]] && return
  # What the user typed may be quoted or escaped; compare with the text it stands for.
  prefix=${prefix#[\"\']}
  prefix=${prefix//\\/}
  while IFS= read -r name; do
    [[ -n $name && $name == "$prefix"* ]] || continue
    printf -v quoted '%q' "$name"
    COMPREPLY+=("$quoted")
  done < <(kovra list 2>/dev/null </dev/null)
}

# Adds to COMPREPLY the words of $2 (blank-separated, no specials) that begin with $1.
_kovra_words() {
  local word
  for word in $2; do
    [[ $word == "$1"* ]] && COMPREPLY+=("$word")
  done
}

# Finds where the word being completed stands, from the options that take a value ($1,
# blank-separated names) and whether options may follow the arguments ($2 = anywhere).
# Sets _kovra_arg to its position among the arguments (1 for the first, 0 when it is the value
# of the option before it) and _kovra_options to 1 while an option may still stand there.
_kovra_locate() {
  local valued=" $1 " i=2 word name
  _kovra_arg=1 _kovra_options=1
  while ((i < COMP_CWORD)); do
    word=${COMP_WORDS[i]}
    ((i++))
    if ((_kovra_options)) && [[ $word == -?* ]]; then
      if [[ $word == -- ]]; then
        _kovra_options=0
        continue
      fi
      name=${word#-}
      name=${name#-}
      if [[ $name != *=* && $valued == *" $name "* ]]; then
        ((i == COMP_CWORD)) && _kovra_arg=0 && return
        ((i++))
      fi
      continue
    fi
    ((_kovra_arg++))
    [[ $2 == anywhere ]] || _kovra_options=0
  done
}

# `run NAME... -- COMMAND ARG...`: item names up to the "--" that follows a name, then a
# command, then whatever that command's arguments are (files, as bash offers by default).
_kovra_run() {
  local cur=$1 i=2 named=0 options=1 word
  while ((i < COMP_CWORD)); do
    word=${COMP_WORDS[i]}
    ((i++))
    if [[ $word == -- ]] && ((named)); then
      if ((i == COMP_CWORD)); then
        local IFS=$'\n'
        COMPREPLY=($(compgen -c -- "$cur" | sort -u))
      else
        compopt -o default 2>/dev/null
      fi
      return
    fi
    if ((options)) && [[ $word == -?* ]]; then
      [[ $word == -- ]] && options=0
      continue
    fi
    named=1 options=0
  done
  if ((options)) && [[ $cur == -* ]]; then
    _kovra_words "$cur" "--offline --help"
  else
    _kovra_names "$cur"
  fi
}

_kovra() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  if ((COMP_CWORD == 1)); then
    if [[ $cur == -* ]]; then
      _kovra_words "$cur" "--version"
    else
      _kovra_words "$cur" "$_kovra_commands"
    fi
    return 0
  fi

  # Per command: the options that take a value, where options may stand, and all options.
  local command=${COMP_WORDS[1]} valued= placement= options="--help"
  if [[ $command == run ]]; then
    _kovra_run "$cur"
    return 0
  fi
  case $command in
    login) valued="server email password" options="--server --email --password --cache --help" ;;
    get) valued="field attachment" placement=anywhere options="--field --attachment --offline --help" ;;
    list | env | folders) options="--offline --help" ;;
    set) valued="file folder" options="--file --folder --help" ;;
  esac
  local _kovra_arg _kovra_options
  _kovra_locate "$valued" "$placement"

  if ((_kovra_arg == 0)); then
    case $prev in
      -field | --field) _kovra_words "$cur" "password username notes totp" ;;
      -file | --file)
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
        ;;
    esac
    return 0
  fi
  if ((_kovra_options)) && [[ $cur == -* ]]; then
    _kovra_words "$cur" "$options"
    return 0
  fi
  case $command:$_kovra_arg in
    get:1 | env:1 | rm:1 | convert:1 | setfield:1 | set:1) _kovra_names "$cur" ;;
    setfield:2) _kovra_words "$cur" "password username" ;;
  esac
  return 0
}

complete -F _kovra kovra
