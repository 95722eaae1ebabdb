#!/usr/bin/env bash
# A manual page against its binary's --help: the same options, each with
# its environment variable where --help names one, and a page that man
# formats without a warning at 80 columns (what lintian checks).
#   tests/man_page_options.sh BINARY PAGE
set -euo pipefail
binary="$1"
page="$2"
fail() {
  echo "man_page_options: $(basename "$page"): $*" >&2
  exit 1
}
help="$("$binary" --help)"
# The page as a reader sees it, with the roff escapes gone.
warnings="$(mktemp)"
trap 'rm -f "$warnings"' EXIT
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$page" >/dev/null 2>"$warnings" || true
[ ! -s "$warnings" ] || fail "man warns: $(cat "$warnings")"
# The options --help lists (its lines "  --name ...") and those the page
# gives an entry of its own (a .TP tag).
listed() { grep -oE '^  --[a-z][a-z0-9-]*' | sed 's/^ *//' | sort -u; }
entries() {
  awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' "$page" | grep -E '^\.BI? ' |
    sed -E 's/^\.BI? "?//; s/\\-/-/g; s/[ "].*//' | grep -E '^--' | sort -u
}
variables() { grep -oE 'QUORVEL_[A-Z_]+' | sort -u; }
missing="$(comm -23 <(listed <<<"$help") <(entries))"
[ -z "$missing" ] || fail "options of --help without an entry on the page: $missing"
extra="$(comm -13 <(listed <<<"$help") <(entries))"
[ -z "$extra" ] || fail "entries on the page that --help does not list: $extra"
missing="$(comm -23 <(variables <<<"$help") <(variables <"$page"))"
[ -z "$missing" ] || fail "variables of --help missing from the page: $missing"
echo "$(basename "$page"): $(entries | wc -l) options, as --help lists them"
