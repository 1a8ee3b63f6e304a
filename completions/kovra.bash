# SPDX-License-Identifier: MIT
# bash completion for kovra.
# Item names come from one `kovra list` run, with standard error and input closed off, so a
# signed-out or locked vault completes nothing and prints nothing. Names are matched as plain
# text and inserted quoted: a name from a shared vault is never evaluated by the shell.

_kovra_commands="login status list get env folders set setfield convert rm version"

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

  local command=${COMP_WORDS[1]}
  # The position among the arguments after the command word, counting from 1.
  local arg=$((COMP_CWORD - 1))
  case $command in
    login)
      case $prev in
        -server | --server | -email | --email | -password | --password) return 0 ;;
      esac
      [[ $cur == -* ]] && _kovra_words "$cur" "--server --email --password --help"
      ;;
    get)
      if ((arg == 1)); then
        _kovra_names "$cur"
      elif [[ $prev == --field ]]; then
        _kovra_words "$cur" "password username notes"
      elif [[ $cur == -* ]]; then
        _kovra_words "$cur" "--field"
      fi
      ;;
    env | rm | convert)
      ((arg == 1)) && _kovra_names "$cur"
      ;;
    setfield)
      if ((arg == 1)); then
        _kovra_names "$cur"
      elif ((arg == 2)); then
        _kovra_words "$cur" "password username"
      fi
      ;;
    set)
      # Options come before the name; the name is the first argument that is not an
      # option or an option's value, and everything after it is a KEY=VALUE argument.
      local i=2 value=
      while ((i < COMP_CWORD)); do
        case ${COMP_WORDS[i]} in
          --) ((i++)); break ;;
          -file | --file | -folder | --folder) ((i += 2)) ;;
          -*=* | -*) ((i++)) ;;
          *) break ;;
        esac
      done
      case $prev in
        -file | --file) value=file ;;
        -folder | --folder) value=folder ;;
      esac
      if [[ $value == file ]]; then
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
      elif [[ -n $value ]]; then
        return 0
      elif ((i == COMP_CWORD)); then
        if [[ $cur == -* ]]; then
          _kovra_words "$cur" "--file --folder --help"
        else
          _kovra_names "$cur"
        fi
      fi
      ;;
  esac
  return 0
}

complete -F _kovra kovra
