#!/usr/bin/env bash
# The manual page as built lints clean with groff and mandoc, renders with
# man, and names the installed sfdisk wrapper and the project's version.
# Exits 77 (skipped) when a formatter is missing.
#
#   man_page_test.sh PAGE HELPER_DIR VERSION
set -euo pipefail
page=$1
helper_dir=$2
version=$3
for tool in groff mandoc man; do
    command -v "$tool" >/dev/null || {
        echo "skipped: $tool is not installed"
        # DRAVELIN_TEST_NO_SKIP=1 makes a skip a failure.
        [[ "${DRAVELIN_TEST_NO_SKIP:-}" == 1 ]] && exit 1
        exit 77
    }
done
warnings=$(groff -man -ww -z "$page" 2>&1)
[[ -z "$warnings" ]] || { echo "groff -man -ww -z:"; echo "$warnings"; exit 1; }
warnings=$(mandoc -T lint "$page" 2>&1) || true
[[ -z "$warnings" ]] || { echo "mandoc -T lint:"; echo "$warnings"; exit 1; }
rendered=$(MANWIDTH=80 man -l "$page" 2>&1)
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" NOTES \
               EXAMPLES "SEE ALSO"; do
    grep -qx "$heading" <<<"$rendered" || { echo "man -l: no section $heading"; exit 1; }
done
grep -q "dravelin - plan a bootable DOS partition on /dev/qvsd" <<<"$rendered" ||
    { echo "man -l: no NAME line"; exit 1; }
grep -q "dravelin $version .*DRAVELIN(8)$" <<<"$rendered" ||
    { echo "man -l: the footer does not give version $version"; exit 1; }
# The command a reader copies, once where the script is explained and once
# in the examples; the helper itself under FILES.
command="PATH=$helper_dir:\$PATH bash /root/tovrel/sfdisk.sh"
[[ $(grep -cF -- "$command" <<<"$rendered") -eq 2 ]] ||
    { echo "man -l: not twice: $command"; exit 1; }
grep -qx "  *$helper_dir/sfdisk" <<<"$rendered" ||
    { echo "man -l: no FILES entry $helper_dir/sfdisk"; exit 1; }
grep -q "@" "$page" && { echo "$page: a placeholder was left unfilled"; grep -n "@" "$page"; exit 1; }
echo "manual page clean"
