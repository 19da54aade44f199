#!/bin/sh
# Builds vimo on Debian and runs it. Installs the Debian packages it needs when they are missing.
#   ./build.sh demo            builds the tool and the example caller and runs them on the
#                              default, durable store, in a store of the demo's own under
#                              build/dev/demo (never the user's)
#   ./build.sh test [PRESET…]  builds and runs the tests of each preset, every one to its
#                              end, then prints a table of presets, results and times, and
#                              fails if any failed; without a preset, of all of them: dev
#                              (Linux), win32 and win32-release (32-bit Windows DLLs under
#                              Wine, debug and optimised), asan and tsan (sanitizers), fuzz
#                              (libFuzzer harnesses), bench and win32-bench (a brief run of
#                              the benchmarks, on Linux and under Wine, which judges no
#                              figure)
#   ./build.sh lint            checks the formatting and runs clang-tidy
set -eu
cd "$(dirname "$0")"

# nlohmann-json: schema files everywhere, and the etcd store's answers
common="cmake ninja-build g++ binutils pkg-config libgtest-dev libgmock-dev nlohmann-json3-dev"
# sqlite3, python3, jq and bash-completion: the tests of the backup recipe and of the tool's
# terminal, JSON and completion; etcd, libcurl and openssl: the etcd store and its test cluster;
# libssl-dev: the tests' scripted members that speak TLS
linux="libsqlite3-dev sqlite3 libsodium-dev python3 jq bash-completion libcurl4-openssl-dev etcd-server etcd-client openssl libssl-dev"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing() {
  missing=""
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
      missing="$missing $package"
  done
  [ -z "$missing" ] && return 0
  echo "installing:$missing"
  case "$missing" in
    *:i386*) dpkg --print-foreign-architectures | grep -qx i386 ||
               as_root dpkg --add-architecture i386 ;;
  esac
  as_root apt-get update -q
  # shellcheck disable=SC2086
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
}

# Google Benchmark's Debian sources in build/sources/benchmark, for the Windows build of the
# benchmarks (Debian has no MinGW build of it): fetched once by apt from the Debian archive that
# this machine uses, with apt's state for it kept under build/sources.
fetch_benchmark_sources() {
  [ -f build/sources/benchmark/CMakeLists.txt ] && return 0
  install_missing dpkg-dev
  apt_dir=$PWD/build/sources/apt
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/parts"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$apt_dir/parts/debian.sources"
  fi
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$apt_dir/sources.list"
  else
    : >"$apt_dir/sources.list"
  fi
  set -- -q -o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts="$apt_dir/parts" \
    -o Dir::State::Lists="$apt_dir/lists"
  apt-get "$@" update
  (cd build/sources && rm -rf benchmark-* && apt-get "$@" source benchmark)
  mv build/sources/benchmark-*/ build/sources/benchmark
}

# Configures, builds and tests one preset.
run_preset() {
  preset=$1
  case "$preset" in
    win32 | win32-release | win32-bench)
      # shellcheck disable=SC2086
      install_missing $common g++-mingw-w64-i686 googletest wine wine32:i386
      [ "$preset" != win32-bench ] || fetch_benchmark_sources
      # No Mono or Gecko: the tests need neither, and their installers would ask on a display.
      export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX="${WINEPREFIX:-$HOME/.wine-vimo}"
      # One server, kept alive across the test programs; it may be running already.
      wineserver -p60 2>/dev/null || true
      wineboot --init >/dev/null 2>&1 || true
      ;;
    fuzz)
      # shellcheck disable=SC2086
      install_missing $common $linux clang libclang-rt-14-dev
      ;;
    bench)
      # git: the start of the tool is timed against the start of `git config --get`; LMDB: the
      # peer of the large writes.
      # shellcheck disable=SC2086
      install_missing $common $linux libbenchmark-dev git liblmdb-dev
      ;;
    dev | release)
      # clang++ too: the package test builds its consumers with g++ and with clang++.
      # shellcheck disable=SC2086
      install_missing $common $linux clang
      ;;
    *)
      # shellcheck disable=SC2086
      install_missing $common $linux
      ;;
  esac
  # The tests run as many at once as the machine has cores, unless CTEST_PARALLEL_LEVEL says how
  # many (the presets fix no number, so ctest -j and CTEST_PARALLEL_LEVEL hold for them too).
  CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)} cmake --workflow --preset "$preset"
}

# Prints the name of every test that failed in the last run of a preset and the end of its output,
# so that they stand at the end of a long log.
print_failed_tests() {
  dir="build/$1/Testing/Temporary"
  [ -s "$dir/LastTestsFailed.log" ] || return 0
  cut -d: -f2- "$dir/LastTestsFailed.log" | while IFS= read -r name; do
    echo "== failed in $1: $name"
    awk -v name="$name" '$0 ~ /^[0-9]+\/[0-9]+ Test: / && substr($0, index($0, ": ") + 2) == name { keep = 1 }
      keep { print } keep && /time elapsed:/ { exit }' "$dir/LastTest.log" | tail -n 60
  done
}

# Runs every preset named, each to its end whatever the others gave, then prints a table of the
# presets, their results and times, and the failed tests with their output; fails if any preset
# failed.
run_presets() {
  table=""
  failed=0
  failed_presets=""
  for preset in "$@"; do
    start=$(date +%s)
    rm -f "build/$preset/Testing/Temporary/LastTestsFailed.log"
    # In a subshell of its own, so that a failure ends this preset alone, with set -e in force.
    set +e
    (
      set -e
      run_preset "$preset"
    )
    status=$?
    set -e
    seconds=$(($(date +%s) - start))
    if [ "$status" -eq 0 ]; then
      result=passed
    else
      result="FAILED ($status)"
      failed=$((failed + 1))
      failed_presets="$failed_presets $preset"
    fi
    echo "== preset $preset: $result, $seconds s"
    table="$table$(printf '%-16s %-12s %6s s' "$preset" "$result" "$seconds")
"
  done
  echo "== presets"
  printf '%-16s %-12s %8s\n' preset result time
  printf '%s' "$table"
  if [ "$failed" -gt 0 ]; then
    for preset in $failed_presets; do
      print_failed_tests "$preset"
    done
    echo "== $failed of $# presets failed"
    return 1
  fi
  echo "== every preset passed ($#)"
}

case "${1:-}" in
  demo)
    # shellcheck disable=SC2086
    install_missing $common $linux
    cmake --preset dev
    cmake --build --preset dev --target vimo-tool vimo-example
    sh tools/demo.sh build/dev
    ;;
  test)
    shift
    [ $# -gt 0 ] || set -- dev win32 win32-release asan tsan fuzz bench win32-bench
    run_presets "$@"
    ;;
  lint)
    # shellcheck disable=SC2086
    install_missing $common $linux clang-format clang-tidy
    start=$(date +%s)
    git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
    cmake --preset dev >/dev/null
    run-clang-tidy -quiet -p build/dev 'vimo/vimo[^/]*/src|platform/.*/src|tools/' >build/dev/clang-tidy.log 2>&1 ||
      { grep -E "warning:|error:" build/dev/clang-tidy.log; exit 1; }
    echo "== lint: format and clang-tidy clean, $(($(date +%s) - start)) s"
    ;;
  *)
    echo "usage: $0 demo | test [PRESET...] | lint" >&2
    exit 2
    ;;
esac
