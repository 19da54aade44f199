#!/bin/sh
# The demo leaves the user's home as it was: it runs with a home that holds a store and a key of
# the user's own, and every file there keeps its bytes, mode and time.
# Usage: demo_test.sh DEMO_SCRIPT BUILD_FOLDER
set -eu
demo=$1
build=$2
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.local/share/vimo" "$home/.config/vimo"
printf 'the user'"'"'s store\n' >"$home/.local/share/vimo/attributes.db"
printf 'the user'"'"'s key, 32 bytes long.\n' >"$home/.config/vimo/secret.key"
tree() { find "$home" -exec stat -c '%n %s %a %Y' {} + | sort; find "$home" -type f -exec md5sum {} + | sort; }
before=$(tree)
env -u VIMO_STORE -u VIMO_KEY_FILE -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$home" \
  sh "$demo" "$build" >"$home.out" 2>&1 || { cat "$home.out"; rm -f "$home.out"; exit 1; }
after=$(tree)
status=0
if [ "$before" != "$after" ]; then
  echo "the demo changed the home:"; echo "$before"; echo "--"; echo "$after"; status=1
fi
if ! grep -q "s3cr3t" "$home.out" || [ ! -s "$build/demo/attributes.db" ]; then
  echo "the demo did not run on its own store:"; cat "$home.out"; status=1
fi
rm -f "$home.out"
[ "$status" = 0 ] && echo "the demo ran on its own store and left the home as it was"
exit "$status"
