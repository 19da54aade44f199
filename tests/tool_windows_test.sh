#!/bin/sh
# The vimo tool built for Windows, under Wine, on the registry store: the cases of the tool that
# apply there, each with its exit code and its output bytes. Runs in a Wine prefix of its own
# (made on first use), on a test key that it removes first.
# Usage: tool_windows_test.sh TOOL_EXE PREFIX_FOLDER
set -u
tool=$1
unset VIMO_TRACE_LEVEL VIMO_TRACE_FILE
key='Software\vimo-tests\tool'
export VIMO_STORE="HKCU\\$key"
work=$(mktemp -d)
watcher=""
trap '[ -n "$watcher" ] && kill -9 "$watcher" 2>/dev/null; rm -rf "$work"' EXIT
# shellcheck source=tests/wine_prefix.sh
. "$(dirname "$0")/wine_prefix.sh"
use_wine_prefix "$2"

# shellcheck source=tests/tool_checks.sh
. "$(dirname "$0")/tool_checks.sh"

# vimo ARGUMENT...: the tool under Wine.
vimo() { wine "$tool" "$@"; }

expect "get before any write" 1 "" vimo get a:/x
expect "list before any write" 0 "" vimo list
expect "set" 0 "" vimo set display:/brightness 70
expect "get" 0 "70\n" vimo get display:/brightness
expect "set of a path in another case" 0 "" vimo set a:/X upper
# reg query shows each value under its path; an uppercase letter is escaped.
wine reg query "HKCU\\$key\\plain" >"$work/query" 2>&1
check "reg query shows the path as the value's name" grep -q "^    display:/brightness    REG_BINARY    3730" "$work/query"
check "reg query shows an uppercase letter escaped" grep -q "^    a:/%58    REG_BINARY" "$work/query"
expect "unset of that path" 0 "" vimo unset a:/X
expect "get, another case" 1 "" vimo get Display:/brightness
expect "get --default" 0 "50\n" vimo get display:/contrast --default 50
input "line one\nline two\000zero\n"
expect "set from standard input, any bytes" 0 "" vimo set a:/bytes -
input ""
expect "get of any bytes" 0 "line one\nline two\000zero\n" vimo get a:/bytes
input "s3cr3t\n"
expect "set-secret from standard input" 0 "" vimo set-secret account:/token
input ""
expect "get-secret" 0 "s3cr3t\n" vimo get-secret account:/token
expect "get of a secret's path finds no plain attribute" 1 "" vimo get account:/token
expect "set-secret of an empty input is refused" 8 "" vimo set-secret account:/other
expect "list in byte order" 0 "a:/bytes\ndisplay:/brightness\n" vimo list
expect "list under a prefix" 0 "display:/brightness\n" vimo list display:
expect "list --secrets" 0 "account:/token\n" vimo list --secrets
expect "list -z" 0 "a:/bytes\000display:/brightness\000" vimo list -z
full=$(printf '%s' "HKEY_CURRENT_USER\\$key" | sed 's/\\/\\\\/g')  # as a printf format
policies='HKEY_LOCAL_MACHINE\\Software\\Policies\\vimo\\attributes'
machine='HKEY_LOCAL_MACHINE\\Software\\vimo\\attributes'
expect "where lists the layers of the default stack, top down" 0 \
  "policies: plain attributes: $policies\\\\plain\npolicies: locks: $policies\\\\locks\nuser: plain attributes: $full\\\\plain\nuser: secret attributes: $full\\\\secret\nuser: locks: $full\\\\locks\nmachine: plain attributes: $machine\\\\plain\nmachine: locks: $machine\\\\locks\n" \
  vimo where
expect "export" 0 'vimo-export 1\nplain "a:/bytes" "line one%%0Aline two%%00zero"\nplain "display:/brightness" "70"\n' vimo export
vimo export >"$work/export" 2>"$work/stderr"
stderr_has "export counts the secret it left out" "vimo: 1 secret was left out of the export; "
stderr_has "export's advice fits a store sealed for the logon" \
  "they are sealed for this user's logon, with no key file: to back them up, copy the key of the secret attributes (see vimo where)"
