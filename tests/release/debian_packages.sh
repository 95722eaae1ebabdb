#!/usr/bin/env bash
# The provider's packages, as a provider gets them: lintian finds no error;
# each installs with dpkg -i, its unit passes systemd-analyze verify, the
# installed binary answers with the example configuration (/healthz, a
# handshake); an upgrade keeps the configuration and the data; a purge
# leaves nothing but the report service's data folder.
#
# There is no running systemd on the test machine: the binaries are started
# here the way their units start them (the example configuration as their
# environment), inside a network namespace of this test's own.
# Needs root and a machine where neither package is installed yet.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
packages="$root/build/packages"
data=/var/lib/quorvel-report-service

if [ "$(id -u)" -ne 0 ]; then
  echo "debian_packages: needs root (dpkg -i); skipped"
  exit 77
fi
for p in quorvel-responder quorvel-report-service; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    echo "debian_packages: $p is already installed here; run on a machine without it" >&2
    exit 1
  fi
done
if [ -e /etc/quorvel ] || [ -e "$data" ]; then
  echo "debian_packages: /etc/quorvel or $data exists already; run on a clean machine" >&2
  exit 1
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  dpkg --purge quorvel-responder quorvel-report-service >/dev/null 2>&1 || true
  rm -rf "$data" "$work"
}
trap cleanup EXIT
fail() {
  echo "debian_packages: $*" >&2
  exit 1
}

responder_deb="$(ls "$packages"/quorvel-responder_*.deb)"
service_deb="$(ls "$packages"/quorvel-report-service_*.deb)"

echo "== lintian"
lintian --fail-on error --no-tag-display-limit "$responder_deb" "$service_deb" > "$work/lintian.txt" ||
  { cat "$work/lintian.txt"; fail "lintian reports errors"; }
cat "$work/lintian.txt"
# Both binaries have their manual page, and it formats cleanly.
if grep -E 'no-manual-page|groff-message|manpage-has' "$work/lintian.txt"; then
  fail "lintian finds fault with the manual pages"
fi

echo "== control fields"
for deb in "$responder_deb" "$service_deb"; do
  depends="$(dpkg-deb -f "$deb" Depends)"
  echo "$(basename "$deb"): Depends: $depends"
  # From dpkg-shlibdeps: every binary links the C++ runtime and OpenSSL.
  for lib in libc6 libstdc++6 libssl3; do
    grep -q "$lib" <<<"$depends" || fail "$(basename "$deb") does not depend on $lib"
  done
done
grep -q libsqlite3 <<<"$(dpkg-deb -f "$service_deb" Depends)" || fail "no libsqlite3 in Depends"
grep -q libpqxx <<<"$(dpkg-deb -f "$service_deb" Depends)" || fail "no libpqxx in Depends"

echo "== install"
dpkg -i "$responder_deb" "$service_deb"
for p in quorvel-responder quorvel-report-service; do
  dpkg -L "$p" > "$work/$p.files"
done
conffiles="$(dpkg-query -W -f='${Conffiles}\n' quorvel-responder quorvel-report-service)"
for f in /etc/quorvel/responder.conf /etc/quorvel/report-service.conf; do
  grep -q "$f" <<<"$conffiles" || fail "$f is not a conffile"
done
for p in quorvel-responder quorvel-report-service; do
  grep -qE "^/usr/share/doc/$p/README.md(.gz)?$" "$work/$p.files" || fail "$p has no README"
  [ -f "/usr/share/doc/$p/copyright" ] || fail "$p has no copyright file"
done

