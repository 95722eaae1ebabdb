#!/usr/bin/env bash
# scripts/fetch-ip-owners against a stand-in npm first on PATH (no network):
# a good package replaces both tables and brings its licence files; a
# package too small, one without the IPv6 table, or a failing npm leaves the
# tables already there as they were, and no work folder behind.
set -euo pipefail
script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mkdir -p "$work/bin"
# npm pack SPEC: builds the tarball the case asks for in the current folder
# and prints its name, as npm does.
cat > "$work/bin/npm" <<'NPM'
#!/usr/bin/env bash
set -euo pipefail
[[ "$1" == pack ]] || exit 64
case "$FAKE_NPM_CASE" in
  fail) echo "npm ERR! network" >&2; exit 1 ;;
esac
mkdir -p build/package
lines=100001
[[ "$FAKE_NPM_CASE" == small ]] && lines=10
for ((i = 0; i < lines; i++)); do echo "$FAKE_NPM_MARK.0.0.0,$FAKE_NPM_MARK.0.0.255,64500,\"Net \"\"$i\"\"\""; done \
  > build/package/asn-ipv4.csv
[[ "$FAKE_NPM_CASE" != no-v6 ]] && echo "2001:db8::,2001:db8::ff,64501,Six" > build/package/asn-ipv6.csv
echo "licence text" > build/package/DBIP-LICENSE
tar -czf asn-1.0.0.tgz -C build package
echo asn-1.0.0.tgz
NPM
chmod +x "$work/bin/npm"

dest="$work/tables"
run() {
  FAKE_NPM_CASE="$1" FAKE_NPM_MARK="$2" PATH="$work/bin:$PATH" "$script" "$dest" > "$work/out" 2>&1
}

run good 10 || fail "a good package was refused: $(cat "$work/out")"
head -n 1 "$dest/asn-ipv4.csv" | grep -q '^10\.0\.0\.0,' || fail "IPv4 table not installed"
[[ -s "$dest/asn-ipv6.csv" ]] || fail "IPv6 table not installed"
[[ -s "$dest/DBIP-LICENSE" ]] || fail "licence file not copied"

for bad in small no-v6 fail; do
  if run "$bad" 20; then fail "$bad: accepted"; fi
  head -n 1 "$dest/asn-ipv4.csv" | grep -q '^10\.0\.0\.0,' || fail "$bad: the tables in service were replaced"
  [[ -s "$dest/asn-ipv6.csv" ]] || fail "$bad: the IPv6 table went"
done
if compgen -G "$dest/.fetch-*" > /dev/null || compgen -G "$dest/.*.new" > /dev/null; then
  fail "work files left behind: $(ls -A "$dest")"
fi

run good 30 || fail "a second good package was refused: $(cat "$work/out")"
head -n 1 "$dest/asn-ipv4.csv" | grep -q '^30\.0\.0\.0,' || fail "the newer tables were not installed"
echo "fetch-ip-owners: all cases passed"
