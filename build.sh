#!/bin/sh
# Builds vimo on Debian and runs it: `./build.sh demo` runs the example caller, `./build.sh test`
# runs every test. Installs the Debian packages it needs when they are missing.
set -eu
cd "$(dirname "$0")"

packages="cmake ninja-build g++ binutils libgtest-dev libgmock-dev"

install_missing() {
  missing=""
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
      missing="$missing $package"
  done
  [ -z "$missing" ] && return 0
  echo "installing:$missing"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
}

case "${1:-}" in
  demo)
    install_missing $packages
    cmake --preset dev
    cmake --build --preset dev --target vimo-example
    VIMO_TRACE_LEVEL=1 build/dev/bin/vimo-example
    ;;
  test)
    install_missing $packages
    cmake --workflow --preset dev
    ;;
  *)
    echo "usage: $0 demo|test" >&2
    exit 2
    ;;
esac
