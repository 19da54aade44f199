#!/bin/sh
# The exit codes as the README, the help and the manual list them, and as the tool answers them:
# the three documents list the same codes, and each code is the answer of a command that meets its
# outcome. Code 6, a write of unknown outcome, needs a cluster that takes a write and cannot
# confirm it; the etcd store's tests prove that the tool answers 6 there.
# Usage: exit_codes_test.sh TOOL MAN_PAGE README
set -u
tool=$1
man_page=$2
readme=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset VIMO_TRACE_LEVEL VIMO_TRACE_FILE
# shellcheck source=tests/tool_checks.sh
. "$(dirname "$0")/tool_checks.sh"

# The codes each document lists, one a line, in order.
sed -n '/^| code | outcome |$/,/^$/s/^| \([0-9][0-9]*\) |.*/\1/p' "$readme" >"$work/readme.codes"
"$tool" --help | sed -n '/^exit codes:$/,/^$/s/^  \([0-9][0-9]*\) .*/\1/p' >"$work/help.codes"
sed -n '/^\.SH EXIT STATUS$/,/^\.SH /s/^\.B \([0-9][0-9]*\)$/\1/p' "$man_page" >"$work/man.codes"
check "the README lists exit codes" test -s "$work/readme.codes"
check "the help lists the README's codes" cmp "$work/readme.codes" "$work/help.codes"
check "the manual lists the README's codes" cmp "$work/readme.codes" "$work/man.codes"

# A store, a profile with a layer that locks a path, and a schema, for the outcomes that need them.
export VIMO_STORE="$work/user.db" VIMO_KEY_FILE="$work/secret.key"
export VIMO_SCHEMA_PATH="$work/schemas" VIMO_PROFILE="$work/profile"
mkdir "$work/schemas"
printf '{"vimo-schema": 1, "attributes": {"typed:/n": {"type": "int"}}}\n' >"$work/schemas/t.json"
printf 'user user\nsite %s\n' "$work/site.db" >"$VIMO_PROFILE"
chmod 600 "$VIMO_PROFILE" "$work/schemas/t.json"
"$tool" set a:/x 1
"$tool" --layer site set locked:/x 1
"$tool" --layer site lock locked:/x
# A position that the feed no longer covers: its removals after it were dropped. The store keeps
# the tombstones of the newest 100,000 positions.
{ echo 'vimo-export 1'; seq 1 100010 | sed 's|.*|plain "gap:/&" "v"|'; } >"$work/many"
"$tool" import "$work/many"
"$tool" unset --prefix gap:/

# code|the command that answers it (words split at spaces)
while IFS='|' read -r code command; do
  [ -n "$code" ] || continue
  echo "$code" >>"$work/proved.codes"
  # shellcheck disable=SC2086
  "$tool" $command <"$work/stdin" >/dev/null 2>"$work/stderr"
  answered=$?
  if [ "$answered" = "$code" ]; then pass; else fail "exit $code: vimo $command answered $answered"; fi
done <<'END'
0|get a:/x
1|get a:/missing
2|--no-such-option get a:/x
3|key-type nokey
4|--layer user --store /nonexistent/folder/store.db list
5|unset a:/missing
7|set a:/x 2 --if-missing
8|set-secret account:/token
9|watch --from user=1,site=2
10|set locked:/x 2
11|set typed:/n twelve
END
echo 6 >>"$work/proved.codes"  # by the etcd store's tests
sort -n "$work/proved.codes" >"$work/proved.sorted"
check "every documented code is proved, and no other" cmp "$work/readme.codes" "$work/proved.sorted"
finish exit_codes
