# SPDX-License-Identifier: MIT
# fish completion for kovra.
# Item names come from one `kovra list` run, with standard error and input closed off, so a
# signed-out or locked vault completes nothing and prints nothing; fish escapes each name as
# it inserts it.

function __kovra_names
    kovra list 2>/dev/null </dev/null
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
# that `get` also takes them after the name.
function __kovra_where
    set -l tokens (commandline -opc)
    set -l valued
    set -l anywhere 0
    switch "$tokens[2]"
        case login
            set valued server email password
        case get
            set valued field attachment
            set anywhere 1
        case set
            set valued file folder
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
                    echo 0 $options
                    return
                end
                set i (math $i + 1)
            end
            continue
        end
        set arg (math $arg + 1)
        test $anywhere = 1; or set options 0
    end
    echo $arg $options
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

# For `run NAME... -- COMMAND ARG...`: when the word being completed stands after the "--"
# that follows an item name, prints the words of the command line from there on (the word
# being completed last) and succeeds; fails while item names are still being typed.
function __kovra_run_command_line
    set -l tokens (commandline -opc)
    set -l n (count $tokens)
    set -l named 0
    set -l options 1
    set -l i 3
    while test $i -le $n
        set -l word $tokens[$i]
        set i (math $i + 1)
        if test "$word" = --; and test $named = 1
            if test $i -le $n
                string escape -- $tokens[$i..$n]
            end
            string escape -- (commandline -ct)
            return 0
        end
        if test $options = 1; and string match -q -- '-?*' $word
            test "$word" = --; and set options 0
            continue
        end
        set named 1
        set options 0
    end
    return 1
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
    'logout:end the session and remove the state file' \
    'list:list item names' \
    'get:print an item as JSON, or one field' \
    'env:print export lines for an item' \
    'run:run a command with the variables of items in its environment' \
    'folders:list folders' \
    'set:create or replace a secure note of hidden fields' \
    'setfield:change one value of an item' \
    'convert:turn a secure note into a login item' \
    'rm:delete an item' \
    'version:print the version'
    set -l word (string split -m 1 : -- $entry)
    complete -c kovra -n __fish_use_subcommand -a $word[1] -d $word[2]
end
complete -c kovra -n __fish_use_subcommand -l version -d 'print the version'

set -l options "__kovra_command_is login get set; and __kovra_options_allowed"
complete -c kovra -n "$options; and __kovra_command_is login" -l server -d 'vault server base URL'
complete -c kovra -n "$options; and __kovra_command_is login" -l email -d 'account e-mail address'
complete -c kovra -n "$options; and __kovra_command_is login" -l password -d 'master password (prefer VLT_PASSWORD)'
complete -c kovra -n "$options; and __kovra_command_is get" -l field -d 'print one field'
complete -c kovra -n "$options; and __kovra_command_is get" -l attachment -r -d "write an attachment's bytes"
complete -c kovra -n "$options; and __kovra_command_is set" -l file -d 'file of KEY=VALUE lines'
complete -c kovra -n "$options; and __kovra_command_is set" -l folder -d 'folder id'
complete -c kovra -n "$options; and __kovra_command_is login" -l cache -d 'keep the encrypted sync answer for later reads'
complete -c kovra -n '__kovra_command_is list get env folders run; and __kovra_options_allowed' -l offline -d 'read the sync cache alone, sending no request'
complete -c kovra -n 'not __fish_use_subcommand; and __kovra_options_allowed' -l help -d 'summary of the options'

complete -c kovra -n '__kovra_command_is get env rm convert setfield set; and __kovra_arg_is 1; and not __kovra_typing_option' -a '(__kovra_names)'
complete -c kovra -n '__kovra_command_is setfield; and __kovra_arg_is 2' -a 'password username'
complete -c kovra -n '__kovra_arg_is 0; and __kovra_prev_is -field --field' -a 'password username notes totp'
complete -c kovra -n '__kovra_command_is run; and not __kovra_run_command_line >/dev/null; and not __kovra_typing_option' -a '(__kovra_names)'
complete -c kovra -n '__kovra_command_is run; and __kovra_run_command_line >/dev/null' -a '(complete -C (string join " " -- (__kovra_run_command_line)))'
complete -c kovra -n '__kovra_arg_is 0; and __kovra_prev_is -file --file' -F
