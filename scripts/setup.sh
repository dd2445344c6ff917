#!/usr/bin/env bash
# Installs the build tools, the test libraries and the explorer's libraries when they are missing, then configures
# and builds the programs and the tests into ./build (or $KALTO_BUILD_DIR). Run by main.sh, sourced by test.sh.
# KALTO_WERROR=ON makes every compiler warning an error, and KALTO_BUILD_BENCH=ON builds the benchmarks too (CI sets
# both; neither the main job nor the tests need the benchmarks).
#
# `setup.sh test` (sourced by test.sh) also installs chromium, which the explorer's browser test renders its pages in,
# and the tools the install tests use: groff and man, dpkg-dev and systemd (for systemd-analyze).
# `setup.sh fuzz` (sourced by fuzz.sh) installs clang and libFuzzer's runtime as well, and builds only the fuzz
# targets, with libFuzzer, AddressSanitizer and UBSan, into ./build-fuzz (or $KALTO_FUZZ_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
flavour="${1:-}"
case "$flavour" in
  "" | test) build="${KALTO_BUILD_DIR:-$root/build}" ;;
  fuzz) build="${KALTO_FUZZ_BUILD_DIR:-$root/build-fuzz}" ;;
  *)
    echo "usage: setup.sh [test|fuzz]" >&2
    exit 2
    ;;
esac

# True when clang++ links a libFuzzer program with the sanitizers the fuzz build uses; on Debian the runtime it
# needs comes in a package of its own.
libfuzzer_links() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local probe
  probe="$(mktemp -d "${TMPDIR:-/tmp}/kalto-libfuzzer.XXXXXX")"
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$probe/p.cpp"
  local ok=0
  clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1 || ok=1
  rm -rf "$probe"
  return $ok
}

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v python3 >/dev/null 2>&1 || need+=(python3)
# quorix-cli and the explorer read JSON with nlohmann-json; the explorer serves HTTP with its own small server.
for pkg in libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ "$flavour" = test ]; then
  command -v chromium >/dev/null 2>&1 || need+=(chromium)
  # The install tests render the manual pages, build the Debian package and verify the service units.
  command -v groff >/dev/null 2>&1 || need+=(groff-base)
  command -v man >/dev/null 2>&1 || need+=(man-db)
  command -v dpkg-shlibdeps >/dev/null 2>&1 || need+=(dpkg-dev)
  command -v systemd-analyze >/dev/null 2>&1 || need+=(systemd)
fi
if [ "$flavour" = fuzz ] && ! libfuzzer_links; then
  need+=(clang libclang-rt-dev)
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q "${need[@]}"
fi

jobs="$(nproc 2>/dev/null || echo 2)"
if [ "$flavour" = fuzz ]; then
  if ! libfuzzer_links; then
    echo "clang++ cannot link a libFuzzer program even after installing clang and libclang-rt-dev" >&2
    exit 1
  fi
  # The g++ build holds the warnings to KALTO_WERROR; clang's own warnings do not stop a fuzz run.
  CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKALTO_LIBFUZZER=ON \
    -DKALTO_BUILD_BENCH=OFF
  cmake --build "$build" -j "$jobs" --target kalto_fuzz_targets
else
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKALTO_WERROR="${KALTO_WERROR:-OFF}" \
    -DKALTO_BUILD_BENCH="${KALTO_BUILD_BENCH:-OFF}"
  cmake --build "$build" -j "$jobs"
fi
