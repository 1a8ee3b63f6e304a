# SPDX-License-Identifier: MIT
# bash completion for kovra.
# Item names come from one `kovra list` run (`list --trash` for restore), an item's field and
# attachment names from one `kovra get NAME` run and folder names from one `kovra folders`
# run, each with standard error and input closed off and given up after 2 seconds, so a
# signed-out or locked vault, or a server that does not answer, completes nothing and prints
# nothing. Names are matched as plain text and inserted quoted: a name from a shared vault is
# never evaluated by the shell.

_kovra_commands="login status lock unlock logout list get env run inject credential folders set setfield convert rm restore version"

# What the user typed may be quoted or escaped: the text it stands for (never evaluated).
_kovra_unquote() {
  local word=$1
  if [[ $word == \'* ]]; then
    word=${word#\'}
    word=${word%\'}
  else
    word=${word#\"}
    word=${word%\"}
    word=${word//\\/}
  fi
  printf '%s' "$word"
}

# Adds to COMPREPLY the lines of standard input that begin with $1, quoted for the command
# line, each after $2 (the "--field=" of a joined option) when given.
_kovra_offer() {
  local prefix name quoted
  prefix=$(_kovra_unquote "$1")
  while IFS= read -r name; do
    [[ -n $name && $name == "$prefix"* ]] || continue
    printf -v quoted '%q' "$name"
    COMPREPLY+=("$2$quoted")
  done
}

# Adds to COMPREPLY the item names that begin with $1 (with $2 = trash, those in the trash).
_kovra_names() {
  # An option is being typed: no name starts like one, so spare the vault a sync.
  [[ $1 == -* ]] && return
  local trash=
  [[ $2 == trash ]] && trash=--trash
  _kovra_offer "$1" < <(timeout 2 kovra list $trash 2>/dev/null </dev/null)
}

# Decodes the text of a JSON string as `kovra get` writes it (without its quotes) and prints
# it; fails on an escape other than \" \\ \/ and those of <, > and &, such as a control
# character's, which no one types.
_kovra_unjson() {
  local s=$1 out= rest
  while [[ $s == *\\* ]]; do
    out+=${s%%\\*}
    rest=${s#*\\}
    case $rest in
      [\"\\/]*) out+=${rest:0:1} s=${rest:1} ;;
      u003c*) out+='<' s=${rest:5} ;;
      u003e*) out+='>' s=${rest:5} ;;
      u0026*) out+='&' s=${rest:5} ;;
      *) return 1 ;;
    esac
  done
  printf '%s\n' "$out$s"
}

# Prints, from the indented JSON of `kovra get` on standard input, the names of one kind ($1):
# "field" gives the custom fields' names and the members of every block (the object-valued
# members: "login" and whatever else the item holds), "attachment" the attachments' file
# names. Strings cannot hold a line end, so the layout of the lines is the item's structure.
_kovra_item_names() {
  local line in= text
  while IFS= read -r line; do
    case $line in
      '  "fields": ['*) in=fields ;;
      '  "attachments": ['*) in=attachments ;;
      '  "'*'": {') in=block ;;
      '  '[!\ ]*) in= ;;
      '      "name": "'*)
        [[ $in == fields && $1 == field ]] || continue
        text=${line#'      "name": "'} text=${text%,} ;;
      '      "fileName": "'*)
        [[ $in == attachments && $1 == attachment ]] || continue
        text=${line#'      "fileName": "'} text=${text%,} ;;
      '    "'*'": '*)
        [[ $in == block && $1 == field ]] || continue
        text=${line#'    "'} text=${text%%'": '*}\" ;;
    esac
    if [[ -n $text ]]; then
      _kovra_unjson "${text%\"}"
      text=
    fi
  done
}

# The field or attachment names ($3) of the item $2 that begin with $1, from one `kovra get`
# run; $4 goes before each (the "--field=" of a joined option). Fields also offer the keys
# every item has.
_kovra_item() {
  [[ $3 == field ]] && _kovra_offer "$1" "$4" <<<$'password\nusername\nnotes\ntotp\nuri'
  [[ -n $2 ]] || return
  _kovra_offer "$1" "$4" < <(timeout 2 kovra get -- "$2" 2>/dev/null </dev/null | _kovra_item_names "$3" |
    awk '!seen[$0]++ && !/^(password|username|notes|totp|uri)$/')
}

# The folder names that begin with $1: `kovra folders` prints an id, a blank and the name.
_kovra_folders() {
  local line
  _kovra_offer "$1" < <(timeout 2 kovra folders 2>/dev/null </dev/null | while IFS= read -r line; do
    [[ $line == *' '* ]] && printf '%s\n' "${line#* }"
  done)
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
# of the option before it), _kovra_options to 1 while an option may still stand there, and
# _kovra_first to the first argument, unquoted (empty before it).
_kovra_locate() {
  local valued=" $1 " i=2 word name
  _kovra_arg=1 _kovra_options=1 _kovra_first=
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
    ((_kovra_arg++ == 1)) && _kovra_first=$(_kovra_unquote "$word")
    [[ $2 == anywhere ]] || _kovra_options=0
  done
}

# `run [--allow NAME]... [--env-file F]... [--mask] NAME... -- COMMAND ARG...`: options, item
# names up to the "--" that follows a name (or ends the options after an env file), then a
# command, then whatever that command's arguments are (files, as bash offers by default). The
# value of --allow is a variable name: nothing is offered for it.
_kovra_run() {
  local cur=$1 i=2 named=0 files=0 options=1 word
  while ((i < COMP_CWORD)); do
    word=${COMP_WORDS[i]}
    ((i++))
    if [[ $word == -- ]] && ((named || files)); then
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
      if [[ $word == -allow || $word == --allow ]]; then
        ((i == COMP_CWORD)) && return
        ((i++))
      fi
      if [[ $word == -env-file || $word == --env-file ]]; then
        files=1
        if ((i == COMP_CWORD)); then
          local IFS=$'\n'
          COMPREPLY=($(compgen -f -- "$cur"))
          compopt -o filenames 2>/dev/null
          return
        fi
        ((i++))
      fi
      [[ $word == -env-file=* || $word == --env-file=* ]] && files=1
      continue
    fi
    named=1 options=0
  done
  if ((options)) && [[ $cur == -* ]]; then
    _kovra_words "$cur" "--allow --env-file --mask --offline --help"
  else
    _kovra_names "$cur"
  fi
}

_kovra() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  if ((COMP_CWORD == 1)); then
    if [[ $cur == -* ]]; then
      _kovra_words "$cur" "--version -V"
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
    login) valued="server email password" options="--server --email --password --keyring --accept-weaker-kdf --cache --help" ;;
    unlock) valued="password" options="--password --keyring --help" ;;
    status) options="-v --help" ;;
    get) valued="field attachment" placement=anywhere options="--field --attachment --offline --help" ;;
    folders) options="--offline --help" ;;
    set) valued="file folder" options="--file --folder --help" ;;
    list) valued="folder" placement=anywhere options="--trash --folder --offline --help" ;;
    rm) options="--trash --help" ;;
    env) valued="allow" options="--allow --offline --help" ;;
    inject) valued="i o" options="-i -o --offline --help" ;;
  esac
  local _kovra_arg _kovra_options _kovra_first
  _kovra_locate "$valued" "$placement"

  # An option's value joined to it: "--field=KEY" as one word, or split at the "=" as bash
  # splits the line it completes.
  if [[ $command == get ]]; then
    if ((_kovra_options)) && [[ $cur == -?(-)@(field|attachment)=* ]]; then
      local option=${cur%%=*}
      _kovra_item "${cur#*=}" "$_kovra_first" "${option##*-}" "$option="
      return 0
    fi
    if [[ $prev == = && ${COMP_WORDS[COMP_CWORD-2]} == -?(-)@(field|attachment) ]]; then
      local option=${COMP_WORDS[COMP_CWORD-2]}
      _kovra_item "$cur" "$_kovra_first" "${option##*-}"
      return 0
    fi
  fi

  if ((_kovra_arg == 0)); then
    case $prev in
      -field | --field) _kovra_item "$cur" "$_kovra_first" field ;;
      -attachment | --attachment) _kovra_item "$cur" "$_kovra_first" attachment ;;
      -folder | --folder) _kovra_folders "$cur" ;;
      -file | --file | -i | --i | -o | --o)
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
    restore:1) _kovra_names "$cur" trash ;;
    setfield:2) _kovra_words "$cur" "password username" ;;
    credential:1) _kovra_words "$cur" "get store erase" ;;
  esac
  return 0
}

complete -F _kovra kovra
