# SPDX-License-Identifier: MIT
# fish completion for kovra.
# Item names come from one `kovra list` run (`list --trash` for restore), an item's field and
# attachment names from one `kovra get NAME` run and folder names from one `kovra folders`
# run, each with standard error and input closed off and given up after 2 seconds, so a
# signed-out or locked vault, or a server that does not answer, completes nothing and prints
# nothing; fish escapes each name as it inserts it.

# Item names ($argv[1] = trash: those in the trash).
function __kovra_names
    if test "$argv[1]" = trash
        timeout 2 kovra list --trash 2>/dev/null </dev/null
    else
        timeout 2 kovra list 2>/dev/null </dev/null
    end
end

# Decodes the text of a JSON string as `kovra get` writes it (without its quotes) and prints
# it; fails on an escape other than \" \\ \/ and those of <, > and &, such as a control
# character's, which no one types.
function __kovra_unjson
    set -l rest "$argv[1]"
    set -l out ''
    while true
        set -l parts (string split -m 1 -- \\ "$rest")
        set out "$out$parts[1]"
        test (count $parts) -lt 2; and break
        set rest "$parts[2]"
        set -l c (string sub -l 1 -- "$rest")
        set -l u (string sub -l 5 -- "$rest")
        if contains -- "$c" '"' \\ /
            set out "$out$c"
            set rest (string sub -s 2 -- "$rest")
        else if contains -- "$u" u003c u003e u0026
            switch $u
                case u003c
                    set out "$out<"
                case u003e
                    set out "$out>"
                case u0026
                    set out "$out&"
            end
            set rest (string sub -s 6 -- "$rest")
        else
            return 1
        end
    end
    printf '%s\n' "$out"
end

# The names of one kind ($argv[1]: field or attachment) of the item named by the command
# line's first argument, from one `kovra get` run of its indented JSON: "field" gives the keys
# every item has, the custom fields' names and the members of every block (the object-valued
# members: "login" and whatever else the item holds), "attachment" the attachments' file
# names. Strings cannot hold a line end, so the layout of the lines is the item's structure.
function __kovra_item
    set -l found
    test "$argv[1]" = field; and set found password username notes totp uri
    set -l name (__kovra_where first)
    if test -n "$name"
        set -l in ''
        for line in (timeout 2 kovra get -- $name 2>/dev/null </dev/null)
            set -l text
            if string match -q -- '  "fields": [*' $line
                set in fields
            else if string match -q -- '  "attachments": [*' $line
                set in attachments
            else if string match -qr -- '^  ".*": \{$' $line
                set in block
            else if string match -qr -- '^  [^ ]' $line
                set in ''
            else if test $in = fields -a "$argv[1]" = field
                set text (string replace -rf -- '^      "name": "(.*)",?$' '$1' $line)
            else if test $in = attachments -a "$argv[1]" = attachment
                set text (string replace -rf -- '^      "fileName": "(.*)",?$' '$1' $line)
            else if test $in = block -a "$argv[1]" = field
                set text (string replace -rf -- '^    "(.*?)": .*$' '$1' $line)
            end
            if set -q text[1]
                set -a found (__kovra_unjson "$text")
            end
        end
    end
    test (count $found) -gt 0; and printf '%s\n' $found | awk '!seen[$0]++'
end

# The folder names: `kovra folders` prints an id, a blank and the name.
function __kovra_folders
    for line in (timeout 2 kovra folders 2>/dev/null </dev/null)
        string match -q -- '* *' $line; and string split -m 1 -f 2 -- ' ' $line
    end
end

# True when the word being completed starts like an option, which no item name is taken for.
function __kovra_typing_option
    string match -q -- '-*' (commandline -ct)
end

# True when the command word is one of the arguments.
function __kovra_command_is
    set -l tokens (commandline -opc)
    test (count $tokens) -ge 2; and contains -- $tokens[2] $argv
end

