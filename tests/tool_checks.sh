# shellcheck shell=sh disable=SC2154
# The checks of the tool's test scripts, sourced by them. Each case counts as passed or failed;
# `finish` prints the counts and answers whether all passed. The sourcing script sets $work, a
# folder of its own; the commands read their standard input from $work/stdin, which `input` fills
# (empty until then). The watch helpers run $tool and keep the watch's process id in $watcher.

passed=0
failed=0

pass() { passed=$((passed + 1)); }
fail() {
  failed=$((failed + 1))
  echo "FAIL $1"
  [ -s "$work/stderr" ] && sed 's/^/  stderr: /' "$work/stderr"
}

# expect NAME WANTED_EXIT WANTED_STDOUT COMMAND...: runs COMMAND; its exit code and its stdout,
# byte for byte, must be as wanted. WANTED_STDOUT is a printf format (\000 for a zero byte, %% for
# a percent sign).
expect() {
  name=$1 wanted_exit=$2 wanted_out=$3
  shift 3
  "$@" <"$work/stdin" >"$work/stdout" 2>"$work/stderr"
  code=$?
  # shellcheck disable=SC2059
  printf -- "$wanted_out" >"$work/wanted"
  if [ "$code" = "$wanted_exit" ] && cmp -s "$work/stdout" "$work/wanted"; then
    pass
  else
    fail "$name: exit $code (wanted $wanted_exit), output $(od -An -c "$work/stdout" | head -c 300) (wanted $(od -An -c "$work/wanted" | head -c 300))"
  fi
}

# stderr_is NAME TEXT: the last command's stderr is exactly TEXT (a printf format).
stderr_is() {
  # shellcheck disable=SC2059
  printf -- "$2" >"$work/wanted"
  if cmp -s "$work/stderr" "$work/wanted"; then pass; else fail "$1: stderr is not '$2'"; fi
}

# stderr_has NAME TEXT: the last command's stderr holds TEXT.
stderr_has() {
  if grep -qF -- "$2" "$work/stderr"; then pass; else fail "$1: stderr lacks '$2'"; fi
}

# check NAME COMMAND...: COMMAND succeeds.
check() {
  name=$1
  shift
  if "$@" 2>"$work/stderr"; then pass; else fail "$name"; fi
}

# input FORMAT: the standard input of the next commands, a printf format.
# shellcheck disable=SC2059
input() { printf -- "$1" >"$work/stdin"; }
input ""

# finish NAME: prints the counts and answers 0 if every check passed.
finish() {
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# await_lines COUNT FILE: waits (10 s at most) until FILE has COUNT lines (or zero-ended fields),
# as a background command writes them.
await_lines() {
  for _ in $(seq 200); do
    [ "$(tr '\000' '\n' <"$2" | wc -l)" -ge "$1" ] && return
    sleep 0.05
  done
}

# start_watch OUTPUT ARGUMENTS...: starts a watch and waits until it watches.
start_watch() {
  out=$1
  shift
  "$tool" watch "$@" >"$out" 2>"$work/watch.err" &
  watcher=$!
  for _ in $(seq 100); do
    grep -q "watching" "$work/watch.err" && return
    sleep 0.05
  done
}
# stop_watch COUNT FILE [SIGNAL]: waits until FILE has COUNT lines (or zero-ended fields), then
# stops the watch with SIGNAL (INT, else TERM), which ends it with 0.
stop_watch() {
  await_lines "$1" "$2"
  kill "-${3:-INT}" "$watcher"
  (sleep 10 && kill -KILL "$watcher") >/dev/null 2>&1 &
  killer=$!
  wait "$watcher"
  code=$?
  kill "$killer" 2>/dev/null
  watcher=""
  if [ "$code" = 0 ]; then pass; else fail "watch ended by SIG${3:-INT} answers $code"; fi
}
