#!/usr/bin/env bash
# A manual page as built (dravelin.8 or dravelin-apply.8) lints clean with
# groff and mandoc, renders with man, has its sections, and names the
# installed sfdisk wrapper and the project's version.
# Exits 77 (skipped) when a formatter is missing.
#
#   man_page_test.sh PAGE HELPER_DIR VERSION
set -euo pipefail
# The page is read as it renders for everyone, whatever the caller's
# locale, language or man settings: plain ASCII, in the C locale, which
# the checks' own grep and tr use too.
export LC_ALL=C
unset LANGUAGE MANOPT MANROFFOPT MAN_KEEP_FORMATTING
page=$1
helper_dir=$2
version=$3
name=$(basename "$page" .8)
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
rendered=$(MANWIDTH=80 man -E ascii -l "$page" 2>&1)
case "$name" in
    dravelin)
        headings=(NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" NOTES
                  EXAMPLES "SEE ALSO" AUTHORS "REPORTING BUGS")
        summary="dravelin - plan a bootable DOS partition on /dev/qvsd"
        ;;
    dravelin-apply)
        headings=(NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES
                  "SEE ALSO" AUTHORS "REPORTING BUGS")
        summary="dravelin-apply - apply the partition plan of dravelin"
        ;;
    *)
        echo "no such page: $name"
        exit 1
        ;;
esac
for heading in "${headings[@]}"; do
    grep -qx "$heading" <<<"$rendered" || { echo "man -l: no section $heading"; exit 1; }
done
# Blanks squeezed: man justifies the lines.  (Squeezed apart from the
# search: grep -q stops at the first match, and a tr still writing to it
# would fail the pipeline.)
squeezed=$(tr -s ' ' <<<"$rendered")
grep -qF "$summary" <<<"$squeezed" || { echo "man -l: no NAME line: $summary"; exit 1; }
upper=$(tr a-z A-Z <<<"$name")
grep -q "dravelin $version .*$upper(8)$" <<<"$rendered" ||
    { echo "man -l: the footer does not give version $version"; exit 1; }
if [[ $name == dravelin ]]; then
    # The command a reader copies, once where the script is explained and
    # once in the examples; the helper itself under FILES; dravelin-apply
    # where the examples apply the plan and under SEE ALSO.
    command="PATH=$helper_dir:\$PATH bash /root/tovrel/sfdisk.sh"
    [[ $(grep -cF -- "$command" <<<"$rendered") -eq 2 ]] ||
        { echo "man -l: not twice: $command"; exit 1; }
    grep -q "^ *dravelin-apply$" <<<"$rendered" ||
        { echo "man -l: the examples do not run dravelin-apply"; exit 1; }
    grep -q "dravelin-apply(8)" <<<"$rendered" ||
        { echo "man -l: no reference to dravelin-apply(8)"; exit 1; }
fi
grep -qx "  *$helper_dir/sfdisk" <<<"$rendered" ||
    { echo "man -l: no FILES entry $helper_dir/sfdisk"; exit 1; }
grep -q "@" "$page" && { echo "$page: a placeholder was left unfilled"; grep -n "@" "$page"; exit 1; }
echo "manual page $name clean"
