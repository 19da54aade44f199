#!/bin/sh
# ./build.sh test runs every preset named to its end, even after one fails, prints a table of
# the presets with their results, and fails if any failed. A cmake of the test's own stands in
# for the real one (it records each preset and fails the preset named "red"), and a dpkg-query
# that finds every package installed keeps apt out of it.
# Usage: build_script_test.sh BUILD_SH
set -u
build_sh=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/cmake" <<'STUB'
#!/bin/sh
echo "$*" >>"$STUB_LOG"
[ "$3" != red ]
STUB
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
printf 'install ok installed'
STUB
chmod +x "$work/bin/cmake" "$work/bin/dpkg-query"
failures=0
fail() {
  echo "FAIL $1"
  sed 's/^/  /' "$work/output"
  failures=$((failures + 1))
}

# run WANTED_EXIT PRESET...: runs ./build.sh test on the presets; its exit code must be as wanted
# and each preset must have run, in order.
run() {
  wanted=$1
  shift
  : >"$work/log"
  STUB_LOG=$work/log PATH="$work/bin:$PATH" sh "$build_sh" test "$@" >"$work/output" 2>&1
  code=$?
  if [ "$code" -ne "$wanted" ]; then
    fail "build.sh test $*: exit $code, wanted $wanted"
  fi
  expected=$(for preset in "$@"; do echo "--workflow --preset $preset"; done)
  if [ "$(cat "$work/log")" != "$expected" ]; then
    fail "build.sh test $*: ran '$(cat "$work/log")', wanted '$expected'"
  fi
}

# row PRESET RESULT: the table names the preset with its result and a time.
row() {
  grep -qE "^$1 +$2 +[0-9]+ s$" "$work/output" || fail "no row '$1 $2 <time> s' in the table"
}

run 1 dev red asan
row dev passed
row red 'FAILED \(1\)'
row asan passed
grep -q "^== 1 of 3 presets failed$" "$work/output" || fail "no count of the failed presets"

run 0 dev asan
row dev passed
row asan passed
grep -q "^== every preset passed (2)$" "$work/output" || fail "no word that all passed"

[ "$failures" -eq 0 ] || exit 1
echo "build script: all cases passed"
