#!/usr/bin/env bash
# The exe a customer downloads, built the release way:
# - reproducible: two release builds of this commit in separate folders, the
#   second from scratch without the compiler cache, give the same bytes;
# - the version resource and manifest read back from it, with the provider's
#   name as given to the build;
# - signed with a certificate of a test CA through the build settings
#   (the key's password in a file), osslsigncode verify passes against that
#   CA and fails once one byte of the signed file changes; taken off again,
#   the signature leaves the stripped build's bytes.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
jobs="${CHECKER_JOBS:-2}"
provider="Example Hosting Ltd"
version="$(sed -n 's/.*kVersion\[\] = "\([^"]*\)".*/\1/p' base/version.h)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "exe_release: $*" >&2
  exit 1
}

# The commit's own time, so nothing of the build clock gets in.
SOURCE_DATE_EPOCH="$(git log -1 --format=%ct 2>/dev/null || dpkg-parsechangelog -S Timestamp)"
export SOURCE_DATE_EPOCH
# Release settings as a provider gives them (the key is a test value).
unsigned=(-DCHECKER_API_BASE=https://reports.example.net
          -DCHECKER_HMAC_SECRET=release-test-key-0123456789abcde
          "-DCHECKER_ADDRESS_ECHO_URLS=https://echo1.example.net/ip;https://echo2.example.net/ip"
          -DCHECKER_PROVIDER_NAME="$provider" -DCHECKER_SIGN_CERT= -DCHECKER_SIGN_KEY=
          -DCHECKER_SIGN_PASSWORD_FILE=)

echo "== two release builds"
cmake --preset windows-release "${unsigned[@]}" >/dev/null
cmake --build --preset windows-release -j "$jobs" --target checker
again=build/windows-release-again
rm -rf "$again"
CCACHE_DISABLE=1 cmake --preset windows-release -B "$again" "${unsigned[@]}" >/dev/null
CCACHE_DISABLE=1 cmake --build "$again" -j "$jobs" --target checker
first=build/windows-release/checker-stripped.exe
second="$again/checker-stripped.exe"
if ! cmp "$first" "$second"; then
  cmp -l "$first" "$second" | head -20
  fail "two builds of one commit differ"
fi
echo "reproducible: $(sha256sum "$first" | cut -d' ' -f1) $(stat -c %s "$first") bytes, both builds"

echo "== version resource and manifest"
python3 tests/release/exe_resources.py "$first" --version "$version" --provider "$provider"

echo "== signing"
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quorvel Test Root CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout ca.key -out ca.pem 2>/dev/null
openssl req -new -newkey rsa:2048 -nodes -subj "/CN=$provider" -keyout plain.key -out sign.csr 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > ext.cnf
openssl x509 -req -in sign.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf \
  -out sign.pem 2>/dev/null
# The key as a provider keeps it: encrypted, its password in a file.
head -c 18 /dev/urandom | base64 > password.txt
chmod 600 password.txt
openssl pkey -in plain.key -aes256 -passout file:password.txt -out sign.key
rm plain.key
cd "$root"
cmake --preset windows-release -B "$again" -DCHECKER_SIGN_CERT="$work/sign.pem" \
  -DCHECKER_SIGN_KEY="$work/sign.key" -DCHECKER_SIGN_PASSWORD_FILE="$work/password.txt" >/dev/null
cmake --build "$again" -j "$jobs" --target checker > "$work/build.log"
if grep -rqF "$(cat "$work/password.txt")" "$work/build.log" "$again/build.ninja" "$again/CMakeCache.txt"; then
  fail "the key's password appears in the build files or output"
fi
signed="$again/checker-signed.exe"
[ -f "$signed" ] || fail "no checker-signed.exe"
osslsigncode verify -CAfile "$work/ca.pem" -in "$signed" > "$work/verify.txt" 2>&1 ||
  { cat "$work/verify.txt"; fail "signature does not verify against the test CA"; }
grep -q "Message digest algorithm  : SHA256" "$work/verify.txt" || { cat "$work/verify.txt"; fail "not SHA-256"; }
echo "signed and verified against the test CA"
python3 tests/release/exe_resources.py "$signed" --version "$version" --provider "$provider" >/dev/null

# A third party's check (docs/RELEASE.md): the download with its signature
# taken off is the reproducible stripped build, byte for byte.
osslsigncode remove-signature -in "$signed" -out "$work/unsigned.exe" >/dev/null
cmp "$work/unsigned.exe" "$first" || fail "the signed exe without its signature is not the stripped build"
echo "signed exe without its signature = the stripped build"

# One byte of the code changed: the signature must no longer hold.
cp "$signed" "$work/tampered.exe"
offset=$(( $(stat -c %s "$signed") / 3 ))
byte="$(od -An -tu1 -j "$offset" -N1 "$work/tampered.exe" | tr -d ' ')"
printf "$(printf '\\%03o' $(( (byte + 1) % 256 )))" |
  dd of="$work/tampered.exe" bs=1 seek="$offset" conv=notrunc status=none
cmp -s "$signed" "$work/tampered.exe" && fail "the byte did not change"
if osslsigncode verify -CAfile "$work/ca.pem" -in "$work/tampered.exe" > "$work/verify.txt" 2>&1; then
  cat "$work/verify.txt"
  fail "a modified exe still verifies"
fi
echo "a modified byte fails verification"
# Nor does the genuine file verify against another CA.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Other CA" -keyout "$work/other.key" \
  -out "$work/other.pem" 2>/dev/null
if osslsigncode verify -CAfile "$work/other.pem" -in "$signed" >/dev/null 2>&1; then
  fail "the signature verifies against an unrelated CA"
fi
echo "exe_release: reproducible, resources read back, signature verified"
