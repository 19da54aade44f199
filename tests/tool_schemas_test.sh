#!/bin/sh
# The vimo tool with schema files: each value checked and stored in its type's canonical form, a
# refused one stored nowhere (exit 11); defaults under the stack's layers with their origin;
# describe, reset, schemas and check; get and set through --type.
# Usage: tool_schemas_test.sh TOOL
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset VIMO_TRACE_LEVEL VIMO_TRACE_FILE
# shellcheck source=tests/tool_checks.sh
. "$(dirname "$0")/tool_checks.sh"

schemas=$work/schemas
mkdir "$schemas"
export VIMO_SCHEMA_PATH="$schemas"
export VIMO_STORE="$work/user.db" VIMO_KEY_FILE="$work/secret.key"
export VIMO_PROFILE="$work/profile"
printf 'user user\nsite %s\n' "$work/site.db" >"$VIMO_PROFILE"
chmod 600 "$VIMO_PROFILE"
schema=$schemas/display.json
cat >"$schema" <<'END'
{"vimo-schema": 1,
 "attributes": {
  "display:/brightness": {"type": "int", "default": "70", "min": 0, "max": 100,
                          "summary": "Screen brightness in percent",
                          "description": "How bright the screen is."},
  "display:/theme": {"type": "enum", "values": ["light", "dark"], "default": "light"},
  "display:/night": {"type": "bool", "default": "false"},
  "display:/scale": {"type": "double", "min": 0.5, "max": 4, "default": "1"},
  "account:/token": {"type": "string", "secret": true, "summary": "The service's token"}},
 "prefixes": {"recent:/": {"type": "string", "max-length": 8}}}
END
chmod 600 "$schema"

# --- Reading a default, and a reset of nothing, make no store.
expect "a default before any store" 0 "70\n" "$tool" get display:/brightness
expect "a reset before any store" 0 "" "$tool" reset display:/brightness
check "neither made a store" test ! -e "$work/user.db"

# --- One table: a value set at a path of each type, the exit code, and what a read gives after.
# A refused value leaves the value before it (here the default, or none for recent:/).
while IFS='|' read -r path value code shown; do
  expect "set $path '$value'" "$code" "" "$tool" set -- "$path" "$value"
  [ "$code" = 11 ] && stderr_has "set $path '$value' names the schema" "$schema"
  expect "after set $path '$value'" 0 "$shown\n" "$tool" get --default none "$path"
  "$tool" reset "$path"
done <<'END'
display:/brightness|0|0|0
display:/brightness|100|0|100
display:/brightness|+007|0|7
display:/brightness|101|11|70
display:/brightness|-1|11|70
display:/brightness|7.0|11|70
display:/brightness|99999999999999999999|11|70
display:/night|YES|0|true
display:/night|On|0|true
display:/night|1|0|true
display:/night|no|0|false
display:/night|OFF|0|false
display:/night|0|0|false
display:/night|maybe|11|false
display:/scale|0.5|0|0.5
display:/scale|4.000|0|4
display:/scale|2.5e0|0|2.5
display:/scale|0.49|11|1
display:/scale|nan|11|1
display:/scale|inf|11|1
display:/theme|dark|0|dark
display:/theme|DARK|11|light
display:/theme||11|light
recent:/a|12345678|0|12345678
recent:/a|123456789|11|none
free:/any| 07 |0| 07 
END
expect "a refused batch stores none of it" 11 "" "$tool" set display:/night on display:/theme blue
expect "the batch's first value was not stored" 0 "false\n" "$tool" get display:/night
expect "a plain value of a secret path is refused" 11 "" "$tool" set account:/token s3cr3t
stderr_has "the refusal says it is a secret" "secret"
expect "the refused secret is nowhere" 0 "" "$tool" list account:

# --- Defaults through the stack: the schema's, the site's over it, the user's over both.
expect "the default shows" 0 "$schema\t70\n" "$tool" get --show-origin display:/brightness
expect "a site value" 0 "" "$tool" --layer site set display:/brightness 40
expect "the site's value hides the default" 0 "site\t40\n" "$tool" get --show-origin display:/brightness
expect "the user's value" 0 "" "$tool" set display:/brightness 55
expect "the user's value hides both" 0 "user\t55\n" "$tool" get --show-origin display:/brightness
expect "reset" 0 "" "$tool" reset display:/brightness
expect "reset brings the site's value back" 0 "site\t40\n" "$tool" get --show-origin display:/brightness
expect "reset of nothing" 0 "" "$tool" reset display:/brightness
expect "reset in the site layer" 0 "" "$tool" --layer site reset display:/brightness
expect "then the default shows again" 0 "$schema\t70\n" "$tool" get --show-origin display:/brightness
expect "a layer's write is checked too" 11 "" "$tool" --layer site set display:/brightness 400
printf 'vimo-export 1\nplain "display:/brightness" "400"\n' >"$work/bad-import"
expect "an import into a layer is checked too" 11 "" "$tool" --layer site import "$work/bad-import"
expect "the refused layer writes stored nothing" 0 "" "$tool" --layer site list display:
expect "list gives the defaults" 0 "display:/brightness\ndisplay:/night\ndisplay:/scale\ndisplay:/theme\n" \
  "$tool" list display:

