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
passed=0
failed=0

[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1
wine reg delete "HKCU\\Software\\vimo-tests" /f >/dev/null 2>&1

fail() {
  failed=$((failed + 1))
  echo "FAIL $1"
  [ -s "$work/stderr" ] && sed 's/^/  stderr: /' "$work/stderr"
}

# expect NAME WANTED_EXIT WANTED_STDOUT ARGUMENT...: runs the tool with the arguments (standard
# input from $work/stdin); its exit code and its stdout, byte for byte, must be as wanted.
# WANTED_STDOUT is a printf format (\000 for a zero byte).
expect() {
  name=$1 wanted_exit=$2 wanted_out=$3
  shift 3
  wine "$tool" "$@" <"$work/stdin" >"$work/stdout" 2>"$work/stderr"
  code=$?
  # shellcheck disable=SC2059
  printf -- "$wanted_out" >"$work/wanted"
  if [ "$code" = "$wanted_exit" ] && cmp -s "$work/stdout" "$work/wanted"; then
    passed=$((passed + 1))
  else
    fail "$name: exit $code (wanted $wanted_exit), output $(od -An -c "$work/stdout" | head -c 300)"
  fi
}

# stderr_has NAME TEXT: the last command's stderr holds TEXT.
stderr_has() {
  if grep -qF -- "$2" "$work/stderr"; then passed=$((passed + 1)); else fail "$1: stderr lacks '$2'"; fi
}

# input FORMAT: the standard input of the next commands, a printf format.
# shellcheck disable=SC2059
input() { printf -- "$1" >"$work/stdin"; }
input ""

expect "get before any write" 1 "" get a:/x
expect "list before any write" 0 "" list
expect "set" 0 "" set display:/brightness 70
expect "get" 0 "70\n" get display:/brightness
expect "get, another case" 1 "" get Display:/brightness
expect "get --default" 0 "50\n" get display:/contrast --default 50
input "line one\nline two\000zero\n"
expect "set from standard input, any bytes" 0 "" set a:/bytes -
input ""
expect "get of any bytes" 0 "line one\nline two\000zero\n" get a:/bytes
input "s3cr3t\n"
expect "set-secret from standard input" 0 "" set-secret account:/token
input ""
expect "get-secret" 0 "s3cr3t\n" get-secret account:/token
expect "get of a secret's path finds no plain attribute" 1 "" get account:/token
expect "set-secret of an empty input is refused" 1 "" set-secret account:/other
expect "list in byte order" 0 "a:/bytes\ndisplay:/brightness\n" list
expect "list under a prefix" 0 "display:/brightness\n" list display:
expect "list --secrets" 0 "account:/token\n" list --secrets
expect "list -z" 0 "a:/bytes\000display:/brightness\000" list -z
full=$(printf '%s' "HKEY_CURRENT_USER\\$key" | sed 's/\\/\\\\/g')  # as a printf format
expect "where" 0 "plain attributes: $full\\\\plain\nsecret attributes: $full\\\\secret\n" where
expect "export" 0 'vimo-export 1\nplain "a:/bytes" "line one%%0Aline two%%00zero"\nplain "display:/brightness" "70"\n' export
wine "$tool" export >"$work/export" 2>"$work/stderr"
expect "import into another key" 0 "" --store "HKCU\\$key-copy" import 'Z:'"$work/export"
expect "the import holds every value" 0 "line one\nline two\000zero\n" --store "HKCU\\$key-copy" get a:/bytes
expect "unset" 0 "" unset display:/brightness
expect "unset of nothing" 5 "" unset display:/brightness
expect "unset --secret" 0 "" unset --secret account:/token
expect "get-secret after unset" 1 "" get-secret account:/token
expect "key-type" 0 "display\n" key-type display:/brightness
expect "a broken key" 3 "" key-type nokey
expect "watch: the registry store has no feed" 1 "" watch
stderr_has "watch says why" "no change feed"
expect "a store setting that names no registry key" 1 "" --store 'C:\attributes.db' get a:/x
stderr_has "the setting is named" "names no registry key"
export VIMO_STORE='HKLM\Software\x'
expect "VIMO_STORE of another hive" 1 "" get a:/x
stderr_has "another hive is refused" "names no registry key"
export VIMO_STORE="HKCU\\$key"

wine reg delete "HKCU\\Software\\vimo-tests" /f >/dev/null 2>&1
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
