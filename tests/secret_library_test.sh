#!/bin/sh
# libsodium is mapped by the tool only for a secret: plain reads and writes, on a file store and on
# a stack of layers, never load it; a secret loads it at run time; where the library that the
# loader finds under its soname is not libsodium, a secret fails with an error that names it, and
# plain values are served as before.
# Usage: secret_library_test.sh TOOL SODIUM_SONAME NOT_SODIUM_LIBRARY
set -u
tool=$1 sodium_soname=$2 not_sodium=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VIMO_STORE="$work/attributes.db" VIMO_KEY_FILE="$work/secret.key"
unset VIMO_PROFILE VIMO_TRACE_LEVEL VIMO_TRACE_FILE
# shellcheck source=tests/tool_checks.sh
. "$(dirname "$0")/tool_checks.sh"

# The shared objects that the loader maps for COMMAND..., one name a line.
loaded() { LD_DEBUG=files "$@" <"$work/stdin" 2>&1 >/dev/null | sed -n 's/.*file=\([^ ]*\) \[0\];.*generating link map/\1/p'; }

# maps NAME WANTED COMMAND...: whether COMMAND maps libsodium is WANTED (yes or no).
maps() {
  name=$1 wanted=$2
  shift 2
  loaded "$@" >"$work/loaded"
  if grep -q "$sodium_soname" "$work/loaded"; then got=yes; else got=no; fi
  if [ "$got" = "$wanted" ] && grep -q "libvimo-persist" "$work/loaded"; then
    pass
  else
    fail "$name maps libsodium: $got (wanted $wanted); maps $(tr '\n' ' ' <"$work/loaded")"
  fi
}

# --- Plain values on a file store.
expect "set on a file store" 0 "" "$tool" set a:/x 1
maps "set on a file store" no "$tool" set a:/y 2
maps "get on a file store" no "$tool" get a:/x
maps "list on a file store" no "$tool" list a:/
expect "get on a file store" 0 "1\n" "$tool" get a:/x

# --- Plain values on a stack of layers: a locked layer over the user's store over another.
printf 'policy %s locked\nuser user\nsite %s\n' "$work/policy.db" "$work/site.db" >"$work/profile"
chmod 600 "$work/profile"
expect "set in the site layer" 0 "" env VIMO_PROFILE="$work/profile" "$tool" --layer site set a:/s 3
maps "get through the layers" no env VIMO_PROFILE="$work/profile" "$tool" get a:/s
expect "get through the layers" 0 "3\n" env VIMO_PROFILE="$work/profile" "$tool" get a:/s

# --- A secret loads it, on each side.
input "hush\n"
maps "set-secret" yes "$tool" set-secret a:/pw
input ""
maps "get-secret" yes "$tool" get-secret a:/pw
expect "get-secret" 0 "hush\n" "$tool" get-secret a:/pw

# --- Another library under libsodium's soname, first on the search path: secrets fail and say
# why, plain values are served, the store and the key are left as they were.
mkdir "$work/not-sodium"
cp "$not_sodium" "$work/not-sodium/$sodium_soname"
without() { LD_LIBRARY_PATH="$work/not-sodium" "$@"; }
cp "$VIMO_STORE" "$work/before.db"
expect "get-secret without libsodium" 4 "" without "$tool" get-secret a:/pw
stderr_has "get-secret without libsodium names it" \
  "the cryptography library $sodium_soname has no function sodium_init"
input "other\n"
expect "set-secret without libsodium" 4 "" without "$tool" set-secret a:/pw
stderr_has "set-secret without libsodium names it" "the cryptography library $sodium_soname"
input ""
expect "get without libsodium" 0 "1\n" without "$tool" get a:/x
check "the store is as it was" cmp -s "$VIMO_STORE" "$work/before.db"
expect "the secret is as it was" 0 "hush\n" "$tool" get-secret a:/pw

finish secret_library