# Finds where the word being completed stands among the command's arguments, and prints two
# numbers: its position (1 for the first, 0 when it is the value of the option before it) and
# 1 while an option may still stand there, else 0. Options come before the arguments, except
# that `get` and `list` also take them after their arguments. With `first` it prints the first
# argument instead (nothing before it).
function __kovra_where
    set -l tokens (commandline -opc)
    set -l valued
    set -l anywhere 0
    set -l first
    switch "$tokens[2]"
        case login
            set valued server email password
        case unlock
            set valued password
        case get
            set valued field attachment
            set anywhere 1
        case set
            set valued file folder
        case list
            set valued folder
            set anywhere 1
        case env run
            set valued allow
        case inject
            set valued i o
    end
    set -l n (count $tokens)
    set -l i 3
    set -l arg 1
    set -l options 1
    while test $i -le $n
        set -l word $tokens[$i]
        set i (math $i + 1)
        if test $options = 1; and string match -q -- '-?*' $word
            if test "$word" = --
                set options 0
                continue
            end
            set -l name (string replace -r -- '^--?' '' $word)
            if not string match -q -- '*=*' $name; and contains -- $name $valued
                if test $i -gt $n
                    if test "$argv[1]" = first
                        printf '%s\n' $first
                    else
                        echo 0 $options
                    end
                    return
                end
                set i (math $i + 1)
            end
            continue
        end
        test $arg = 1; and set first $word
        set arg (math $arg + 1)
        test $anywhere = 1; or set options 0
    end
    if test "$argv[1]" = first
        printf '%s\n' $first
    else
        echo $arg $options
    end
end

# True when the word being completed is argument $argv[1] (0: an option's value).
function __kovra_arg_is
    set -l where (string split ' ' -- (__kovra_where))
    test $where[1] -eq $argv[1]
end

# True when an option may stand where the word is being completed.
function __kovra_options_allowed
    set -l where (string split ' ' -- (__kovra_where))
    test $where[1] -ne 0 -a $where[2] -eq 1
end

# For `run [--env-file F]... [--mask] NAME... -- COMMAND ARG...`: when the word being
# completed stands after the "--" that follows an item name (or ends the options after an env
# file), prints the words of the command line from there on (the word being completed last)
# and succeeds; fails while options and item names are still being typed.
function __kovra_run_command_line
    set -l tokens (commandline -opc)
    set -l n (count $tokens)
    set -l named 0
    set -l files 0
    set -l options 1
    set -l i 3
    while test $i -le $n
        set -l word $tokens[$i]
        set i (math $i + 1)
        if test "$word" = --; and test $named = 1 -o $files = 1
            if test $i -le $n
                string escape -- $tokens[$i..$n]
            end
            string escape -- (commandline -ct)
            return 0
        end
        if test $options = 1; and string match -q -- '-?*' $word
            test "$word" = --; and set options 0
            # The value of --allow is no item name.
            contains -- $word -allow --allow; and set i (math $i + 1)
            if contains -- $word -env-file --env-file
                set files 1
                set i (math $i + 1)
            end
            string match -q -- '-env-file=*' $word; or string match -q -- '--env-file=*' $word; and set files 1
            continue
        end
        set named 1
        set options 0
    end
    return 1
end

# True when the word before the one being completed is `run`'s --env-file.
function __kovra_run_env_file
    set -l tokens (commandline -opc)
    __kovra_command_is run; and not __kovra_run_command_line >/dev/null; and contains -- $tokens[-1] -env-file --env-file
end

# True when the word before the one being completed is one of the arguments.
function __kovra_prev_is
    set -l tokens (commandline -opc)
    contains -- $tokens[-1] $argv
end

complete -c kovra -f

# The command words, each with what it does.
for entry in \
    'login:sign in and unlock the vault' \
    'status:report the stored session' \
    'lock:forget the keys and keep the session' \
    'unlock:open the keys again with the master password' \
    'logout:end the session and remove the state file' \
    'list:list item names' \
    'get:print an item as JSON, or one field' \
    'env:print export lines for an item' \
    'run:run a command with the variables of items in its environment' \
    'inject:fill the references of a template' \
    'credential:answer git as a credential helper' \
    'folders:list folders' \
    'set:create or replace a secure note of hidden fields' \
    'setfield:change one value of an item' \
    'convert:turn a secure note into a login item' \
    'rm:delete an item, or move it to the trash' \
    'restore:bring an item back from the trash' \
    'version:print the version'
    set -l word (string split -m 1 : -- $entry)
    complete -c kovra -n __fish_use_subcommand -a $word[1] -d $word[2]
end
complete -c kovra -n __fish_use_subcommand -l version -d 'print the version'
complete -c kovra -n __fish_use_subcommand -s V -d 'print the version'

