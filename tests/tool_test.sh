#!/bin/sh
# The vimo tool end to end: every command and option, the exit codes and the output bytes.
# Usage: tool_test.sh TOOL MAN_PAGE COMPLETION (the last two may be empty where not built)
set -u
tool=$1
man_page=${2:-}
completion=${3:-}
work=$(mktemp -d)
watcher=""
trap '[ -n "$watcher" ] && kill "$watcher" 2>/dev/null; rm -rf "$work"' EXIT
export VIMO_STORE="$work/attributes.db" VIMO_KEY_FILE="$work/secret.key"
unset VIMO_TRACE_LEVEL VIMO_TRACE_FILE VIMO_PROFILE
# shellcheck source=tests/tool_checks.sh
. "$(dirname "$0")/tool_checks.sh"

# --- Reads never create a store. get finds nothing and says why; the others that need the store
# fail as it (bounded: a watch that found a store would run on); where names the places.
for read in "get a:/x|1" "get-secret a:/x|1" "list|4" "watch|4" "export|4" "unset a:/x|4" \
  "unset --prefix a:/|4"; do
  # shellcheck disable=SC2086
  expect "${read%|*} without a store" "${read#*|}" "" timeout 10 "$tool" ${read%|*}
  stderr_is "${read%|*} without a store names it" "vimo: no store at $VIMO_STORE\n"
done
expect "get --default without a store" 0 "d\n" "$tool" get a:/x --default d
stderr_is "get --default without a store says nothing" ""
expect "where without a store" 0 "store: $VIMO_STORE\nkey file: $VIMO_KEY_FILE\n" "$tool" where
check "no read made a store or a key" test ! -e "$VIMO_STORE" -a ! -e "$VIMO_KEY_FILE"

# --- get and set: missing versus empty, --default, options anywhere, --.
expect "set" 0 "" "$tool" set display:/brightness 70
expect "get" 0 "70\n" "$tool" get display:/brightness
expect "set an empty value" 0 "" "$tool" set display:/empty ""
expect "get an empty value" 0 "\n" "$tool" get display:/empty
expect "get-secret on a store without a key" 1 "" "$tool" get-secret account:/token
expect "list --secrets on a store without a key" 0 "" "$tool" list --secrets
check "reading secrets made no key" test ! -e "$VIMO_KEY_FILE"
expect "get a missing attribute" 1 "" "$tool" get display:/missing
stderr_is "get a missing attribute says nothing" ""
expect "--default for a missing attribute" 0 "fallback\n" "$tool" get display:/missing --default fallback
expect "--default=VALUE form" 0 "\n" "$tool" get --default= display:/missing
expect "--default leaves a stored value" 0 "70\n" "$tool" get --default fallback display:/brightness
expect "--default leaves an empty value" 0 "\n" "$tool" get display:/empty --default fallback
expect "plain and secret apart" 1 "" "$tool" get-secret display:/brightness
expect "-- before a value that starts with -" 0 "" "$tool" set display:/dash -- -5
expect "a value that starts with -" 0 "-5\n" "$tool" get display:/dash
expect "--store=SETTING after the command" 0 "" "$tool" set a:/x elsewhere --store="$work/other.db"
expect "--store reads its own file" 0 "elsewhere\n" "$tool" get --store "$work/other.db" a:/x
expect "--store leaves the default alone" 1 "" "$tool" get a:/x

# --- set PATH -: standard input, binary-safe, one trailing newline dropped.
head -c 1048575 /dev/urandom >"$work/big"
printf 'x' >>"$work/big"
expect "set - with 1 MiB of any bytes" 0 "" sh -c "'$tool' set big:/value - <'$work/big'"
"$tool" get big:/value >"$work/big.out"
printf '\n' >>"$work/big"
check "get of 1 MiB gives the bytes and one newline" cmp "$work/big" "$work/big.out"
expect "set - drops one newline, keeps the carriage return" 0 "" \
  sh -c "printf 'line\r\n\n' | '$tool' set crlf:/value -"
expect "get after set -" 0 "line\r\n\n" "$tool" get crlf:/value
expect "get | set - copies exactly" 0 "" sh -c "'$tool' get crlf:/value | '$tool' set crlf:/copy -"
expect "the copy" 0 "line\r\n\n" "$tool" get crlf:/copy
expect "set - from an unreadable input" 8 "" sh -c "'$tool' set crlf:/value - <'$work'"
stderr_has "set - says why" "cannot read standard input: Is a directory"
expect "set - from an unreadable input changes nothing" 0 "line\r\n\n" "$tool" get crlf:/value

# --- Secrets from standard input.
expect "set-secret from stdin" 0 "" sh -c "printf 's3cr3t\n' | '$tool' set-secret account:/token"
expect "get-secret" 0 "s3cr3t\n" "$tool" get-secret account:/token
expect "the secret is not in the file" 1 "0\n" grep -c s3cr3t "$VIMO_STORE"
printf 'first line\n  second line  \n\n' >"$work/lines"
expect "multi-line set-secret" 0 "" sh -c "'$tool' set-secret account:/lines <'$work/lines'"
expect "multi-line get-secret, byte for byte" 0 "first line\n  second line  \n\n" \
  "$tool" get-secret account:/lines
expect "set-secret keeps a carriage return" 0 "" \
  sh -c "printf 'abc\r\n' | '$tool' set-secret account:/crlf"
