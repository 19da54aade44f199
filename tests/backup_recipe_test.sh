#!/bin/sh
# The README's backup recipe, run as it stands: the copies of a store in use and of its key are
# the owner's alone under a umask that lets others read, and they open as the store and its key.
# Usage: backup_recipe_test.sh README TOOL
set -eu
readme=$1
tool=$2
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir "$home/bin"
ln -s "$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")" "$home/bin/vimo"
awk '/^To back a store up/ { found = 1 } found && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit } inside { print }' "$readme" >"$home/recipe.sh"
status=0
fail() { echo "FAIL $*"; status=1; }
[ -s "$home/recipe.sh" ] || { echo "FAIL the README has no backup recipe"; exit 1; }
export HOME="$home" PATH="$home/bin:$PATH"
unset VIMO_STORE VIMO_KEY_FILE XDG_DATA_HOME XDG_CONFIG_HOME
umask 022
vimo set backup:/plain kept
printf 'sealed\n' | vimo set-secret backup:/secret
(cd "$home" && sh -eu recipe.sh) || fail "the recipe failed"
for copy in "$home/vimo-backup/attributes.db" "$home/vimo-key-backup/secret.key"; do
  mode=$(stat -c %a "$copy" 2>/dev/null || echo missing)
  [ "$mode" = 600 ] || fail "$copy has mode $mode, not 600"
done
[ "$(vimo --store "$home/vimo-backup/attributes.db" get backup:/plain)" = kept ] ||
  fail "the copy does not give the plain attribute"
[ "$(VIMO_KEY_FILE="$home/vimo-key-backup/secret.key" vimo --store "$home/vimo-backup/attributes.db" get-secret backup:/secret)" = sealed ] ||
  fail "the copies do not give the secret"
[ "$status" = 0 ] && echo "the backup recipe makes owner-only copies that open"
exit "$status"