set -l options "__kovra_command_is login unlock status get set list rm env run inject; and __kovra_options_allowed"
complete -c kovra -n "$options; and __kovra_command_is login" -l server -d 'vault server base URL'
complete -c kovra -n "$options; and __kovra_command_is login" -l email -d 'account e-mail address'
complete -c kovra -n "$options; and __kovra_command_is login" -l password -d 'master password (prefer VLT_PASSWORD)'
complete -c kovra -n "$options; and __kovra_command_is login unlock" -l keyring -d 'keep the keys in the kernel keyring'
complete -c kovra -n "$options; and __kovra_command_is unlock" -l password -d 'master password (prefer VLT_PASSWORD)'
complete -c kovra -n "$options; and __kovra_command_is status" -s v -d 'also say where the keys are kept'
# The values of --field=KEY and --attachment=FILE; those after a blank are offered below.
complete -c kovra -n "$options; and __kovra_command_is get" -l field -x -a '(__kovra_item field)' -d 'print one field'
complete -c kovra -n "$options; and __kovra_command_is get" -l attachment -x -a '(__kovra_item attachment)' -d "write an attachment's bytes"
complete -c kovra -n "$options; and __kovra_command_is login" -l accept-weaker-kdf -d 'take key derivation weaker than the last login'
complete -c kovra -n "$options; and __kovra_command_is set" -l file -d 'file of KEY=VALUE lines'
complete -c kovra -n "$options; and __kovra_command_is set" -l folder -d 'folder id or name'
complete -c kovra -n "$options; and __kovra_command_is list" -l folder -d 'only the items of this folder'
complete -c kovra -n "$options; and __kovra_command_is list rm" -l trash -d 'the trash'

complete -c kovra -n "$options; and __kovra_command_is env" -l allow -x -d 'export this variable name although it is unsafe'
complete -c kovra -n "$options; and __kovra_command_is run" -l allow -x -d 'pass this variable name on although it is unsafe'
complete -c kovra -n "$options; and __kovra_command_is inject" -o i -r -F -d 'template to read'
complete -c kovra -n "$options; and __kovra_command_is inject" -o o -r -F -d 'file to write'
complete -c kovra -n "$options; and __kovra_command_is login" -l cache -d 'keep the encrypted sync answer for later reads'
complete -c kovra -n '__kovra_command_is list get env folders run inject; and __kovra_options_allowed' -l offline -d 'read the sync cache alone, sending no request'
complete -c kovra -n 'not __fish_use_subcommand; and __kovra_options_allowed' -l help -d 'summary of the options'

complete -c kovra -n '__kovra_command_is get env rm convert setfield set; and __kovra_arg_is 1; and not __kovra_typing_option' -a '(__kovra_names)'
complete -c kovra -n '__kovra_command_is restore; and __kovra_arg_is 1; and not __kovra_typing_option' -a '(__kovra_names trash)'
complete -c kovra -n '__kovra_command_is setfield; and __kovra_arg_is 2' -a 'password username'
complete -c kovra -n '__kovra_arg_is 0; and __kovra_prev_is -field --field' -a '(__kovra_item field)'
complete -c kovra -n '__kovra_arg_is 0; and __kovra_prev_is -attachment --attachment' -a '(__kovra_item attachment)'
complete -c kovra -n '__kovra_arg_is 0; and __kovra_prev_is -folder --folder' -a '(__kovra_folders)'
complete -c kovra -n '__kovra_command_is credential; and __kovra_arg_is 1' -a 'get store erase'
complete -c kovra -n '__kovra_command_is run; and not __kovra_run_command_line >/dev/null; and not __kovra_run_env_file; and not __kovra_typing_option; and not __kovra_arg_is 0' -a '(__kovra_names)'
complete -c kovra -n '__kovra_run_env_file' -F
complete -c kovra -n '__kovra_command_is run; and not __kovra_run_command_line >/dev/null; and not __kovra_run_env_file; and __kovra_typing_option' -l env-file -r -d 'file of NAME=VALUE lines'
complete -c kovra -n '__kovra_command_is run; and not __kovra_run_command_line >/dev/null; and not __kovra_run_env_file; and __kovra_typing_option' -l mask -d 'conceal the values in the output'
complete -c kovra -n '__kovra_command_is run; and __kovra_run_command_line >/dev/null' -a '(complete -C (string join " " -- (__kovra_run_command_line)))'
complete -c kovra -n '__kovra_arg_is 0; and __kovra_prev_is -file --file' -F
complete -c kovra -n '__kovra_command_is inject; and __kovra_arg_is 0; and __kovra_prev_is -i --i -o --o' -F
