#!/usr/bin/env bash
# cmake --install puts the binary in PREFIX/sbin and the page in
# PREFIX/share/man/man8.
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/dravelin-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
[[ -x $prefix/sbin/dravelin ]] || { echo "no $prefix/sbin/dravelin"; exit 1; }
[[ -f $prefix/share/man/man8/dravelin.8 ]] || { echo "no $prefix/share/man/man8/dravelin.8"; exit 1; }
echo "installed:"
(cd "$prefix" && find . -type f | sort)
