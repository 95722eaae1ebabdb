#!/usr/bin/env bash
# deploy/nginx/quorvel-report-service.conf passes `nginx -t` as shipped, with
# only the certificate paths pointed at a throw-away certificate (the real
# ones come from the provider's ACME client).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
site="$root/deploy/nginx/quorvel-report-service.conf"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=reports.example.net \
  -keyout "$work/privkey.pem" -out "$work/fullchain.pem" 2>/dev/null
sed -e "s|/etc/letsencrypt/live/reports.example.net/|$work/|" "$site" > "$work/site.conf"
if grep -q /etc/letsencrypt "$work/site.conf"; then
  echo "nginx_site: certificate paths not where expected" >&2
  exit 1
fi
cat > "$work/nginx.conf" <<CONF
pid $work/nginx.pid;
error_log $work/error.log;
events {}
http {
    access_log off;
    include /etc/nginx/mime.types;
    include $work/site.conf;
}
CONF
nginx -t -p "$work" -c "$work/nginx.conf"

# Then run it: the site on loopback ports in front of a real service that
# trusts nginx's user header. A client's own user header or forwarded
# address must never reach the service through the site.
service="${QUORVEL_REPORT_SERVICE:-$root/build/dev/quorvel-report-service}"
if [ ! -x "$service" ]; then
  echo "nginx_site: no report service at $service to run the site against" >&2
  exit 1
fi
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
service_port=$(free_port)
https_port=$(free_port)
sed -i -e "s|listen 443 ssl http2;|listen 127.0.0.1:$https_port ssl http2;|" \
  -e "s|listen \[::\]:443 ssl http2;||" -e "s|listen 80;|listen 127.0.0.1:$(free_port);|" \
  -e "s|listen \[::\]:80;||" -e "s|127.0.0.1:8080|127.0.0.1:$service_port|" "$work/site.conf"
mkdir -p "$work/data"
printf 'site-test-password-0123\n' > "$work/password"
chmod 600 "$work/password"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
"$service" --data "$work/data" --listen "127.0.0.1:$service_port" \
  --public-url "https://reports.example.net" --support-password-file "$work/password" \
  --trusted-proxies 127.0.0.1 --trusted-user-header X-Forwarded-User \
  > "$work/service.log" 2>&1 &
pids+=($!)
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' 2> "$work/nginx.out" &
pids+=($!)
for _ in $(seq 100); do
  if curl -sk -o /dev/null "https://127.0.0.1:$https_port/healthz" -H 'Host: reports.example.net' &&
     curl -s -o /dev/null "http://127.0.0.1:$service_port/healthz"; then
    break
  fi
  sleep 0.2
done
status() { curl -sk -o /dev/null -w '%{http_code}' "$@" -H 'Host: reports.example.net'; }
failed=0
expect() {
  local want="$1" what="$2" got
  shift 2
  got=$(status "$@")
  if [ "$got" != "$want" ]; then
    echo "nginx_site: $what: status $got, expected $want" >&2
    failed=1
  fi
}
expect 200 "health through the site" "https://127.0.0.1:$https_port/healthz"
expect 401 "a client's X-Forwarded-User through the site" \
  "https://127.0.0.1:$https_port/support" -H 'X-Forwarded-User: alice'
expect 401 "a client's X-Forwarded-User twice through the site" \
  "https://127.0.0.1:$https_port/support" -H 'X-Forwarded-User: alice' -H 'X-Forwarded-User: bob'
expect 200 "the password through the site" \
  "https://127.0.0.1:$https_port/support" -u support:site-test-password-0123
# A forged forwarded address never becomes the client the service logs.
status "https://127.0.0.1:$https_port/support" -u support:site-test-password-0123 \
  -H 'X-Forwarded-For: 198.51.100.99' > /dev/null
sleep 0.3
if grep -q 198.51.100.99 "$work/service.log"; then
  echo "nginx_site: a client's X-Forwarded-For reached the service's log" >&2
  failed=1
fi
if grep -q "user alice" "$work/service.log"; then
  echo "nginx_site: a client's user header signed someone in" >&2
  failed=1
fi
# The service itself honours the header from nginx's address: the site must
# be what stops a client's copy.
expect 200 "the user header straight from the proxy's address" \
  "http://127.0.0.1:$service_port/support" -H 'X-Forwarded-User: carol'
if ! grep -q "user carol" "$work/service.log"; then
  echo "nginx_site: the service did not honour its trusted proxy's header: the checks above prove nothing" >&2
  failed=1
fi
if [ "$failed" -ne 0 ]; then
  cat "$work/service.log" "$work/nginx.out" >&2
  exit 1
fi
echo "nginx_site: the site clears client user headers and forwarded addresses"
