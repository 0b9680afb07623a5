#!/usr/bin/env bash
# Installs what is missing, builds, and runs the client headless with a demo account kept in
# ~/.config/varpo-demo (override with VARPO_DEMO_DIR). When the acceleration server has been built
# (build/varpo-server), it is started on 127.0.0.1:15001 with the same demo account; otherwise the
# client runs alone. Extra arguments go to the client (e.g. --manual, --switch-lan). Ctrl-C stops
# everything in order. VARPO_BUILD_DIR picks another build folder (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build="${VARPO_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build"

demo="${VARPO_DEMO_DIR:-$HOME/.config/varpo-demo}"
mkdir -p "$demo"
chmod 700 "$demo"
user=demo01
password=demo01  # a demo account for the local server only

if [ -x "$build"/varpo-server ]; then
  accounts="$demo/accounts"
  if ! grep -q "^$user " "$accounts" 2>/dev/null; then
    printf '%s\n' "$password" | "$build"/varpo-server add-account --accounts "$accounts" "$user"
  fi
  "$build"/varpo-server --listen 127.0.0.1:15001 --accounts "$accounts" &
  server_pid=$!
  trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
  echo "run: acceleration server on 127.0.0.1:15001 (process $server_pid)"
else
  echo "run: $build/varpo-server is missing, so no local acceleration server is started;"
  echo "run: starting the client alone: HTTPS works, accelerated services cannot reach a server."
fi

printf '%s\n' "$password" | "$build"/varpo --config-dir "$demo" --configure --password-stdin \
  "user=$user" server=127.0.0.1 advanced-server=127.0.0.1 http-port=8080 https-port=8443
echo "run: point the browser's HTTP proxy at 127.0.0.1:8080 and its HTTPS proxy at 127.0.0.1:8443"
"$build"/varpo --headless --config-dir "$demo" "$@"
