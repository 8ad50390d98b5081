#!/usr/bin/env bash
# cmake --install puts the tool, dravelin-apply, their compressed manual
# pages, the sfdisk wrapper and the copyright file in place, and nothing else: once under a
# --prefix, once under DESTDIR with the configured prefix, whose helper
# directory the page then names.  The directories are 0755 even under
# umask 002.
#
#   install_test.sh BUILD_DIR CONFIGURED_PREFIX
set -euo pipefail
build=$1
configured=$2
source_tree=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d /tmp/dravelin-install-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

expected="./sbin/dravelin
./sbin/dravelin-apply
./libexec/dravelin/sfdisk
./share/doc/dravelin/copyright
./share/man/man8/dravelin.8.gz
./share/man/man8/dravelin-apply.8.gz"

# The installed tree under ROOT: exactly the expected files, the programs
# executable, the wrapper as it stands in the source tree.
check_tree() {
    local root=$1
    local found
    found=$(cd "$root" && find . -type f -o -type l | sort)
    if [[ "$found" != "$(sort <<<"$expected")" ]]; then
        echo "installed under $root:"
        echo "$found"
        echo "expected:"
        echo "$expected"
        exit 1
    fi
    for program in sbin/dravelin sbin/dravelin-apply libexec/dravelin/sfdisk; do
        [[ -x $root/$program ]] || { echo "$root/$program is not executable"; exit 1; }
    done
    cmp "$root/libexec/dravelin/sfdisk" "$source_tree/apply/sfdisk"
    gzip -t "$root/share/man/man8/dravelin.8.gz" "$root/share/man/man8/dravelin-apply.8.gz"
    local modes
    modes=$(find "$root" -type d ! -perm 0755 -printf '%m %p\n')
    [[ -z "$modes" ]] || { echo "directories not 0755:"; echo "$modes"; exit 1; }
}

umask 002
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_tree "$scratch/prefix"

DESTDIR=$scratch/destdir cmake --install "$build" >/dev/null
outside=$(cd "$scratch/destdir" && find . -type f | grep -v "^\.$configured/" || true)
[[ -z "$outside" ]] || { echo "installed outside $configured:"; echo "$outside"; exit 1; }
check_tree "$scratch/destdir$configured"
# The pages are unpacked whole before they are searched: grep -q stops at
# the first match, and a zcat still writing to it would fail the pipeline.
page_text() { zcat "$scratch/destdir$configured/share/man/man8/$1.8.gz"; }
command="PATH=$configured/libexec/dravelin:\$PATH bash /root/tovrel/sfdisk.sh"
grep -qF -- "$command" <<<"$(page_text dravelin)" ||
    { echo "the installed page does not say: $command"; exit 1; }
helper="$configured/libexec/dravelin/sfdisk"
grep -qF -- "$helper" <<<"$(page_text dravelin-apply)" ||
    { echo "the installed dravelin-apply page does not name $helper"; exit 1; }
echo "installed under --prefix and DESTDIR:"
echo "$expected"
