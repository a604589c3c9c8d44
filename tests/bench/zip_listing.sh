#!/bin/sh
# Benchmark, not a test: lists a zip of 100,000 tiny members with hemlo
# from the file (central directory read) and from a pipe (local headers
# only), and with unzip -Z1, and prints the best of several runs of each.
# Usage: tests/bench/zip_listing.sh path/to/hemlo [runs]
set -eu
hemlo=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
runs=${2:-10}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
python3 - <<'PY'
import zipfile
with zipfile.ZipFile('many.zip', 'w') as z:
    for i in range(100000):
        z.writestr('dir%d/file%d.txt' % (i // 1000, i), 'x%d\n' % i)
PY
best() {
    b=
    i=0
    while [ "$i" -lt "$runs" ]; do
        s=$(date +%s%N)
        sh -c "$1" >/dev/null 2>&1
        e=$(date +%s%N)
        t=$(( (e - s) / 1000 ))
        if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
        i=$((i + 1))
    done
    echo "$b"
}
directory=$(best "'$hemlo' -tf many.zip")
stream=$(best "cat many.zip | '$hemlo' -tf -")
peer=$(best "unzip -Z1 many.zip")
echo "hemlo -tf many.zip        ${directory} us"
echo "cat many.zip | hemlo -tf - ${stream} us"
echo "unzip -Z1 many.zip        ${peer} us"
awk -v d="$directory" -v s="$stream" -v p="$peer" 'BEGIN {
    printf "hemlo / unzip -Z1: %.2f; central directory pass: %+.1f%% of the streamed listing\n", d / p, (d - s) * 100 / s }'
