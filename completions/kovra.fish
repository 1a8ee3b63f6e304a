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

# True when the word being completed is argument $argv[1] after the command word.
function __kovra_arg_is
    test (count (commandline -opc)) -eq (math $argv[1] + 1)
end

# True when the word before the one being completed is one of the arguments.
function __kovra_prev_is
    set -l tokens (commandline -opc)
    contains -- $tokens[-1] $argv
end

# True when the word being completed is where `set` expects an option or the item name:
# options come before the name, and everything after the name is a KEY=VALUE argument.
function __kovra_set_at_name
    set -l tokens (commandline -opc)
    set -l n (count $tokens)
    set -l i 3
    while test $i -le $n
        switch $tokens[$i]
            case --
                test $i -eq $n
                return
            case -file --file -folder --folder
                set i (math $i + 2)
            case '-*'
                set i (math $i + 1)
            case '*'
                return 1
        end
    end
    test $i -eq (math $n + 1)
end

complete -c kovra -f

# The command words, each with what it does.
for entry in \
    'login:sign in and unlock the vault' \
    'status:report the stored session' \
    'list:list item names' \
    'get:print an item as JSON, or one field' \
    'env:print export lines for an item' \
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

complete -c kovra -n '__kovra_command_is login' -l server -x -d 'vault server base URL'
complete -c kovra -n '__kovra_command_is login' -l email -x -d 'account e-mail address'
complete -c kovra -n '__kovra_command_is login' -l password -x -d 'master password (prefer VLT_PASSWORD)'
complete -c kovra -n '__kovra_command_is login' -l help -d 'summary of the options'

complete -c kovra -n '__kovra_command_is get env rm convert setfield; and __kovra_arg_is 1; and not __kovra_typing_option' -a '(__kovra_names)'
complete -c kovra -n '__kovra_command_is get; and not __kovra_arg_is 1; and not __kovra_prev_is --field' -l field -d 'print one field'
complete -c kovra -n '__kovra_command_is get; and __kovra_prev_is --field' -a 'password username notes'
complete -c kovra -n '__kovra_command_is setfield; and __kovra_arg_is 2' -a 'password username'

complete -c kovra -n '__kovra_command_is set; and __kovra_set_at_name; and not __kovra_typing_option' -a '(__kovra_names)'
complete -c kovra -n '__kovra_command_is set; and __kovra_set_at_name' -l file -r -d 'file of KEY=VALUE lines'
complete -c kovra -n '__kovra_command_is set; and __kovra_set_at_name' -l folder -x -d 'folder id'
complete -c kovra -n '__kovra_command_is set; and __kovra_set_at_name' -l help -d 'summary of the options'
complete -c kovra -n '__kovra_command_is set; and __kovra_prev_is -file --file' -F
