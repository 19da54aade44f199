#!/bin/sh
# The registry store across processes under Wine: two processes write at once, Wine shuts down and saves its
# registry, a new process reads every value back; the secret's bytes never lie in Wine's registry
# files in the clear. Runs in a Wine prefix of its own (made on first use), so that waiting for
# Wine to shut down waits for this test alone.
# Usage: registry_persistence_test.sh ROUND_TRIP_EXE PREFIX_FOLDER
set -eu
program=$1
key="Software\\vimo-tests\\persistence-$$"
export VIMO_STORE="HKCU\\$key"

# shellcheck source=tests/wine_prefix.sh
. "$(dirname "$0")/wine_prefix.sh"
use_wine_prefix "$2"  # what a failed run left there would be scanned below as this run's

# Two processes write the same attributes at once.
wine "$program" write &
first=$!
wine "$program" write
wait "$first"
wineserver -w  # Wine has shut down: its registry is in the prefix's files
wine "$program" read
wineserver -w

# The registry files as one line of hexadecimal digits, so that values wrapped over several lines
# and written as hex:xx,yy,... are found too.
hex_of() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
registry=$(sed -e 's/\\$//' "$WINEPREFIX/user.reg" | tr -d ' ,\n\r')
case "$registry" in
  *"$(hex_of PLAIN-MARKER-1234)"*) ;;
  *) echo "the plain value is not in user.reg: the scan would miss a secret in the clear"; exit 1 ;;
esac
for file in "$WINEPREFIX"/*.reg; do
  if grep -q SECRET-MARKER "$file" ||
     sed -e 's/\\$//' "$file" | tr -d ' ,\n\r' | grep -q "$(hex_of SECRET-MARKER)"; then
    echo "a secret lies in the clear in $file"
    exit 1
  fi
done

echo "the values written by one Wine process were read back by the next"
