#!/usr/bin/env bash
# The manual page lints clean with groff and mandoc and renders with man.
# Exits 77 (skipped) when a formatter is missing.
set -euo pipefail
page=$1
for tool in groff mandoc man; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
warnings=$(groff -man -ww -z "$page" 2>&1)
[[ -z "$warnings" ]] || { echo "groff -man -ww -z:"; echo "$warnings"; exit 1; }
warnings=$(mandoc -T lint "$page" 2>&1) || true
[[ -z "$warnings" ]] || { echo "mandoc -T lint:"; echo "$warnings"; exit 1; }
rendered=$(MANWIDTH=80 man -l "$page" 2>&1)
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES \
               "SEE ALSO"; do
    grep -qx "$heading" <<<"$rendered" || { echo "man -l: no section $heading"; exit 1; }
done
grep -q "dravelin - plan a bootable DOS partition on /dev/qvsd" <<<"$rendered" ||
    { echo "man -l: no NAME line"; exit 1; }
echo "manual page clean"