echo "== systemd-analyze verify"
for unit in quorvel-responder quorvel-report-service; do
  file="$(grep -m1 "/systemd/system/$unit.service\$" "$work/$unit.files")" || fail "$unit.service not installed"
  # verify reads the unit as systemd would, with the installed binary; any
  # warning about the unit file counts.
  systemd-analyze verify "$file" > "$work/verify.txt" 2>&1 || { cat "$work/verify.txt"; fail "$unit: verify failed"; }
  if grep -i "$unit" "$work/verify.txt"; then fail "$unit: systemd-analyze warns"; fi
  echo "$unit.service: verified"
  # Installed but not configured: the unit's conditions fail, so systemd
  # skips it at install and at boot rather than starting it.
  mapfile -t conditions < <(grep '^Condition' "$file")
  [ ${#conditions[@]} -gt 0 ] || fail "$unit: no condition on its configuration"
  if systemd-analyze condition "${conditions[@]}" >/dev/null 2>&1; then
    fail "$unit would start unconfigured"
  fi
  cp "$file" "$work/$unit.unit"
done

echo "== manual pages, versions, the owner tables' fetch"
for p in quorvel-responder quorvel-report-service; do
  man -w "$p" | grep -q "/usr/share/man/man8/$p.8" || fail "man $p finds no page"
  # What a provider reads: the page formats, and names the options.
  man "$p" 2>/dev/null | grep -q -- "--version" || fail "man $p does not show the page"
  version="$("/usr/bin/$p" --version)"
  echo "$p --version: $version"
  [[ "$version" =~ ^$p\ [0-9]+\.[0-9]+\.[0-9]+ ]] || fail "$p --version says \"$version\""
done
[ -x /usr/lib/quorvel/fetch-ip-owners ] || fail "fetch-ip-owners is not installed"
for unit in quorvel-ip-owners.service quorvel-ip-owners.timer; do
  file="$(grep -m1 "/systemd/system/$unit\$" "$work/quorvel-report-service.files")" ||
    fail "$unit not installed"
  systemd-analyze verify "$file" > "$work/verify.txt" 2>&1 || { cat "$work/verify.txt"; fail "$unit: verify failed"; }
  if grep -i "quorvel" "$work/verify.txt"; then fail "$unit: systemd-analyze warns"; fi
done
# Off until the provider enables it: it reaches out to the npm registry.
if find /etc/systemd/system -name 'quorvel-ip-owners.*' | grep .; then
  fail "the owner tables' timer is enabled at install"
fi
grep -q '^User=_quorvel-ip-owners$' /lib/systemd/system/quorvel-ip-owners.service ||
  fail "quorvel-ip-owners.service does not name its own user"
getent passwd _quorvel-ip-owners >/dev/null || fail "no user _quorvel-ip-owners after install"
# Exposure by systemd-analyze: the daemons as before this check was written
# (1.6), the fetch at 2.0 at most.
for check in quorvel-responder.service:1.6 quorvel-report-service.service:1.6 quorvel-ip-owners.service:2.0; do
  unit="${check%%:*}"
  most="${check##*:}"
  score="$(systemd-analyze security --offline=yes "/lib/systemd/system/$unit" 2>/dev/null |
    sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')"
  echo "$unit: exposure $score (at most $most)"
  [ -n "$score" ] || fail "$unit: no exposure level"
  awk -v s="$score" -v m="$most" 'BEGIN { exit !(s <= m) }' || fail "$unit: exposure $score above $most"
done

echo "== the management listener: off as installed, documented, no more exposure when on"
options="$(grep '^QUORVEL_RESPONDER_OPTIONS=' /etc/quorvel/responder.conf)"
if grep -q -- --management <<<"$options$(grep '^ExecStart=' /lib/systemd/system/quorvel-responder.service)"; then
  fail "the management listener is on as installed"
fi
dropin=/usr/share/doc/quorvel-responder/examples/management.conf
[ -f "$dropin" ] || fail "no example drop-in $dropin"
grep -qx 'net.ipv4.ping_group_range = 61184 65519' /usr/share/doc/quorvel-responder/examples/management-ping.conf ||
  fail "no example sysctl.d file for the traces' ICMP sockets"
grep -qx 'LoadCredential=management-key:/etc/quorvel/responder-management.key' "$dropin" ||
  fail "the drop-in does not load the management key"
for doc in /etc/quorvel/responder.conf "$dropin"; do
  grep -q 'responder-management.key' "$doc" || fail "$doc does not say where the key goes"
done
grep -q 'openssl rand -hex 16 > /etc/quorvel/responder-management.key' /etc/quorvel/responder.conf ||
  fail "responder.conf does not say how to make the key"
# The installed page itself, not a formatted copy man may have cached from
# an earlier install (the packages' files carry one fixed date); read whole
# first: grep -q would stop man midway, and pipefail count that.
page="$(man -l "$(man -w quorvel-responder)" 2>/dev/null)"
grep -q 'responder-management.key' <<<"$page" || fail "man page lacks the key"
# The unit with the drop-in applied scores as the unit alone.
mkdir "$work/with-management"
sed '/^\[Service\]$/r '<(grep '^LoadCredential=' "$dropin") /lib/systemd/system/quorvel-responder.service \
  > "$work/with-management/quorvel-responder.service"
grep -q '^LoadCredential=management-key:' "$work/with-management/quorvel-responder.service" ||
  fail "the drop-in's line did not reach the unit's copy"
score="$(systemd-analyze security --offline=yes "$work/with-management/quorvel-responder.service" 2>/dev/null |
  sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')"
echo "quorvel-responder.service with the management drop-in: exposure $score (at most 1.6)"
[ -n "$score" ] && awk -v s="$score" 'BEGIN { exit !(s <= 1.6) }' || fail "exposure $score with the drop-in"

# Starts the installed service binaries in a network namespace as their units
# would, checks they answer, stops them. Runs as a script of its own inside
# `unshare --net`.
cat > "$work/run-services.sh" <<'SCRIPT'
set -euo pipefail
work="$1"; data="$2"; root="$3"
ip link set lo up
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done' EXIT

# The responder: ExecStart=/usr/bin/quorvel-responder --port ${QUORVEL_RESPONDER_PORTS}
#   $QUORVEL_RESPONDER_OPTIONS --key-file %d/key
( set -a; . /etc/quorvel/responder.conf
  exec /usr/bin/quorvel-responder --port "$QUORVEL_RESPONDER_PORTS" $QUORVEL_RESPONDER_OPTIONS \
    --key-file /etc/quorvel/responder.key ) 2> "$work/responder.log" &
pids+=($!)
# The report service: QUORVEL_DATA=%S/quorvel-report-service, the example
# configuration as environment, the password as a credential.
( set -a; . /etc/quorvel/report-service.conf; QUORVEL_DATA="$data"
  exec /usr/bin/quorvel-report-service --support-password-file /etc/quorvel/report-service.password
) 2> "$work/service.log" &
pids+=($!)

# Wait for both to say they listen (generous bound; the machine may be busy).
for i in $(seq 1 600); do
  if grep -q "started:" "$work/responder.log" && grep -q "listening on" "$work/service.log"; then break; fi
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null || { cat "$work"/*.log; exit 1; }; done
  sleep 0.1
done
cat "$work/responder.log" "$work/service.log"
port="$(. /etc/quorvel/responder.conf; echo "${QUORVEL_RESPONDER_PORTS%%,*}")"
python3 "$root/tests/release/handshake.py" 127.0.0.1 "$port" /etc/quorvel/responder.key
# As installed, nothing listens for management requests.
if grep -q "management" "$work/responder.log"; then
  echo "debian_packages: the responder opened a management listener as installed" >&2; exit 1
fi
# Turned on as responder.conf says, with a key made as it says: the
# responder takes the key and listens on the port.
if [ -f /etc/quorvel/responder-management.key ]; then
  ( set -a; . /etc/quorvel/responder.conf
    exec /usr/bin/quorvel-responder --port 27215 --key-file /etc/quorvel/responder.key \
      --management-port 27900 --management-bind 127.0.0.1 \
      --management-key-file /etc/quorvel/responder-management.key ) 2> "$work/management.log" &
  pids+=($!)
  for i in $(seq 1 300); do
    grep -q "listening on .*27900" "$work/management.log" && break
    kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/management.log"; exit 1; }
    sleep 0.1
  done
  cat "$work/management.log"
  grep -q "listening on .*27900" "$work/management.log"
fi
listen="$(. /etc/quorvel/report-service.conf; echo "$QUORVEL_LISTEN")"
health="$(curl -sS --max-time 10 "http://$listen/healthz")"
echo "GET /healthz: $health"
[ "$health" = '{"status":"ok"}' ]
version="$(curl -sS --max-time 10 "http://$listen/api/version")"
echo "GET /api/version: $version"
SCRIPT

run_services() {
  unshare --net bash "$work/run-services.sh" "$work" "$data" "$root" || fail "installed services do not answer"
}

echo "== configure and start"
# What the provider does: the key and the password beside the example
# configuration; the data folder is the unit's StateDirectory.
head -c 24 /dev/urandom | base64 | head -c 32 > /etc/quorvel/responder.key
echo "support-password-of-the-test" > /etc/quorvel/report-service.password
chmod 600 /etc/quorvel/responder.key /etc/quorvel/report-service.password
# The management key as responder.conf says to make it.
sh -c "$(sed -n 's/^#   sudo sh -c .\(umask 077; openssl rand -hex 16 > [^ ]*\).$/\1/p' /etc/quorvel/responder.conf)"
[ "$(stat -c %a /etc/quorvel/responder-management.key)" = 600 ] || fail "the made management key is not 0600"
mkdir -m 700 "$data"
for unit in quorvel-responder quorvel-report-service; do
  mapfile -t conditions < <(grep '^Condition' "$work/$unit.unit")
  systemd-analyze condition "${conditions[@]}" >/dev/null 2>&1 || fail "$unit stays skipped once configured"
done
run_services
[ -f "$data/reports.db" ] || fail "no reports.db in $data"

echo "== upgrade keeps configuration and data"
sed -i 's/^QUORVEL_RESPONDER_PORTS=.*/QUORVEL_RESPONDER_PORTS=27115/' /etc/quorvel/responder.conf
cp /etc/quorvel/responder.key "$work/key.before"
sha256sum "$data/reports.db" > "$work/db.sum"
for deb in "$responder_deb" "$service_deb"; do
  # The same package with a higher version: what the next release is to dpkg.
  rm -rf "$work/unpacked"
  dpkg-deb -R "$deb" "$work/unpacked"
  sed -i 's/^Version: \(.*\)$/Version: \1+upgrade1/' "$work/unpacked/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$work/unpacked" "$work/next.deb" >/dev/null
  dpkg -i --force-confold "$work/next.deb"
done
grep -q '^QUORVEL_RESPONDER_PORTS=27115$' /etc/quorvel/responder.conf || fail "upgrade replaced the edited configuration"
cmp -s /etc/quorvel/responder.key "$work/key.before" || fail "upgrade lost the key"
sha256sum -c --quiet "$work/db.sum" || fail "upgrade changed the data"
run_services

echo "== purge"
dpkg --purge quorvel-responder quorvel-report-service
left=()
while read -r path; do
  [ -e "$path" ] || continue
  # dpkg lists the root itself as "/.".
  [ "$path" = "/." ] && continue
  # Folders shared with the system (/usr/bin, /lib/systemd/system...) stay.
  [ -d "$path" ] && [ -n "$(dpkg -S "$path" 2>/dev/null)" ] && continue
  left+=("$path")
done < <(cat "$work/quorvel-responder.files" "$work/quorvel-report-service.files")
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
[ ! -e /etc/quorvel ] || fail "/etc/quorvel left after purge: $(ls -A /etc/quorvel)"
if find /etc/systemd /var/lib/systemd /var/lib/dpkg/info -name '*quorvel*' 2>/dev/null | grep .; then
  fail "systemd or dpkg state left after purge"
fi
sha256sum -c --quiet "$work/db.sum" || fail "purge touched the reports"
echo "debian_packages: installed, started, upgraded and purged; $data kept: $(ls "$data")"