expect "get-secret of it" 0 "abc\r\n" "$tool" get-secret account:/crlf
# Each of these keeps the secret there; the last argument is the input.
for case in "closed stdin|<&-|cannot read standard input: Bad file descriptor" \
  "a folder as stdin|<'$work'|cannot read standard input: Is a directory" \
  "empty stdin|</dev/null|no secret given" \
  "a newline alone|<'$work/newline'|no secret given"; do
  printf '\n' >"$work/newline"
  label=${case%%|*} rest=${case#*|}
  input=${rest%%|*} message=${rest#*|}
  expect "set-secret, $label" 8 "" sh -c "'$tool' set-secret account:/token $input"
  stderr_has "set-secret, $label, says why" "$message"
  expect "set-secret, $label, keeps the secret" 0 "s3cr3t\n" "$tool" get-secret account:/token
done
expect "set-secret --allow-empty" 0 "" sh -c "'$tool' set-secret --allow-empty account:/none </dev/null"
expect "the empty secret" 0 "\n" "$tool" get-secret account:/none
expect "get-secret of a missing secret" 1 "" "$tool" get-secret account:/missing

# --- unset.
expect "unset" 0 "" "$tool" unset display:/dash
expect "unset removed it" 1 "" "$tool" get display:/dash
expect "unset of nothing" 5 "" "$tool" unset display:/dash
expect "unset of a plain path leaves the secret" 5 "" "$tool" unset account:/none
expect "unset --secret" 0 "" "$tool" unset --secret account:/none
expect "unset --secret removed it" 1 "" "$tool" get-secret account:/none

# --- unset --prefix: everything under the prefix in one change, of one kind.
"$tool" set gone:/a 1 gone:/b 2 gonex:/c 3 && printf 's' | "$tool" set-secret gone:/s
expect "unset --prefix" 0 "" "$tool" unset --prefix gone:/
expect "unset --prefix removed the plain ones under it" 0 "gonex:/c\n" "$tool" list gon
expect "unset --prefix left the secret" 0 "gone:/s\n" "$tool" list --secrets gone:/
expect "unset --prefix of nothing" 5 "" "$tool" unset --prefix gone:/
expect "unset --prefix --secret" 0 "" "$tool" unset --secret --prefix gone:/
expect "unset --prefix --secret removed it" 0 "" "$tool" list --secrets gone:/
for usage in "unset" "unset a:/x --prefix a:/" "unset --prefix="; do
  # shellcheck disable=SC2086
  expect "$usage is a usage error" 2 "" "$tool" $usage
done

# --- set of several pairs: all or none; set with a condition.
expect "set of three pairs" 0 "" "$tool" set pair:/a 1 pair:/b 2 pair:/c 3
expect "set of three pairs stored them" 0 "pair:/a\npair:/b\npair:/c\n" "$tool" list pair:/
expect "set - among pairs" 0 "" sh -c "printf 'in\n' | '$tool' set pair:/a - pair:/b 5"
expect "set - among pairs read the input" 0 "in\n" "$tool" get pair:/a
for usage in "set pair:/a 1 pair:/b" "set pair:/a - pair:/b -" "set pair:/a 1 pair:/b 2 --if-missing" \
  "set pair:/a 1 --if-missing --if-value 1"; do
  # shellcheck disable=SC2086
  expect "$usage is a usage error" 2 "" "$tool" $usage
done
expect "a usage error stores nothing" 0 "in\n" "$tool" get pair:/a
expect "set --if-value that holds" 0 "" "$tool" set pair:/b six --if-value 5
expect "set --if-value stored it" 0 "six\n" "$tool" get pair:/b
expect "set --if-value that does not hold" 7 "" "$tool" set pair:/b seven --if-value 5
stderr_is "a condition that does not hold is no error" ""
expect "set --if-value left the value" 0 "six\n" "$tool" get pair:/b
expect "set --if-value of a missing attribute" 7 "" "$tool" set pair:/none v --if-value ""
expect "set --if-missing of a missing attribute" 0 "" "$tool" set pair:/new v --if-missing
expect "set --if-missing of a present one" 7 "" "$tool" set pair:/new w --if-missing
expect "set --if-missing left the value" 0 "v\n" "$tool" get pair:/new
# Three processes add one to a counter by set --if-value, each trying again on 7: the counter ends
# at the number of wins, and no two processes won with the same value.
"$tool" set race:/counter 0
for p in 1 2 3; do
  sh -c "wins=0; while [ \$wins -lt 15 ]; do
    seen=\$('$tool' get race:/counter) || exit 1
    if '$tool' set race:/counter \$((seen + 1)) --if-value \$seen; then
      echo \$((seen + 1)); wins=\$((wins + 1))
    elif [ \$? != 7 ]; then exit 1; fi
  done" >"$work/wins.$p" &
done
wait
expect "compare-and-sets of three processes add up" 0 "45\n" "$tool" get race:/counter
check "no two processes won with one value" sh -c \
  "[ \$(cat '$work'/wins.* | sort -n | uniq | wc -l) = 45 ]"
# A file-size limit that the second pair's value passes: the store takes neither.
head -c 2000000 /dev/zero | tr '\0' 'x' >"$work/large"
expect "set of pairs that the disk cannot hold" 4 "" sh -c \
  "ulimit -f 1000; '$tool' set pair:/small 1 pair:/large - <'$work/large'"
expect "set of pairs that failed stored none" 1 "" "$tool" get pair:/small
{ printf 'vimo-export 1\nplain "imp:/small" "1"\nplain "imp:/large" "'; cat "$work/large"; printf '"\n'; } >"$work/large.export"
expect "import that the disk cannot hold" 4 "" sh -c "ulimit -f 1000; '$tool' import '$work/large.export'"
expect "import that failed stored nothing" 1 "" "$tool" get imp:/small

# --- list, where: lines, -z, --json.
"$tool" set "list:/b" 2 && "$tool" set "list:/a" 1 && "$tool" set "list:/a/é" 3 &&
  "$tool" set "$(printf 'list:/bad\377\nline')" 4 && "$tool" set "lisu:/c" 5
expect "list PREFIX, in byte order" 0 'list:/a\nlist:/a/é\nlist:/b\nlist:/bad\377\nline\n' \
  "$tool" list list:/
expect "list -z" 0 'list:/a\000list:/a/é\000list:/b\000list:/bad\377\nline\000' \
  "$tool" list -z list:/
expect "list --null" 0 'list:/b\000list:/bad\377\nline\000' "$tool" list --null list:/b
expect "list --json" 0 '["list:/a","list:/a/é","list:/b",{"base64":"bGlzdDovYmFk/wpsaW5l"}]\n' \
  "$tool" list --json list:/
expect "list --json of nothing" 0 '[]\n' "$tool" list --json none:/
expect "list of nothing" 0 '' "$tool" list none:/
expect "list --secrets lists paths only" 0 'account:/crlf\naccount:/lines\naccount:/token\n' \
  "$tool" list --secrets
expect "list without PREFIX" 0 'a:/x\n' "$tool" --store "$work/other.db" list
expect "where" 0 "store: $VIMO_STORE\nkey file: $VIMO_KEY_FILE\n" "$tool" where
expect "where -z" 0 "store\000$VIMO_STORE\000key file\000$VIMO_KEY_FILE\000" "$tool" where -z
expect "where --json" 0 "{\"store\":\"$VIMO_STORE\",\"key file\":\"$VIMO_KEY_FILE\"}\n" \
  "$tool" where --json
if "$tool" --store etcd://127.0.0.1:1/p where >/dev/null 2>&1; then
  expect "where --json gives the members of a cluster as an array" 0 \
    "{\"etcd member\":[\"http://127.0.0.1:1\",\"http://127.0.0.1:2\"],\"key prefix\":\"p\",\"key file\":\"$VIMO_KEY_FILE\"}\n" \
    "$tool" --store etcd://127.0.0.1:1,127.0.0.1:2/p where --json
fi

# --- export and import: every byte round-trips; secrets are never exported.
printf 'vimo-export 1\nplain "bytes:/%%00zero%%0Anewline%%FFbad" "%%00%%0A%%0D%%22%%25%%7F%%FF%%C3%%A9 x"\nplain "bytes:/empty" ""\nplain "bytes:/utf8 %%E2%%82%%AC" "caf%%C3%%A9"\n' >"$work/import"
expect "import FILE" 0 "" "$tool" --store "$work/imported.db" import "$work/import"
expect "export gives the file back" 0 "$(sed 's/%/%%/g' "$work/import")\n" \
  "$tool" --store "$work/imported.db" export
stderr_is "export of a store without secrets says nothing" ""
expect "a path of UTF-8, as stored" 0 "caf\303\251\n" \
  "$tool" --store "$work/imported.db" get "bytes:/utf8 €"
"$tool" export >"$work/exported" 2>"$work/stderr"
stderr_is "export counts the secrets it left out" \
  "vimo: $("$tool" list --secrets | wc -l) secrets were left out of the export; to back up secrets, copy the store together with its key file (see vimo where)\n"
expect "import - into an empty store" 0 "" sh -c "'$tool' --store '$work/copy.db' import - <'$work/exported'"
"$tool" --store "$work/copy.db" export >"$work/copied"
check "the copy exports the same bytes" cmp "$work/exported" "$work/copied"
"$tool" --store "$work/copy.db" get big:/value >"$work/big.copy"
check "the copy holds the 1 MiB value" cmp "$work/big" "$work/big.copy"
expect "export PREFIX" 0 'vimo-export 1\nplain "list:/b" "2"\nplain "list:/bad%%FF%%0Aline" "4"\n' \
  "$tool" export list:/b
expect "no secret in an export" 1 "" grep -e s3cr3t -e account: "$work/exported"
expect "the copy has no secrets" 0 "" "$tool" --store "$work/copy.db" list --secrets
for case in "an empty file|" \
  "another format|vimo-export 2\n" \
  "a cut file|vimo-export 1\nplain \"a:/new\" \"1\"\nplain \"a:/cut\" \"2" \
  "a lower-case escape|vimo-export 1\nplain \"a:/new\" \"1\"\nplain \"a:/x\" \"%%ff\"\n" \
  "a raw control byte|vimo-export 1\nplain \"a:/x\" \"\t\"\n" \
  "a missing field|vimo-export 1\nplain \"a:/x\"\n" \
  "bytes after the value|vimo-export 1\nplain \"a:/x\" \"1\" \n"; do
  # shellcheck disable=SC2059
  printf "${case#*|}" >"$work/bad"
  expect "import of $(printf '%s' "${case%%|*}") fails" 8 "" "$tool" import "$work/bad"
  stderr_has "import of ${case%%|*} imports nothing" "; nothing was imported"
  expect "import of ${case%%|*} changes nothing" 1 "" "$tool" get a:/new
done
# An input past import's bound is refused as soon as it passes it, without reading on (the
# input never ends, and the import has 20 s), and nothing is imported: /dev/zero at its first
# line, records without end at 64 MiB, and so is a value without end, as the durable store takes
# any value within that bound.
expect "import of /dev/zero is refused" 8 "" timeout 20 "$tool" import /dev/zero
stderr_is "import of /dev/zero says why" "vimo: /dev/zero, line 1: not a vimo export, or one of a newer version: the first line must be \"vimo-export 1\"; nothing was imported\n"
long=$(head -c 60000 /dev/zero | tr '\0' x)
for case in "records without end|yes 'plain \"a:/new\" \"$long\"'" \
  "a value without end|printf 'plain \"a:/new\" \"'; tr '\\0' x </dev/zero"; do
  expect "import of ${case%%|*} is refused" 8 "" sh -c \
    "{ echo 'vimo-export 1'; ${case#*|}; } | timeout 20 '$tool' import -"
  stderr_is "import of ${case%%|*} says why" "vimo: standard input, larger than the 67108864 bytes that an import takes; nothing was imported\n"
  expect "import of ${case%%|*} imports nothing" 1 "" "$tool" get a:/new
done
expect "import of a missing file" 8 "" "$tool" import "$work/no-such-file"
stderr_has "import of a missing file says why" "cannot open $work/no-such-file: No such file"

# --- watch: every change another process makes, in order, exactly once; resumed with --from.
start_watch "$work/watch.out" w:/
"$tool" set other:/x ignored
: >"$work/watch.want"
for i in 1 2 3 4 5 6 7 8 9 10; do
  "$tool" set "w:/$i" "value $i"
  printf 'set w:/%s value %s\n' "$i" "$i" >>"$work/watch.want"
done
# A watch that falls behind may give a path's newest change alone, so each path changed twice
# waits until its first change was printed.
await_lines 10 "$work/watch.out"
"$tool" unset w:/3
printf 'unset w:/3\n' >>"$work/watch.want"
printf 'hidden\n' | "$tool" set-secret w:/secret
printf 'set-secret w:/secret\n' >>"$work/watch.want"
await_lines 12 "$work/watch.out"
"$tool" unset --secret w:/secret
printf 'unset-secret w:/secret\n' >>"$work/watch.want"
stop_watch 13 "$work/watch.out"
cut -d' ' -f2- "$work/watch.out" >"$work/watch.got"
check "watch prints each change under PREFIX once, in order" cmp "$work/watch.want" "$work/watch.got"
check "watch never prints a secret" sh -c "! grep -q hidden '$work/watch.out'"
first=$(head -n 1 "$work/watch.out" | cut -d' ' -f1)
check "watch's first position follows the one it named" \
  grep -q "after position $((first - 2))\$" "$work/watch.err"
resume=$(sed -n 5p "$work/watch.out" | cut -d' ' -f1)
start_watch "$work/resumed.out" --from "$resume" w:/
"$tool" set w:/after "late"
stop_watch 8 "$work/resumed.out"
# A watch that resumes gets the newest change of each path: the secret's removal, not its set.
{
  sed -n '6,$p' "$work/watch.out" | grep -v ' set-secret w:/secret$'
  echo "$(($(tail -n 1 "$work/watch.out" | cut -d' ' -f1) + 1)) set w:/after late"
} >"$work/resumed.want"
check "watch --from resumes without gaps or repeats" cmp "$work/resumed.want" "$work/resumed.out"
start_watch "$work/watch.json" --json --from "$((first - 1))" w:/1
stop_watch 3 "$work/watch.json" TERM
expect "watch --json" 0 "{\"watching\":{\"after\":$((first - 1))}}\n{\"position\":$first,\"change\":\"set\",\"path\":\"w:/1\",\"value\":\"value 1\"}\n{\"position\":$((first + 9)),\"change\":\"set\",\"path\":\"w:/10\",\"value\":\"value 10\"}\n" \
  cat "$work/watch.json"
start_watch "$work/watch.z" -z --from "$((first + 11))"
stop_watch 8 "$work/watch.z"
expect "watch -z" 0 "$((first + 12))\000unset-secret\000w:/secret\000\000$((first + 13))\000set\000w:/after\000late\000" \
  cat "$work/watch.z"
expect "watch --from past the end" 4 "" "$tool" watch --from 999999
stderr_has "watch --from past the end says so" "has no position 999999"
# A watch ends with 4 and the reason once its store is gone from its name: the file or its folder
# deleted, moved or replaced by another store. Each mishap is a command run in $work/gone, which
# holds the watched store in store/ and another in other/.
for mishap in "rm store/attributes.db" "rm -r store" "mv store moved" \
  "mv other/attributes.db store/attributes.db"; do
  rm -rf "$work/gone"
  mkdir -p "$work/gone/store" "$work/gone/other"
  gone_store=$work/gone/store/attributes.db
  "$tool" --store "$gone_store" set g:/a 1
  "$tool" --store "$work/gone/other/attributes.db" set g:/b 2
  timeout 5 "$tool" --store "$gone_store" watch --from 0 >"$work/gone.out" 2>"$work/stderr" &
  watcher=$!
  await_lines 1 "$work/gone.out"
  # shellcheck disable=SC2086
  (cd "$work/gone" && $mishap)
  wait "$watcher"
  code=$?
  watcher=""
  if [ "$code" = 4 ]; then pass; else fail "watch through '$mishap': exit $code (wanted 4)"; fi
  stderr_has "watch through '$mishap' says why" \
    "vimo: persist: the store $gone_store was deleted, moved or replaced while its changes were read"
done

# JSON that every parser reads and that gives every byte back: a path and a value of each byte
# value, valid UTF-8 beside them, read by Python's strict parser (whose strings, encoded again,
# refuse a lone surrogate) and by jq, which must read the same document.
json_store="$work/json.db"
"$tool" --store "$json_store" set "é:/€" "naïve" "zero:/x" "$(printf 'a\001b')"
for byte in $(seq 1 255); do
  # shellcheck disable=SC2059
  printf "$(printf '\\%03o' "$byte")" >"$work/byte"
  "$tool" --store "$json_store" set "byte:/$(cat "$work/byte")x" - <"$work/byte"
done
printf 'x\0y' | "$tool" --store "$json_store" set "byte:/zero" -
for form in "list" "export" "get é:/€" "watch"; do
  if [ "$form" = watch ]; then
    start_watch "$work/form.json" --store "$json_store" --json --from 0
    stop_watch 259 "$work/form.json"
  else
    # shellcheck disable=SC2086
    "$tool" --store "$json_store" $form --json >"$work/form.json"
  fi
  check "$form --json reads in Python and gives the bytes back" python3 -c '
import base64, json, subprocess, sys
def restore(field):
    if isinstance(field, str):
        return field.encode("utf-8")  # refuses a lone surrogate
    assert list(field) == ["base64"], field
    return base64.b64decode(field["base64"], validate=True)
name, tool, store, form = sys.argv[1:]
text = open(name, encoding="utf-8").read()
def run(*words):
    return subprocess.run([tool, "--store", store, *words], capture_output=True, check=True).stdout
if form == "list":
    assert [restore(p) for p in json.loads(text)] == run("list", "-z").split(b"\0")[:-1]
    sys.exit(0)
records = [json.loads(line) for line in text.splitlines()] if form == "watch" else json.loads(text)
if form.startswith("get"):
    records = [records]
if form == "watch":
    assert list(records[0]) == ["watching"], records[0]  # where it starts, then the changes
    records = records[1:]
if form == "export":
    assert isinstance(records["position"], int), records
    records = records["attributes"]
assert form != "watch" or len(records) == 258, len(records)
for record in records:
    path = restore(record["path"])
    assert restore(record["value"]) + b"\n" == run("get", "--", path.decode("utf-8", "surrogateescape")), path
' "$work/form.json" "$tool" "$json_store" "$form"
  check "$form --json reads in jq as in Python" sh -c "jq -c . '$work/form.json' >'$work/jq.json' &&
    python3 -c 'import json, sys
a, b = ([json.loads(l) for l in open(f, encoding=\"utf-8\")] for f in sys.argv[1:])
sys.exit(a != b)' '$work/form.json' '$work/jq.json'"
done
# compact gives back at once what a removal left free below the store's own threshold.
head -c 600000 /dev/zero | tr '\0' v | "$tool" --store "$work/compact.db" set compact:/big -
"$tool" --store "$work/compact.db" unset compact:/big
before=$(wc -c <"$work/compact.db")
"$tool" --store "$work/compact.db" compact >"$work/compact.out" 2>"$work/stderr"
check "compact says what it gave back" grep -qE '^[0-9]+ bytes given back$' "$work/compact.out"
given=$(cut -d' ' -f1 "$work/compact.out")
check "compact gave back what the value took" test "$given" -ge 500000
check "the file shrank by that" test "$(wc -c <"$work/compact.db")" -le "$((before - given))"
expect "compact of a store that is not there" 4 "" "$tool" --store "$work/none-to-compact.db" compact
check "compact made no store" test ! -e "$work/none-to-compact.db"

# export --json loads back with import --json, byte for byte, and its position is where a watch
# takes up the changes that came after the snapshot.
"$tool" --store "$json_store" export --json >"$work/snapshot.json"
expect "import --json of an export --json" 0 "" "$tool" --store "$work/json-copy.db" import --json "$work/snapshot.json"
"$tool" --store "$json_store" export >"$work/original.export"
"$tool" --store "$work/json-copy.db" export >"$work/copy.export"
check "the import holds every byte of every attribute" cmp "$work/original.export" "$work/copy.export"
"$tool" --store "$json_store" set byte:/zero after-the-snapshot
snapshot_position=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["position"])' "$work/snapshot.json")
start_watch "$work/after.watch" --store "$json_store" --from "$snapshot_position"
stop_watch 1 "$work/after.watch"
expect "a watch from the snapshot's position gives the change after it alone" 0 \
  "$((snapshot_position + 1)) set byte:/zero after-the-snapshot\n" cat "$work/after.watch"
printf '{"position":1,"attributes":[{"path":"a:/x","value":{"base64":"QU!B"}}]}' >"$work/bad.json"
expect "import --json of bad base64" 8 "" "$tool" --store "$work/json-copy.db" import --json "$work/bad.json"
stderr_has "import --json says which attribute" "attribute 1's value holds base64 that does not read"
printf '[{"path":"a:/x","value":"1"},{"path":"a:/y"}]' >"$work/bad.json"
expect "import --json of an attribute without a value" 8 "" "$tool" --store "$work/json-copy.db" import --json "$work/bad.json"
expect "a refused import --json imports nothing" 1 "" "$tool" --store "$work/json-copy.db" get a:/x
# list --values: each path with its value.
expect "list --values" 0 "byte:/zero\tafter-the-snapshot\n" "$tool" --store "$json_store" list --values byte:/zero
expect "list --values -z" 0 "byte:/zero\000after-the-snapshot\000" "$tool" --store "$json_store" list --values -z byte:/zero
expect "list --values --json" 0 "[{\"path\":\"byte:/zero\",\"value\":\"after-the-snapshot\"}]\n" \
  "$tool" --store "$json_store" list --values --json byte:/zero
expect "list --values --secrets is refused" 2 "" "$tool" --store "$json_store" list --values --secrets
expect "jq gives a string back, or the bytes of its base64" 0 'naïve\n' sh -c \
  "'$tool' --store '$json_store' get --json 'é:/€' | jq -r '.value | if type == \"string\" then . else .base64 | @base64d end'"

# --- Output that cannot be written: a message and 8, never a silent loss.
if [ -w /dev/full ]; then
  for command in "get display:/brightness" "list" "export" "where" "--help" "key-type a:/b"; do
    # shellcheck disable=SC2086
    expect "$command to a full device" 8 "" sh -c "'$tool' $command >/dev/full"
    stderr_is "$command to a full device says why" \
      "vimo: cannot write standard output: No space left on device\n"
  done
fi

# --- The command line: usage errors are one line and a pointer to --help, exit 2.
for case in "unknown command|frobnicate|unknown command 'frobnicate'" \
  "no command||no command given" \
  "unknown option|--verbose get a:/x|unknown option '--verbose'" \
  "unknown short option|get a:/x -5|unknown option '-5' (to pass an argument that starts with -, put -- before it)" \
  "missing value|get a:/x --store|--store needs a SETTING" \
  "empty --store|--store= get a:/x|--store was given an empty SETTING" \
  "value for a flag|list --json=yes|--json takes no value" \
  "too few arguments|set only-a-path|wrong number of arguments: vimo set PATH VALUE|- [PATH VALUE...]" \
  "too many arguments|get a:/x a:/y|wrong number of arguments: vimo get PATH" \
  "an argument for where|where x|wrong number of arguments: vimo where" \
  "an option of another command|get a:/x --secrets|--secrets does not go with get" \
  "-z and --json|list -z --json|--null and --json do not go together" \
  "--from that is no number|watch --from 1x|--from needs a POSITION, a whole number as watch prints it"; do
  label=${case%%|*} rest=${case#*|}
  arguments=${rest%%|*} message=${rest#*|}
  # shellcheck disable=SC2086
  expect "$label" 2 "" "$tool" $arguments
  stderr_is "$label: one line and a pointer" "vimo: $message\nsee vimo --help\n"
done
for variable in VIMO_STORE VIMO_KEY_FILE; do
  expect "$variable set but empty" 2 "" env "$variable=" "$tool" get a:/x
  stderr_is "$variable set but empty: one line" "vimo: $variable is set but empty\nsee vimo --help\n"
done
expect "--store beats an empty VIMO_STORE" 0 "elsewhere\n" \
  env VIMO_STORE= "$tool" --store "$work/other.db" get a:/x
"$tool" --help >"$work/help"
expect "-h is --help" 0 "$(sed 's/%/%%/g; s/\\/\\\\/g' "$work/help")\n" "$tool" -h
"$tool" help get >"$work/help.get"
expect "get -h is get's part of the help" 0 "$(sed 's/%/%%/g; s/\\/\\\\/g' "$work/help.get")\n" \
  "$tool" get -h
check "help get gives get's usage and options" sh -c \
  "grep -qx 'usage: vimo \\[OPTION...\\] get PATH' '$work/help.get' && grep -q -- '--default VALUE' '$work/help.get' &&
   ! grep -q 'set-secret' '$work/help.get'"
expect "help of an unknown command" 2 "" "$tool" help nothing
words="get set get-secret set-secret unset list watch export import where help key-type --default
  --allow-empty --secret --secrets --from -z --null --json --store --trace -h --help --version
  --if-value --if-missing --prefix"
for word in $words; do
  check "--help names $word" grep -qE -- "^ +([^ ]+, )?$word( |,|\$)" "$work/help"
done
expect "--version" 0 "vimo 0.1.0\n" "$tool" --version
unknown="the write may or may not have been stored"
check "--help names exit code 6" grep -qE -- "^  6 +$unknown" "$work/help"

# --- key-type and --trace, as before.
expect "key-type" 0 "display\n" "$tool" key-type display:/brightness
expect "key-type, empty type" 0 "\n" "$tool" key-type :/x
expect "key-type, broken key" 3 "" "$tool" key-type no-separator
stderr_has "the failed check is named" "Did not find the type in the key: [index != std::string::npos]"
expect "key-type, colon after the separator" 3 "" "$tool" key-type a:/b:c
stderr_has "the second check is named" 'Invalid key: [key.find(":", index + 1) == std::string::npos]'
expect "set, for the trace" 0 "" "$tool" set trace:/path TRACED-VALUE
expect "--trace" 0 "TRACED-VALUE\n" "$tool" --trace get trace:/path
stderr_has "--trace shows the session" "VIMO 1 chkSession"
stderr_has "--trace shows the disconnect" "UnregisterPersistClient vimo"
expect "--trace never shows a path or value" 1 "0\n" grep -c TRACED "$work/stderr"
expect "--trace to a file" 0 "TRACED-VALUE\n" \
  sh -c "umask 000; VIMO_TRACE_FILE='$work/trace.log' '$tool' --trace get trace:/path"
expect "the trace file is the owner's alone" 0 "600\n" stat -c %a "$work/trace.log"
echo untouched >"$work/victim"
ln -s "$work/victim" "$work/planted.log"
expect "--trace to a planted link" 0 "TRACED-VALUE\n" \
  env VIMO_TRACE_FILE="$work/planted.log" "$tool" --trace get trace:/path
expect "a link at the trace file's name is not followed" 0 "untouched\n" cat "$work/victim"
mkfifo "$work/trace.fifo"
expect "--trace to a fifo goes to stderr instead of hanging" 0 "TRACED-VALUE\n" \
  timeout 10 env VIMO_TRACE_FILE="$work/trace.fifo" "$tool" --trace get trace:/path
stderr_has "--trace to a fifo shows the session" "VIMO 1 chkSession"
expect "unusable store" 4 "" "$tool" --store /dev/null/x/attributes.db set a:/x y
stderr_has "unusable store is explained" "/dev/null/x"

# --- Every verb and its outcomes: the exit code, and whether stderr says anything. Each row runs
# on a store of its own ("none" for no store at all): its verb and arguments, the code, and
# "quiet" or "says" for stderr.
outcome_store="$work/outcomes.db"
"$tool" --store "$outcome_store" set o:/here v
printf 's' | "$tool" --store "$outcome_store" set-secret o:/secret
printf 'vimo-export 1\nplain "o:/imported" "1"\n' >"$work/outcome.export"
printf 'not an export\n' >"$work/outcome.bad"
printf 'not a database\n' >"$work/outcome.file"
for row in \
  "store|get o:/here|0|quiet" \
  "store|get o:/missing|1|quiet" \
  "none|get o:/here|1|says" \
  "none|get o:/here --default d|0|quiet" \
  "store|get-secret o:/secret|0|quiet" \
  "store|get-secret o:/missing|1|quiet" \
  "store|get|2|says" \
  "store|set o:/new v|0|quiet" \
  "store|set o:/here w --if-value v|0|quiet" \
  "store|set o:/here x --if-value v|7|quiet" \
  "store|set o:/here x --if-missing|7|quiet" \
  "store|set o:/a|2|says" \
  "file|set o:/x v|4|says" \
  "store|unset o:/new|0|quiet" \
  "store|unset o:/new|5|quiet" \
  "store|unset --prefix o:/nothing|5|quiet" \
  "none|unset o:/here|4|says" \
  "store|list o:/|0|quiet" \
  "none|list|4|says" \
  "file|list|4|says" \
  "store|watch --from 999999|4|says" \
  "store|export o:/here|0|quiet" \
  "store|export|0|says" \
  "none|export|4|says" \
  "store|import $work/outcome.export|0|quiet" \
  "store|import $work/outcome.bad|8|says" \
  "store|import $work/no-such-file|8|says" \
  "none|where|0|quiet" \
  "store|help get|0|quiet" \
  "store|help nothing|2|says" \
  "store|key-type a:/b|0|quiet" \
  "store|key-type broken|3|says" \
  "store|nothing|2|says"; do
  kind=${row%%|*} rest=${row#*|}
  command_words=${rest%%|*} rest=${rest#*|}
  code=${rest%%|*} speaks=${rest#*|}
  case $kind in
    store) at=$outcome_store ;;
    none) at=$work/no-outcomes.db ;;
    file) at=$work/outcome.file ;;  # not a database: the store refuses it
  esac
  # shellcheck disable=SC2086
  "$tool" --store "$at" $command_words </dev/null >/dev/null 2>"$work/outcome.err"
  got=$?
  [ -s "$work/outcome.err" ] && said=says || said=quiet
  if [ "$got" = "$code" ] && [ "$said" = "$speaks" ]; then
    pass
  else
    fail "$command_words on a $kind store: exit $got and stderr $said (wanted $code and $speaks): $(head -c 200 "$work/outcome.err")"
  fi
done
check "no outcome made a store" test ! -e "$work/no-outcomes.db"

# --- The man page and the completion, made from the same table as --help.
if [ -n "$man_page" ]; then
  for word in $words; do
    check "the man page has $word" grep -qF "\\fB$(echo "$word" | sed 's/-/\\-/g')\\fR" "$man_page"
  done
  check "the man page has exit code 6" sh -c "grep -A1 -xF '.B 6' '$man_page' | grep -qF '$unknown'"
  for section in "THE STORE" ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    check "the man page has $section" grep -qxF ".SH $section" "$man_page"
  done
  for text in 'etcd://HOST:PORT' VIMO_ETCD_CA VIMO_ETCD_PASSWORD_FILE VIMO_ETCD_TIMEOUT_MS \
    attributes.db secret.key 'etcdctl(1)'; do
    check "the man page names $text" grep -qF "$(echo "$text" | sed 's/-/\\-/g')" "$man_page"
  done
  if command -v groff >/dev/null; then
    check "the man page renders without a warning" sh -c \
      "groff -man -Tutf8 -ww '$man_page' 2>'$work/groff' >/dev/null && ! [ -s '$work/groff' ]"
  fi
fi
helpers=/usr/share/bash-completion/bash_completion
if [ -n "$completion" ] && command -v bash >/dev/null && [ -r "$helpers" ]; then
  # completions WORDS...: what the completion offers for the last word, in an interactive bash
  # with bash-completion's helpers. The words are given as bash splits a line: '=' and ':' are
  # words of their own (--store=FILE is --store = FILE, a:/x is a : /x); @ is an empty last word.
  completions() {
    : >"$work/compopt"
    COMPOPT_LOG="$work/compopt" bash --norc -i -c '. "$1"; . "$2"; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
      compopt() { printf "%s\n" "$*" >>"$COMPOPT_LOG"; }  # records what readline would be told
      [ "${COMP_WORDS[COMP_CWORD]}" = @ ] && COMP_WORDS[COMP_CWORD]=""
      COMP_LINE="" before=""
      for word in "${COMP_WORDS[@]}"; do
        if [[ -n $COMP_LINE && $word != [=:] && $before != [=:] ]]; then COMP_LINE+=" "; fi
        COMP_LINE+=$word before=$word
      done
      COMP_POINT=${#COMP_LINE}
      _vimo "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
      if ((${#COMPREPLY[@]})); then printf "%s\n" "${COMPREPLY[@]}"; fi' complete "$helpers" "$completion" "$@" 2>"$work/complete.err"
    # An interactive bash without a terminal says so; nothing else may show.
    grep -v -e "cannot set terminal process group" -e "no job control in this shell" \
      "$work/complete.err" >"$work/complete.rest" || :
  }
  comp_store="$work/complete.db"
  # A schema whose enum and bool values the completion offers for a value of set.
  mkdir "$work/schemas-of-completion"
  printf '{"vimo-schema": 1, "attributes": {"comp:/theme": {"type": "enum", "values": ["light", "dark", "dim"]},
    "comp:/flag": {"type": "bool"}}}\n' >"$work/schemas-of-completion/comp.json"
  chmod 600 "$work/schemas-of-completion/comp.json"
  export VIMO_SCHEMA_PATH="$work/schemas-of-completion"
  "$tool" --store "$comp_store" set comp:/alpha 1 comp:/beta 2 "comp:/with space" 3 "comp:/it's" 4
  printf 's' | "$tool" --store "$comp_store" set-secret comp:/hidden
  : >"$work/complete-me"
  for case in \
    "the command|get\nget-secret\n|--trace ge" \
    "an option of list|--secrets\n|list --sec" \
    "an option of every command, ready for its value|--store=\n|get a:/x --st" \
    "import's file|$work/complete-me\n|import $work/complete-" \
    "--store FILE|$work/complete-me\n|--store $work/complete-" \
    "--store=FILE|$work/complete-me\n|--store = $work/complete-" \
    "a path of get|/alpha\n|--store=$comp_store get comp : /a" \
    "paths with a space or a quote, quoted|/alpha\n/beta\n/it\\\\'s\n/with\\\\ space\n|--store=$comp_store list comp : /" \
    "a path after a quoted quote|/it\\\\'s\n|--store=$comp_store list comp : /it\\'" \
    "a secret's path|/hidden\n|--store $comp_store get-secret comp : /" \
    "a secret's path for unset --secret|/hidden\n|--store $comp_store unset --secret comp : /" \
    "the path of a pair|/beta\n|--store $comp_store set comp:/alpha v comp : /b" \
    "no value of a pair||--store $comp_store set comp:/alpha @" \
    "an enum's values|dark\ndim\n|--store $comp_store set comp : /theme d" \
    "a bool's two|true\nfalse\n|--store $comp_store set comp : /alpha 1 comp : /flag @" \
    "the value of --prefix|/beta\n|--store $comp_store unset --prefix comp : /b" \
    "the value of --prefix=|/beta\n|--store $comp_store unset --prefix = comp : /b" \
    "no value of --default||--store $comp_store get comp:/x --default @" \
    "paths of a store that does not exist||--store $work/none.db get comp : /" \
    "a command for help|set\nset-secret\n|help se"; do
    label=${case%%|*} rest=${case#*|}
    # shellcheck disable=SC2086
    expect "completion of $label" 0 "${rest%%|*}" completions "$tool" ${rest#*|}
    check "completion of $label is quiet" test ! -s "$work/complete.rest"
  done
  check "completion made no store" test ! -e "$work/none.db"
  completions "$tool" get a:/x --st >/dev/null
  check "no space after an option that takes its value after =" grep -qx -- "-o nospace" "$work/compopt"
  completions "$tool" list --sec >/dev/null
  check "a space after a flag" test ! -s "$work/compopt"
  # A store that takes the connection and never answers: the completion gives up within about a
  # second, where the store would wait for its deadline of 20 s.
  python3 -c 'import socket, sys, time
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen()
print(listener.getsockname()[1], flush=True)
time.sleep(60)' >"$work/silent.port" &
silent=$!
await_lines 1 "$work/silent.port"
started=$(date +%s)
VIMO_ETCD_TIMEOUT_MS=20000 completions "$tool" --store "etcd://127.0.0.1:$(cat "$work/silent.port")/p" get comp : / >/dev/null
check "completion gives up on a store that does not answer" test "$(($(date +%s) - started))" -lt 10
kill "$silent"
fi

finish tool
