#!/usr/bin/env bash
# varpo-ppm's contract: round trip, refusals, exit codes.
set -u
ppm=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

head -c 50000 /dev/urandom | base64 > "$dir/in"
"$ppm" encode 6 < "$dir/in" > "$dir/block" || fail "encode"
"$ppm" decode < "$dir/block" > "$dir/out" || fail "decode"
cmp -s "$dir/in" "$dir/out" || fail "round trip differs"

"$ppm" decode 1000 < "$dir/block" > "$dir/out"; rc=$?
[ $rc -eq 3 ] || fail "small capacity: exit $rc, want 3"
[ ! -s "$dir/out" ] || fail "refused block wrote output"
printf '\x00\x01\x02' | "$ppm" decode > /dev/null; [ $? -eq 3 ] || fail "order 0 not refused"

head -c 92001 /dev/zero | "$ppm" encode 4 > "$dir/out" 2> "$dir/err"; rc=$?
[ $rc -eq 2 ] || fail "oversized input: exit $rc, want 2"
grep -q "block limit" "$dir/err" || fail "oversized input: no clear error"
[ ! -s "$dir/out" ] || fail "oversized input wrote output"

for args in "" "encode" "encode 0" "encode 17" "encode x" "decode 0" "decode 1 2" "bogus"; do
  # shellcheck disable=SC2086
  "$ppm" $args < /dev/null > /dev/null 2>&1; rc=$?
  [ $rc -eq 2 ] || fail "'$args': exit $rc, want 2"
done
"$ppm" --help | grep -q "encode ORDER" || fail "--help"
"$ppm" --version | grep -q "varpo-ppm" || fail "--version"
echo "ok"
