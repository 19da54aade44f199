#!/bin/sh
# The vimo tool end to end: every command, the options, the exit codes. Usage: tool_test.sh TOOL
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VIMO_STORE="$work/attributes.db" VIMO_KEY_FILE="$work/secret.key"
unset VIMO_TRACE_LEVEL VIMO_TRACE_FILE
passed=0
failed=0

# expect NAME WANTED_EXIT WANTED_STDOUT COMMAND...: runs COMMAND and compares.
expect() {
  name=$1 wanted_exit=$2 wanted_out=$3
  shift 3
  out=$("$@" 2>"$work/stderr")
  code=$?
  if [ "$code" = "$wanted_exit" ] && [ "$out" = "$wanted_out" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $name: exit $code (wanted $wanted_exit), output '$out' (wanted '$wanted_out')"
    sed 's/^/  stderr: /' "$work/stderr"
  fi
}

# stderr_has NAME TEXT: the last command's stderr holds TEXT.
stderr_has() {
  if grep -qF -- "$2" "$work/stderr"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $1: stderr lacks '$2'"
    sed 's/^/  stderr: /' "$work/stderr"
  fi
}

expect "set" 0 "" "$tool" set display:/brightness 70
expect "get" 0 "70" "$tool" get display:/brightness
expect "get of a missing attribute" 0 "" "$tool" get display:/missing
expect "plain and secret apart" 0 "" "$tool" get-secret display:/brightness
expect "set-secret from stdin" 0 "" sh -c "printf 's3cr3t\n' | '$tool' set-secret account:/token"
expect "get-secret" 0 "s3cr3t" "$tool" get-secret account:/token
expect "the secret is not in the file" 1 "0" grep -c s3cr3t "$VIMO_STORE"
# Compared as files: $(...) would drop the trailing newlines.
printf 'first line\n  second line  \n\n' >"$work/lines"
expect "multi-line set-secret" 0 "" sh -c "'$tool' set-secret account:/lines <'$work/lines'"
"$tool" get-secret account:/lines >"$work/lines.out"
expect "multi-line get-secret, byte for byte" 0 "" cmp "$work/lines" "$work/lines.out"
expect "key-type" 0 "display" "$tool" key-type display:/brightness
expect "key-type, empty type" 0 "" "$tool" key-type :/x
expect "key-type, broken key" 3 "" "$tool" key-type no-separator
stderr_has "the failed check is named" "Did not find the type in the key: [index != std::string::npos]"
expect "key-type, colon after the separator" 3 "" "$tool" key-type a:/b:c
stderr_has "the second check is named" 'Invalid key: [key.find(":", index + 1) == std::string::npos]'
expect "--store" 0 "" "$tool" --store "$work/other.db" set a:/x elsewhere
expect "--store reads its own file" 0 "elsewhere" "$tool" --store "$work/other.db" get a:/x
expect "--store leaves the default alone" 0 "" "$tool" get a:/x
expect "set, for the trace" 0 "" "$tool" set trace:/path TRACED-VALUE
expect "--trace" 0 "TRACED-VALUE" "$tool" --trace get trace:/path
stderr_has "--trace shows the session" "VIMO 1 chkSession"
stderr_has "--trace shows the disconnect" "UnregisterPersistClient vimo"
expect "--trace never shows a path or value" 1 "0" grep -c TRACED "$work/stderr"
expect "--trace to a file" 0 "TRACED-VALUE" \
  sh -c "umask 000; VIMO_TRACE_FILE='$work/trace.log' '$tool' --trace get trace:/path"
expect "the trace file is the owner's alone" 0 "600" stat -c %a "$work/trace.log"
echo untouched >"$work/victim"
ln -s "$work/victim" "$work/planted.log"
expect "--trace to a planted link" 0 "TRACED-VALUE" \
  env VIMO_TRACE_FILE="$work/planted.log" "$tool" --trace get trace:/path
expect "a link at the trace file's name is not followed" 0 "untouched" cat "$work/victim"
mkfifo "$work/trace.fifo"
expect "--trace to a fifo goes to stderr instead of hanging" 0 "TRACED-VALUE" \
  timeout 10 env VIMO_TRACE_FILE="$work/trace.fifo" "$tool" --trace get trace:/path
stderr_has "--trace to a fifo shows the session" "VIMO 1 chkSession"
"$tool" --help >"$work/help"
expect "--help" 0 "" test -s "$work/help"
for word in get set get-secret set-secret key-type --store --trace --help --version; do
  expect "--help names $word" 0 "" grep -qE -- "^  $word( |\$)" "$work/help"
done
expect "--version" 0 "vimo 0.1.0" "$tool" --version
expect "unknown command" 2 "" "$tool" frobnicate
stderr_has "unknown command is named" "unknown command 'frobnicate'"
expect "missing argument" 2 "" "$tool" set only-a-path
expect "unknown option" 2 "" "$tool" --verbose get a:/x
expect "no command" 2 "" "$tool"
expect "unusable store" 1 "" "$tool" --store /dev/null/x/attributes.db get a:/x
stderr_has "unusable store is explained" "/dev/null/x"
if [ -w /dev/full ]; then
  expect "output to a full device" 1 "" sh -c "'$tool' get display:/brightness >/dev/full"
fi

echo "tool: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
