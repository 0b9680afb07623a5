#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need.
# Only missing packages are installed; needs root (or sudo) when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev            # fuzzers, sanitizer runtimes
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libbz2-dev                          # upstream tunnel compression
  libsodium-dev                       # password protection, server account hashes
  libhttp-parser-dev                  # server response framing
  nlohmann-json3-dev                  # registry store, proxy options
  libglib2.0-bin gsettings-desktop-schemas  # gsettings and the GNOME proxy schema
  qt6-base-dev                        # desktop shell
  curl openssl                        # end-to-end peers
  python3                             # test servers
  chromium                            # the browser in the whole-process tests
  7zip gzip xz-utils bzip2            # benchmark peers
  bash-doc                            # real HTML text for the codec benchmarks
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
