#!/bin/sh
# The vimo tool over a stack of layers: reads that fall through, the user's value on top, locks
# that win and refuse writes, the origin of a value, the stack's feed, and broken profiles.
# Usage: tool_layers_test.sh TOOL
set -u
tool=$1
work=$(mktemp -d)
watcher=""
trap '[ -n "$watcher" ] && kill "$watcher" 2>/dev/null; rm -rf "$work"' EXIT
unset VIMO_TRACE_LEVEL VIMO_TRACE_FILE
# shellcheck source=tests/tool_checks.sh
. "$(dirname "$0")/tool_checks.sh"

# The stack, top down: a policy layer whose every value is locked, the user's store, a site layer.
profile=$work/profile
user_store=$work/user.db
site_store=$work/site.db
policy_store=$work/policy.db
printf '# the stack of this test\npolicy %s locked\nuser   user   # the user'"'"'s own\nsite %s\n' \
  "$policy_store" "$site_store" >"$profile"
chmod 600 "$profile"
export VIMO_KEY_FILE="$work/secret.key"
unset VIMO_PROFILE

# --- Without a profile the user's store is all there is, as before the layers.
if [ -e /etc/vimo/profile ]; then
  echo "SKIP the case without a profile: /etc/vimo/profile exists on this machine"
else
  plain_store=$work/plain.db
  expect "where without a profile" 0 "store: $plain_store\nkey file: $VIMO_KEY_FILE\n" \
    "$tool" --store "$plain_store" where
  "$tool" --store "$plain_store" set plain:/seed 1 2>"$work/stderr" ||
    fail "a set without a profile"
  start_watch "$work/plain.watch" --store "$plain_store"
  "$tool" --store "$plain_store" set plain:/a 1
  stop_watch 1 "$work/plain.watch"
  expect "watch without a profile prints plain numbers" 0 "2 set plain:/a 1\n" \
    cat "$work/plain.watch"
fi

export VIMO_PROFILE="$profile" VIMO_STORE="$user_store"

# --- The layers' values, written by their administrators through --layer.
expect "set in the site layer" 0 "" "$tool" --layer site set display:/a site-a display:/b site-b \
  font:/size 12 net:/x site-x
# The user's font:/face was there before the policy set its own.
expect "set in the user's layer" 0 "" "$tool" set display:/b user-b font:/face user-face
expect "set in the policy layer" 0 "" "$tool" --layer policy set font:/face policy-face

