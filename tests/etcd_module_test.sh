#!/bin/sh
# The etcd module: the tool maps it, and libcurl, only for an etcd:// setting; it is loaded only
# from the folder of the libvimo-persist in use, never from a search path or the working folder,
# only if no other user can change it, and only if it is of the same version; otherwise the error
# says which file was looked for where, and what to install.
# Usage: etcd_module_test.sh VERSION TOOL PERSIST_LIBRARY PERSIST_SONAME MODULE MODULE_SONAME
#        OTHER_VERSION_MODULE NO_ENTRY_MODULE
set -u
version=$1 tool=$2 persist=$3 persist_soname=$4 module=$5 module_soname=$6 other_version=$7
no_entry=$8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VIMO_STORE="$work/attributes.db" VIMO_KEY_FILE="$work/secret.key"
# Nothing listens on port 1 of the loopback: a store that the module made fails at once there.
etcd=etcd://127.0.0.1:1/module
export VIMO_ETCD_TIMEOUT_MS=200
unset VIMO_TRACE_LEVEL VIMO_TRACE_FILE VIMO_ETCD_CA VIMO_ETCD_USER
# shellcheck source=tests/tool_checks.sh
. "$(dirname "$0")/tool_checks.sh"

# The shared objects that the loader maps for COMMAND..., one name a line.
loaded() { LD_DEBUG=files "$@" 2>&1 >/dev/null | sed -n 's/.*file=\([^ ]*\) \[0\];  generating link map/\1/p'; }

# --- A file store maps neither the module nor libcurl; an etcd setting loads both at run time.
expect "set on a file store" 0 "" "$tool" set a:/x 1
loaded "$tool" get a:/x >"$work/file-store"
if grep -q "libvimo-persist\.so" "$work/file-store" && ! grep -q "libcurl\|persist-etcd" "$work/file-store"; then
  pass
else
  fail "get on a file store maps: $(tr '\n' ' ' <"$work/file-store")"
fi
loaded "$tool" --store "$etcd" get a:/x >"$work/etcd-store"
if grep -q "libcurl" "$work/etcd-store" && grep -q "$module_soname" "$work/etcd-store"; then
  pass
else
  fail "get on an etcd store maps: $(tr '\n' ' ' <"$work/etcd-store")"
fi

# --- Which module a libvimo-persist in FOLDER loads: each case lays out a folder of its own with
# a copy of libvimo-persist and, in its name, a copy of the module or of another library.
# lay FOLDER [MODULE]
lay() {
  mkdir -p "$1"
  cp "$persist" "$1/$persist_soname"
  [ $# -lt 2 ] || cp "$2" "$1/$module_soname"
}
# run FOLDER_SEARCHED COMMAND...: COMMAND with the loader's search path FOLDER_SEARCHED first.
run() {
  searched=$1
  shift
  LD_LIBRARY_PATH=$searched "$@"
}
reached="no etcd member of 127.0.0.1:1 answered"

lay "$work/good" "$module"
expect "the module beside libvimo-persist makes the store" 4 "" run "$work/good" "$tool" --store "$etcd" get a:/x
stderr_has "the module's store answers" "$reached"
expect "a setting that the module refuses" 4 "" run "$work/good" "$tool" --store etcd://127.0.0.1:1/a/b get a:/x
stderr_has "the module's refusal passes unchanged" "has a key prefix with a '/'"

lay "$work/bare"
expect "no module" 4 "" run "$work/bare" "$tool" --store "$etcd" get a:/x
stderr_has "no module: which file" "whose module $module_soname is not in $work/bare, the folder of libvimo-persist"
stderr_has "no module: what to install" "install the etcd module of vimo $version in $work/bare (libvimo-persist-etcd"
# Beside the search path: the module of the build's own folder, later in it, is not taken.
expect "no module beside, one later in the search path" 4 "" run "$work/bare:$(dirname "$module")" "$tool" --store "$etcd" get a:/x
stderr_has "the search path is not searched" "is not in $work/bare"
cp "$module" "$work/$module_soname"
cd "$work" || exit 1
expect "no module beside, one in the working folder" 4 "" run "$work/bare" "$tool" --store "$etcd" get a:/x
stderr_has "the working folder is not searched" "is not in $work/bare"
expect "libvimo-persist by a relative name" 4 "" run good "$tool" --store "$etcd" get a:/x
stderr_has "a relative name is refused" "was loaded by the relative name 'good/$persist_soname'"
cd / || exit 1

lay "$work/open" "$module"
chmod g+w "$work/open/$module_soname"
expect "a module that group may write" 4 "" run "$work/open" "$tool" --store "$etcd" get a:/x
stderr_has "a module that group may write is refused" "$work/open/$module_soname is writable by group or others"
# A folder that others may write, sticky or not: the module is code run in the process, so no
# one else may add to its folder, even where they could not replace this user's file.
for sticky in "" +t; do
  folder=$work/shared$sticky
  lay "$folder" "$module"
  chmod "o+w$sticky" "$folder"
  expect "a module in a folder that others may write ($(stat -c %a "$folder"))" 4 "" run "$folder" "$tool" --store "$etcd" get a:/x
  stderr_has "a folder of mode $(stat -c %a "$folder") is refused" "the folder $folder of the etcd module is writable by other users"
done
# The module's name a link into a folder that others may write: the folder of the file counts.
lay "$work/linked"
mkdir -p "$work/anyones"
cp "$module" "$work/anyones/module.so"
chmod 777 "$work/anyones"
ln -s "$work/anyones/module.so" "$work/linked/$module_soname"
expect "a module linked from a folder that others may write" 4 "" run "$work/linked" "$tool" --store "$etcd" get a:/x
stderr_has "the folder the link leads to is checked" "the folder $work/anyones of the etcd module is writable by other users"

lay "$work/other" "$other_version"
expect "a module of another version" 4 "" run "$work/other" "$tool" --store "$etcd" get a:/x
stderr_has "another version is named" "$work/other/$module_soname is of vimo 0.0.9, and libvimo-persist of vimo $version: install"
lay "$work/foreign" "$no_entry"
expect "a library with no entry point" 4 "" run "$work/foreign" "$tool" --store "$etcd" get a:/x
stderr_has "no entry point is named" "$work/foreign/$module_soname is no etcd module of vimo: it has no entry point vimo_persist_etcd_store"

finish etcd_module
