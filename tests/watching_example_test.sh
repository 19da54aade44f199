#!/bin/sh
# One process writes display attributes, another's typed listeners react to each, through the
# store's change feed. Usage: watching_example_test.sh EXAMPLE
set -eu
example=$1
folder=$(mktemp -d)
trap 'kill "$listener" 2>/dev/null || true; rm -rf "$folder"' EXIT
export VIMO_STORE="$folder/attributes.db" VIMO_KEY_FILE="$folder/secret.key"

"$example" listen 3 >"$folder/heard" 2>&1 &
listener=$!
tries=0
until grep -q '^listening' "$folder/heard"; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ]; then
    echo "the listener did not start:"; cat "$folder/heard"; exit 1
  fi
  sleep 0.1
done
"$example" write
wait "$listener"

expected="brightness is now 70%
night mode changed, now 'off'
theme is now 'dark'"
heard=$(sed 1d "$folder/heard")
if [ "$heard" != "$expected" ]; then
  echo "the listener heard:"; echo "$heard"; echo "expected:"; echo "$expected"; exit 1
fi
echo "the listener reacted to every write of the other process"
