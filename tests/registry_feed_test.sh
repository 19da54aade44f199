#!/bin/sh
# The registry store's change feed across Wine processes: two writers at once, killed (SIGKILL)
# at random points of their writes, round after round; the tool's watch killed and started again
# after the last position it printed; the Wine server shut down and started again. What the
# watches printed, read in order, ends as the store's attributes, each position after the one
# before. Runs in a Wine prefix of its own (made on first use), which it shuts down.
# Usage: registry_feed_test.sh WRITER_EXE TOOL_EXE PREFIX_FOLDER
set -u
writer=$1
tool=$2
unset VIMO_TRACE_LEVEL VIMO_TRACE_FILE
key="Software\\vimo-tests\\feed-$$"
export VIMO_STORE="HKCU\\$key"
work=$(mktemp -d)
watcher=""
trap '[ -n "$watcher" ] && kill -9 "$watcher" 2>/dev/null; wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
# shellcheck source=tests/wine_prefix.sh
. "$(dirname "$0")/wine_prefix.sh"
use_wine_prefix "$3"
wine "$tool" set s:/start 0 || exit 1

# start_watch [--from N]: a watch of w:/ printing into a file of its own, once it watches.
runs=0
start_watch() {
  runs=$((runs + 1))
  wine "$tool" watch w:/ "$@" >"$work/watch.$runs" 2>"$work/stderr.$runs" &
  watcher=$!
  for _ in $(seq 200); do
    grep -q watching "$work/stderr.$runs" && return
    sleep 0.1
  done
  echo "the watch did not start:"
  cat "$work/stderr.$runs"
  exit 1
}

# Waits until the watch has printed nothing for a second.
wait_quiet() {
  before=-1
  for _ in $(seq 60); do
    now=$(wc -c <"$work/watch.$runs")
    [ "$now" = "$before" ] && return
    before=$now
    sleep 1
  done
}

# Kills the watch, once it has caught up, and starts another after the last position printed.
restart_watch() {
  wait_quiet
  kill -9 "$watcher"
  wait "$watcher" 2>/dev/null
  [ "$1" = server ] && wineserver -k
  start_watch --from "$(cat "$work"/watch.* | tail -n 1 | cut -d' ' -f1)"
}

start_watch
for round in 1 2 3 4 5 6; do
  wine "$writer" "$key" "a$round" 1000000 &
  a=$!
  wine "$writer" "$key" "b$round" 1000000 &
  b=$!
  sleep 0.5
  sleep "0.$(od -An -N1 -tu1 /dev/urandom | tr -d ' ')"
  kill -9 "$a" "$b"
  wait "$a" "$b" 2>/dev/null
  case $round in
    2) restart_watch watcher ;;
    4) restart_watch server ;;
  esac
done
wine "$writer" "$key" last 30 || { echo "the last writer failed"; exit 1; }
for _ in $(seq 100); do
  grep -q ' w:/last/29 ' "$work/watch.$runs" && break
  sleep 0.1
done
wait_quiet
kill -9 "$watcher"
wait "$watcher" 2>/dev/null
watcher=""

failed=0
# Every position after the one before it, across the watches: the user layer's part of the stack's
# position (NAME=N,...), where the writers write.
if ! cat "$work"/watch.* | awk '{ p = $1; sub(/.*user=/, "", p); sub(/,.*/, "", p); p += 0 }
    NR > 1 && p <= last { bad = 1 } { last = p } END { exit bad }'; then
  echo "the watches printed positions out of order"
  failed=1
fi
# The changes printed, applied in order, make the store's attributes.
cat "$work"/watch.* | awk '$2 == "set" { m[$3] = $4 } $2 == "unset" { delete m[$3] }
  END { for (p in m) print p, m[p] }' | sort >"$work/followed"
wine "$tool" export w:/ | sed -n 's/^plain "\(.*\)" "\(.*\)"$/\1 \2/p' | sort >"$work/stored"
if [ "$(wc -l <"$work/stored")" -lt 100 ]; then
  echo "the writers wrote little: the test shows little"
  failed=1
fi
if ! cmp -s "$work/followed" "$work/stored"; then
  echo "the watches' changes do not make the store's attributes:"
  diff "$work/followed" "$work/stored" | head -20
  failed=1
fi
[ "$failed" = 0 ] && echo "every change of writers killed at any point was watched, in order, across restarts"
exit "$failed"
