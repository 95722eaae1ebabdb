#!/usr/bin/env bash
# The alert rules load, each fires where it should and stays quiet where it
# should not (alerts_test.yml), and the example prometheus.yml loads with
# them (its files pointed at a temporary folder).
set -euo pipefail
dir="$(cd "$(dirname "$0")/../../deploy/prometheus" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

promtool check rules "$dir/alerts.yml"
(cd "$dir" && promtool test rules alerts_test.yml)

cp "$dir/alerts.yml" "$work/quorvel-alerts.yml"
echo example-password > "$work/quorvel-support-password"
sed -e "s|/etc/prometheus/|$work/|" "$dir/prometheus.yml" > "$work/prometheus.yml"
promtool check config "$work/prometheus.yml"