cp "$work/stderr" "$work/export-stderr"
check "export names no key file, which the registry store has not" \
  sh -c "! grep -q 'its key file' '$work/export-stderr'"
expect "import into another key" 0 "" vimo --store "HKCU\\$key-copy" import 'Z:'"$work/export"
expect "the import holds every value" 0 "line one\nline two\000zero\n" vimo --store "HKCU\\$key-copy" get a:/bytes
# import takes a path and a value as long as the registry store takes, and refuses a longer one
# at its line, as it does a line that passes the longest record the store takes before it ends;
# nothing is imported then.
# record PATH_BYTES VALUE_BYTES [END]: an export of one record in $work/record, its path and value
# of as many p and v; END closes the value (a quote and a newline unless given).
record() {
  { echo 'vimo-export 1'; printf 'plain "'; head -c "$1" /dev/zero | tr '\0' p; printf '" "'
    head -c "$2" /dev/zero | tr '\0' v; printf "${3-\"\\n}"; } >"$work/record"
}
# refused NAME MESSAGE: the import of $work/record is refused at its line 2, saying MESSAGE.
refused() {
  expect "import of $1 is refused" 8 "" vimo --store "HKCU\\$key-refused" import 'Z:'"$work/record"
  stderr_has "import of $1 says why" "line 2: $2; nothing was imported"
  expect "import of $1 imports nothing" 0 "" vimo --store "HKCU\\$key-refused" list
}
record 8191 1048576
expect "import of the longest path and value" 0 "" vimo --store "HKCU\\$key-long" import 'Z:'"$work/record"
vimo --store "HKCU\\$key-long" get "$(head -c 8191 /dev/zero | tr '\0' p)" >"$work/got" 2>"$work/stderr"
{ head -c 1048576 /dev/zero | tr '\0' v; echo; } >"$work/wanted-value"
check "the longest value is imported" cmp -s "$work/got" "$work/wanted-value"
record 8192 1
refused "a longer path" "a path longer than the 8191 bytes that the store takes"
record 1 1048577
refused "a longer value" "a value longer than the 1048576 bytes that the store takes"
record 1 4194304 ""
refused "a value without its end" "longer than any record that the store takes (a path of up to 8191 bytes, a value of up to 1048576)"

expect "unset" 0 "" vimo unset display:/brightness
expect "unset of nothing" 5 "" vimo unset display:/brightness
expect "unset --secret" 0 "" vimo unset --secret account:/token
expect "get-secret after unset" 1 "" vimo get-secret account:/token
expect "key-type" 0 "display\n" vimo key-type display:/brightness
expect "a broken key" 3 "" vimo key-type nokey
# watch: the changes of other processes, once each, in order; resumed after a position.
# start_watch OUTPUT ARGUMENTS...: a watch in the background, once it watches.
start_watch() {
  out=$1
  shift
  wine "$tool" watch "$@" >"$out" 2>"$work/watch.err" &
  watcher=$!
  for _ in $(seq 200); do
    grep -q "watching" "$work/watch.err" && return
    sleep 0.1
  done
}
# stop_watch COUNT FILE: waits until FILE has COUNT lines, then kills the watch.
stop_watch() {
  await_lines "$1" "$2"
  kill -9 "$watcher"
  wait "$watcher" 2>/dev/null
  watcher=""
}
start_watch "$work/watch.out" w:/
vimo set w:/1 one
vimo set w:/2 two
# A watch that falls behind may give a path's newest change alone, so each path changed twice
# waits until its first change was printed.
await_lines 2 "$work/watch.out"
vimo unset w:/1
printf 'hidden\n' | vimo set-secret w:/secret
vimo set other:/x not-watched
await_lines 4 "$work/watch.out"
vimo set w:/2 three
stop_watch 5 "$work/watch.out"
cut -d' ' -f2- "$work/watch.out" >"$work/watch.got"
printf 'set w:/1 one\nset w:/2 two\nunset w:/1\nset-secret w:/secret\nset w:/2 three\n' >"$work/watch.want"
check "watch prints each change under PREFIX once, in order" cmp "$work/watch.want" "$work/watch.got"
first=$(head -n 1 "$work/watch.out" | cut -d' ' -f1)
start_watch "$work/watch.again" w:/ --from "$first"
stop_watch 3 "$work/watch.again"
cut -d' ' -f2- "$work/watch.again" >"$work/watch.got"
printf 'unset w:/1\nset-secret w:/secret\nset w:/2 three\n' >"$work/watch.want"
check "watch --from gives each path changed since once, with its newest change" cmp "$work/watch.want" "$work/watch.got"
expect "set of two pairs: the registry store cannot change them together" 4 "" \
  vimo set pair:/a 1 pair:/b 2
