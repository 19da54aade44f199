# shellcheck shell=sh
# Sourced by the tests that run under Wine in a prefix of their own.

# use_wine_prefix FOLDER: runs Wine quietly in the prefix FOLDER, made on first use, without the
# test keys that an earlier run left in it.
use_wine_prefix() {
  export WINEPREFIX="$1"
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  [ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1
  wine reg delete "HKCU\\Software\\vimo-tests" /f >/dev/null 2>&1 || true
}