# --- Reads: the lock of a locked layer, else the first layer top down that holds the path.
# Each case: NAME|EXIT|OUTPUT|ARGUMENTS (the arguments split at spaces).
for case in \
  "falls through to the site|0|site-a\n|get display:/a" \
  "the user's value wins over the site's|0|user-b\n|get display:/b" \
  "a locked layer's value wins over the user's|0|policy-face\n|get font:/face" \
  "a path that no layer holds|1||get display:/none" \
  "origin of a value that falls through|0|site\tsite-a\n|get --show-origin display:/a" \
  "origin of the user's value|0|user\tuser-b\n|get --show-origin display:/b" \
  "origin of a path that no layer holds|1||get --show-origin display:/none" \
  "origin in JSON|0|{\"path\":\"display:/b\",\"value\":\"user-b\",\"layer\":\"user\",\"locked\":false}\n|get --show-origin --json display:/b" \
  "origin in JSON of a locked value|0|{\"path\":\"font:/face\",\"value\":\"policy-face\",\"layer\":\"policy\",\"locked\":true}\n|get --show-origin --json font:/face" \
  "list gives the effective paths|0|display:/a\ndisplay:/b\nfont:/face\nfont:/size\nnet:/x\n|list" \
  "list --show-origin|0|site\tdisplay:/a\nuser\tdisplay:/b\npolicy\tfont:/face\nsite\tfont:/size\nsite\tnet:/x\n|list --show-origin" \
  "list --show-origin under a prefix|0|site\tnet:/x\n|list --show-origin net:/" \
  "list --show-origin -z|0|site\000display:/a\000user\000display:/b\000|list --show-origin -z display:/" \
  "list --show-origin --json|0|[{\"path\":\"display:/a\",\"layer\":\"site\"},{\"path\":\"display:/b\",\"layer\":\"user\"}]\n|list --show-origin --json display:/" \
  "--layer user reads the user's store alone|1||--layer user get display:/a" \
  "--layer site reads the site's store alone|0|site-b\n|--layer site get display:/b"; do
  name=${case%%|*} rest=${case#*|}
  code=${rest%%|*} rest=${rest#*|}
  output=${rest%%|*}
  # shellcheck disable=SC2086
  expect "$name" "$code" "$output" "$tool" ${rest#*|}
done
expect "where lists the profile, then each layer's places in order" 0 \
  "profile: $profile\npolicy: store: $policy_store\nuser: store: $user_store\nuser: key file: $VIMO_KEY_FILE\nsite: store: $site_store\n" \
  "$tool" where
input 'user-secret'
expect "a layer takes no secret" 4 "" "$tool" --layer site set-secret account:/token
stderr_has "a layer takes no secret: says why" "secrets stay in the user's own store"
input ''
expect "a secret never falls through" 1 "" "$tool" get-secret account:/token
expect "a plain value is no secret" 1 "" "$tool" get-secret display:/a

# --- Locks: a path or a prefix, in the site layer, win over the user's value and refuse writes.
expect "lock a path" 0 "" "$tool" --layer site lock display:/b
expect "lock a prefix" 0 "" "$tool" --layer site lock --prefix net:/
expect "a locked path gives the locking layer's value" 0 "site-b\n" "$tool" get display:/b
expect "origin of a locked path" 0 \
  "{\"path\":\"display:/b\",\"value\":\"site-b\",\"layer\":\"site\",\"locked\":true}\n" \
  "$tool" get --show-origin --json display:/b
expect "list --show-origin gives the locking layer" 0 "site\tdisplay:/a\nsite\tdisplay:/b\n" \
  "$tool" list --show-origin display:/
expect "a path lock leaves longer paths free" 0 "" "$tool" set display:/bb free
"$tool" --layer user export >"$work/user.before" 2>"$work/stderr" || fail "export the user's store"
# Each case: NAME|ARGUMENTS (split at spaces); each is refused with 10 and writes nothing.
printf 'vimo-export 1\nplain "import:/free" "1"\nplain "display:/b" "imported"\n' >"$work/locked.export"
for case in \
  "set of a locked path|set display:/b mine" \
  "set of a path under a locked prefix|set net:/new mine" \
  "set --if-missing under a locked prefix|set --if-missing net:/new mine" \
  "set --if-value of a locked path|set --if-value user-b display:/b mine" \
  "set of several pairs, one locked|set free:/a 1 display:/b mine" \
  "unset of a locked path|unset display:/b" \
  "unset --prefix over a locked path|unset --prefix display:/" \
  "import of a locked path|import $work/locked.export" \
  "set of a path of a locked layer|set font:/face mine"; do
  # shellcheck disable=SC2086
  expect "${case%%|*} is refused" 10 "" "$tool" ${case#*|}
  stderr_has "${case%%|*} names the locking layer" "the layer '"
  expect "${case%%|*} writes nothing" 0 "" sh -c \
    "'$tool' --layer user export | cmp - '$work/user.before'"
done
expect "the user's value is kept under the lock" 0 "user-b\n" "$tool" --layer user get display:/b
expect "unlock a path" 0 "" "$tool" --layer site unlock display:/b
expect "unlocked, the user's value shows again" 0 "user\tuser-b\n" "$tool" get --show-origin display:/b
expect "unlocked, the path takes a write" 0 "" "$tool" set display:/b mine
expect "unlock a prefix" 0 "" "$tool" --layer site unlock --prefix net:/
expect "unlocked, the prefix takes a write" 0 "" "$tool" set net:/new mine
expect "unlock of no lock" 5 "" "$tool" --layer site unlock display:/b

# --- The command line around layers.
expect "--layer of an unknown name" 2 "" "$tool" --layer nowhere get display:/a
stderr_has "--layer of an unknown name names the layers" \
  "the profile has no layer 'nowhere' (its layers: policy, user, site)"
expect "lock without --layer" 2 "" "$tool" lock display:/a
stderr_has "lock without --layer says why" "lock needs --layer NAME"
expect "lock in the user's layer" 2 "" "$tool" --layer user lock display:/a
stderr_has "lock in the user's layer says why" "the user's own layer takes no locks"
expect "unlock in the user's layer" 2 "" "$tool" --layer user unlock display:/a

# --- The stack's feed: the effective changes, each with the position of every layer's feed.
# Each hidden change is followed by a change of the same layer that shows, so that the watch
# has judged it before the next step.
site_set() { "$tool" --layer site set "$@" 2>"$work/stderr" || fail "site set $*"; }
user_do() { "$tool" "$@" 2>"$work/stderr" || fail "user $*"; }
start_watch "$work/stack.watch" w:/
user_do set w:/a user-a
await_lines 1 "$work/stack.watch"
site_set w:/a site-a
site_set w:/mark 1
await_lines 2 "$work/stack.watch"
user_do unset w:/a
await_lines 3 "$work/stack.watch"
user_do set w:/b user-b
await_lines 4 "$work/stack.watch"
site_set w:/b site-b
site_set w:/mark 2
await_lines 5 "$work/stack.watch"
# A lock of a prefix that no layer holds a path under changes nothing that shows.
"$tool" --layer site lock --prefix w:/none/ 2>"$work/stderr" || fail "site lock w:/none/"
"$tool" --layer site lock w:/b 2>"$work/stderr" || fail "site lock w:/b"
stop_watch 6 "$work/stack.watch"
printf 'set w:/a user-a\nset w:/mark 1\nset w:/a site-a\nset w:/b user-b\nset w:/mark 2\nset w:/b site-b\n' \
  >"$work/stack.want"
cut -d' ' -f2- "$work/stack.watch" >"$work/stack.got"
check "watch gives the effective changes: none hidden, what shows through, the locked value" \
  cmp "$work/stack.want" "$work/stack.got"
check "watch positions name every layer" \
  grep -qE '^policy=[0-9]+,user=[0-9]+,site=[0-9]+ ' "$work/stack.watch"
# Resumed after the site's second mark: the lock comes, the changes up to the mark do not, and a
# new change follows.
resume=$(sed -n 5p "$work/stack.watch" | cut -d' ' -f1)
start_watch "$work/resumed.watch" --from "$resume" w:/
user_do set w:/late 1
stop_watch 2 "$work/resumed.watch"
expect "watch --from a printed position resumes after it" 0 "set w:/b site-b\nset w:/late 1\n" \
  cut -d' ' -f2- "$work/resumed.watch"
expect "watch --from a position of another stack" 2 "" "$tool" watch --from 12
stderr_has "watch --from a position of another stack shows the form" \
  "a position of this stack is policy=0,user=0,site=0"

# --- A broken profile is refused, names the profile, and the user's store is left as it was.
"$tool" --layer user export >"$work/user.before" 2>"$work/stderr" || fail "export the user's store"
bad=$work/bad.profile
# Each case: NAME|PROFILE (a printf format; %s is the site's file)|WHAT THE MESSAGE SAYS.
for case in \
  "no user layer|site %s\n|names 0 user layers" \
  "two user layers|user user\nme user\n|names 2 user layers" \
  "a bad name|user user\nsi.te %s\n|line 2: the name 'si.te' is not" \
  "a name given twice|user user\nsite %s\nsite /elsewhere.db\n|line 3: the name 'site' is given twice" \
  "a relative path|user user\nsite site.db\n|neither an etcd:// setting nor the absolute path" \
  "a locked user layer|user user locked\n|the user's own layer cannot be locked"; do
  format=${case#*|}
  # shellcheck disable=SC2059
  printf "${format%|*}" "$site_store" >"$bad"
  chmod 600 "$bad"
  expect "a profile with ${case%%|*} is refused" 4 "" env VIMO_PROFILE="$bad" "$tool" set b:/x 1
  stderr_has "a profile with ${case%%|*} says why" "${case##*|}"
  stderr_has "a profile with ${case%%|*} is named" "the profile $bad"
done
printf 'user user\n' >"$bad"
chmod 620 "$bad"
expect "a group-writable profile is refused" 4 "" env VIMO_PROFILE="$bad" "$tool" set b:/x 1
stderr_has "a group-writable profile is named" "the profile (VIMO_PROFILE) $bad is writable by group"
expect "a missing VIMO_PROFILE file is refused" 4 "" env VIMO_PROFILE="$work/none" "$tool" get b:/x
stderr_has "a missing VIMO_PROFILE file is named" "the profile (VIMO_PROFILE) $work/none cannot be read"
chmod 660 "$site_store"
expect "a group-writable layer file is refused" 4 "" "$tool" get display:/a
stderr_has "a group-writable layer file is named" "$site_store"
chmod 600 "$site_store"
expect "a broken profile wrote nothing" 0 "" sh -c \
  "'$tool' --layer user export | cmp - '$work/user.before'"

finish tool_layers