stderr_has "set of two pairs says why" "changes one value at a time"
expect "set of two pairs stored neither" 0 "" vimo list pair:/
expect "set --if-missing of a missing attribute" 0 "" vimo set pair:/a 1 --if-missing
expect "set --if-missing of a present one" 7 "" vimo set pair:/a 2 --if-missing
expect "set --if-value of the value there" 0 "" vimo set pair:/a 3 --if-value 1
expect "set --if-missing left the value" 0 "3
" vimo get pair:/a
# The default stack: every value of the machine's policies key locked, over the user's store, over
# the machine's own key; a watch sees the changes of every layer.
wine reg delete "HKLM\\Software\\Policies\\vimo" /f >/dev/null 2>&1
wine reg delete "HKLM\\Software\\vimo" /f >/dev/null 2>&1
start_watch "$work/stack.watch" stack:/
expect "a machine's default" 0 "" vimo --layer machine set stack:/a machine
expect "the machine's default shows through" 0 "machine\tmachine\n" vimo get --show-origin stack:/a
await_lines 1 "$work/stack.watch"
expect "the user's value wins over the machine's" 0 "" vimo set stack:/a mine
expect "the user's value shows" 0 "user\tmine\n" vimo get --show-origin stack:/a
await_lines 2 "$work/stack.watch"
expect "a policy" 0 "" vimo --layer policies set stack:/a policy
expect "the policy wins over the user's value" 0 "policies\tpolicy\n" vimo get --show-origin stack:/a
expect "a write of a path that a policy holds is refused" 10 "" vimo set stack:/a other
stderr_has "the refusal names the policies layer" "policies"
expect "the refused write wrote nothing" 0 "mine\n" vimo --layer user get stack:/a
await_lines 3 "$work/stack.watch"
expect "the policy's removal" 0 "" vimo --layer policies unset stack:/a
stop_watch 4 "$work/stack.watch"
cut -d' ' -f2- "$work/stack.watch" >"$work/stack.got"
printf 'set stack:/a machine\nset stack:/a mine\nset stack:/a policy\nset stack:/a mine\n' >"$work/stack.want"
check "watch gives the changes of every layer that show" cmp "$work/stack.want" "$work/stack.got"
check "watch positions name every layer" \
  grep -qE '^policies=[0-9]+,user=[0-9]+,machine=[0-9]+ ' "$work/stack.watch"
wine reg delete "HKLM\\Software\\Policies\\vimo" /f >/dev/null 2>&1
wine reg delete "HKLM\\Software\\vimo" /f >/dev/null 2>&1
expect "a store setting that names no registry key" 4 "" vimo --store 'C:\attributes.db' get a:/x
stderr_has "the setting is named" "names no registry key"
export VIMO_STORE='HKU\Software\x'
expect "VIMO_STORE of another hive" 4 "" vimo get a:/x
stderr_has "another hive is refused" "names no registry key"
# A store under the machine's hive takes plain values and refuses secrets.
wine reg delete "HKLM\\Software\\vimo-tests" /f >/dev/null 2>&1
export VIMO_STORE="HKLM\\$key"
expect "set in the machine's store" 0 "" vimo set a:/x machine
expect "get from the machine's store" 0 "machine\n" vimo get a:/x
input "s3cr3t\n"
expect "set-secret in the machine's store is refused" 4 "" vimo set-secret a:/s
input ""
stderr_has "the refusal says where secrets go" "secrets stay in the user's own store"
wine reg delete "HKLM\\Software\\vimo-tests" /f >/dev/null 2>&1
export VIMO_STORE="HKCU\\$key"

wine reg delete "HKCU\\Software\\vimo-tests" /f >/dev/null 2>&1
finish tool_windows
