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
