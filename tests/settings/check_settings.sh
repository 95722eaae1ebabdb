#!/usr/bin/env bash
# Configures the project with good and bad build-time settings and checks that
# configure refuses the bad ones with a clear message and never echoes the key.
set -u
source_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
good_secret="abcdefghijklmnopqrstuvwxyz012345"
passed=0
failed=0

# expect NAME (ok|fail) MESSAGE-PATTERN -D...
expect() {
  local name="$1" outcome="$2" pattern="$3"
  shift 3
  local dir="$work/$name"
  if cmake -S "$source_dir" -B "$dir" -DCHECKER_BUILD_TESTS=OFF "$@" >"$dir.log" 2>&1; then
    got=ok
  else
    got=fail
  fi
  if [ "$got" != "$outcome" ] || ! grep -q -- "$pattern" "$dir.log"; then
    echo "FAIL $name: expected $outcome matching '$pattern'"
    sed 's/^/    /' "$dir.log" | tail -n 15
    failed=$((failed + 1))
    return
  fi
  if grep -q "tooshort-secret-XYZ" "$dir.log"; then
    echo "FAIL $name: the key was echoed"
    failed=$((failed + 1))
    return
  fi
  echo "ok   $name"
  passed=$((passed + 1))
}

expect missing-secret fail "CHECKER_HMAC_SECRET is not set" -DCHECKER_API_BASE=http://127.0.0.1:1
expect short-secret fail "exactly 32 printable ASCII characters (got 19" \
  -DCHECKER_API_BASE=http://127.0.0.1:1 -DCHECKER_HMAC_SECRET=tooshort-secret-XYZ
expect missing-base fail "CHECKER_API_BASE is not set" -DCHECKER_HMAC_SECRET="$good_secret"
expect trailing-slash fail "must not end in '/'" \
  -DCHECKER_API_BASE=http://127.0.0.1:1/ -DCHECKER_HMAC_SECRET="$good_secret"
expect https-required fail "CHECKER_REQUIRE_HTTPS is ON" -DCHECKER_REQUIRE_HTTPS=ON \
  -DCHECKER_API_BASE=http://127.0.0.1:1 -DCHECKER_HMAC_SECRET="$good_secret"
expect one-echo-url fail "exactly two addresses" -DCHECKER_ADDRESS_ECHO_URLS=https://a.test \
  -DCHECKER_API_BASE=https://r.test -DCHECKER_HMAC_SECRET="$good_secret"
expect good ok "Generating done" -DCHECKER_REQUIRE_HTTPS=ON \
  -DCHECKER_API_BASE=https://r.test -DCHECKER_HMAC_SECRET="$good_secret"

# The key reaches the generated header byte for byte, whatever its characters.
odd_secret='a"b\c)d;e$f`g h{i}j<k>l&m|n#o%p*'
if cmake -S "$source_dir" -B "$work/odd" -DCHECKER_BUILD_TESTS=OFF -DCHECKER_API_BASE=https://r.test \
     "-DCHECKER_HMAC_SECRET=$odd_secret" >"$work/odd.log" 2>&1 &&
   printf '#include "build_settings.h"\n#include <cstdio>\n#include <cstring>\nint main(){return std::strcmp(checker::settings::kHmacSecret, "a\\"b\\\\c)d;e$f`g h{i}j<k>l&m|n#o%%p*")!=0 || sizeof checker::settings::kHmacSecret != 33;}\n' >"$work/odd.cpp" &&
   c++ -std=c++20 -I"$work/odd/generated" "$work/odd.cpp" -o "$work/odd.bin" && "$work/odd.bin"; then
  echo "ok   odd-characters"
  passed=$((passed + 1))
else
  echo "FAIL odd-characters"
  tail -n 15 "$work/odd.log"
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