# --- describe
expect "describe" 0 "path: display:/brightness
type: int
default: 70
min: 0
max: 100
summary: Screen brightness in percent
description: How bright the screen is.
schema: $schema
value: 70
origin: $schema
locked: no
" "$tool" describe display:/brightness
expect "describe --json" 0 "{\"path\":\"display:/theme\",\"type\":\"enum\",\"default\":\"light\",\"min\":null,\"max\":null,\"max-length\":null,\"values\":[\"light\",\"dark\"],\"secret\":false,\"summary\":\"\",\"description\":\"\",\"schema\":\"$schema\",\"covers\":\"display:/theme\",\"prefix\":false,\"value\":\"light\",\"origin\":\"$schema\",\"locked\":false}\n" \
  "$tool" describe --json display:/theme
expect "describe of a path under a prefix" 0 "path: recent:/x
type: string
max-length: 8
schema: $schema
covers: recent:/ (a prefix)
value: none
locked: no
" "$tool" describe recent:/x
input 's3cr3t\n'
expect "a secret at a secret path" 0 "" "$tool" set-secret account:/token
input ''
expect "describe of a secret never shows it" 0 "path: account:/token
type: string
secret: yes
summary: The service's token
schema: $schema
value: a secret is stored (not shown)
" "$tool" describe account:/token
expect "describe of a path no schema covers" 0 "path: free:/x
schema: none
value: none
locked: no
" "$tool" describe free:/x

# --- get and set through --type, with or without a schema.
expect "set --type bool" 0 "" "$tool" set --type bool free:/flag yes
expect "stored as true" 0 "true\n" "$tool" get free:/flag
expect "set --type int" 0 "" "$tool" set --type=int free:/count +0012
expect "stored in decimal" 0 "12\n" "$tool" get free:/count
expect "set --type double" 0 "" "$tool" set --type double free:/ratio 1.50
expect "stored in its shortest form" 0 "1.5\n" "$tool" get free:/ratio
expect "set --type int of no int" 11 "" "$tool" set --type int free:/count twelve
expect "get --type bool" 0 "true\n" "$tool" get --type bool free:/flag
"$tool" set free:/word on
expect "get --type bool reads on as true" 0 "true\n" "$tool" get --type bool free:/word
expect "get --type int of no int" 11 "" "$tool" get --type int free:/word
expect "--type enum is refused" 2 "" "$tool" get --type enum free:/word

# --- schemas: the files, what they cover, the files left out and why, the conflicts.
printf '{"vimo-schema": 1,\n "attributes": {\n  "other:/a": {"type": "int", "default": "5x"}}}\n' \
  >"$schemas/bad-default.json"
printf '{"vimo-schema": 1, "attributes": {"other:/b": ' >"$schemas/cut.json"
printf '{"vimo-schema": 1, "attributes": {"display:/night": {"type": "int"}}}\n' \
  >"$schemas/zz-conflict.json"
chmod 600 "$schemas"/*.json
"$tool" schemas >"$work/schemas.out" 2>"$work/stderr"
check "schemas names the good file and its paths" grep -qxF "  display:/brightness" "$work/schemas.out"
check "schemas names a prefix" grep -qxF "  recent:/ (prefix)" "$work/schemas.out"
check "schemas names a bad default with its line" grep -q "^refused: the schema file $schemas/bad-default.json, line 3, column 3: .*other:/a" "$work/schemas.out"
check "schemas names a cut file with its line" grep -q "^refused: the schema file $schemas/cut.json, line 1, column 47: " "$work/schemas.out"
check "schemas names a conflict and both files" grep -qxF "conflict display:/night: $schema and $schemas/zz-conflict.json describe it differently; neither is used" "$work/schemas.out"
expect "a conflicted path has no default" 0 "none\n" "$tool" get --default none display:/night
expect "nor a rule" 0 "" "$tool" set display:/night maybe
expect "the rest still serve" 11 "" "$tool" set display:/brightness 101
chmod 666 "$schemas/zz-conflict.json"
"$tool" schemas >"$work/schemas.out" 2>"$work/stderr"
check "a file others can write is refused" grep -q "^refused: .*$schemas/zz-conflict.json" "$work/schemas.out"
expect "and the other file's rule serves again" 11 "" "$tool" set display:/night maybe
rm -f "$schemas/bad-default.json" "$schemas/cut.json" "$schemas/zz-conflict.json"
"$tool" reset display:/night

# --- check: a value stored before a schema refused it.
"$tool" set level:/volume 9
expect "check without a fault" 0 "" "$tool" check
printf '{"vimo-schema": 1, "attributes": {"level:/volume": {"type": "int", "max": 5}}}\n' \
  >"$schemas/level.json"
chmod 600 "$schemas/level.json"
"$tool" check >"$work/check.out" 2>"$work/stderr"
code=$?
check "check answers 11" test "$code" = 11
check "check names the layer, the path and the file" grep -q "^user: .*level:/volume.*$schemas/level.json" "$work/check.out"
expect "check under another prefix" 0 "" "$tool" check display:

finish tool_schemas
