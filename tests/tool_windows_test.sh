#!/bin/sh
# The vimo tool built for Windows, under Wine, on the registry store: the cases of the tool that
# apply there, each with its exit code and its output bytes. Runs in a Wine prefix of its own
# (made on first use), on a test key that it removes first.
# Usage: tool_windows_test.sh TOOL_EXE PREFIX_FOLDER
set -u
tool=$1
export WINEPREFIX="$2"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset VIMO_TRACE_LEVEL VIMO_TRACE_FILE
key='Software\vimo-tests\tool'
export VIMO_STORE="HKCU\\$key"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1
wine reg delete "HKCU\\Software\\vimo-tests" /f >/dev/null 2>&1

# shellcheck source=tests/tool_checks.sh
. "$(dirname "$0")/tool_checks.sh"

# vimo ARGUMENT...: the tool under Wine.
vimo() { wine "$tool" "$@"; }

expect "get before any write" 1 "" vimo get a:/x
expect "list before any write" 0 "" vimo list
expect "set" 0 "" vimo set display:/brightness 70
expect "get" 0 "70\n" vimo get display:/brightness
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
expect "where" 0 "plain attributes: $full\\\\plain\nsecret attributes: $full\\\\secret\n" vimo where
expect "export" 0 'vimo-export 1\nplain "a:/bytes" "line one%%0Aline two%%00zero"\nplain "display:/brightness" "70"\n' vimo export
vimo export >"$work/export" 2>"$work/stderr"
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
expect "watch: the registry store has no feed" 4 "" vimo watch
stderr_has "watch says why" "no change feed"
expect "set of two pairs: the registry store cannot change them together" 4 "" \
  vimo set pair:/a 1 pair:/b 2
stderr_has "set of two pairs says why" "changes one value at a time"
expect "set of two pairs stored neither" 0 "" vimo list pair:/
expect "set --if-missing: the registry store cannot compare" 4 "" vimo set pair:/a 1 --if-missing
expect "a store setting that names no registry key" 4 "" vimo --store 'C:\attributes.db' get a:/x
stderr_has "the setting is named" "names no registry key"
export VIMO_STORE='HKLM\Software\x'
expect "VIMO_STORE of another hive" 4 "" vimo get a:/x
stderr_has "another hive is refused" "names no registry key"
export VIMO_STORE="HKCU\\$key"

wine reg delete "HKCU\\Software\\vimo-tests" /f >/dev/null 2>&1
finish tool_windows
