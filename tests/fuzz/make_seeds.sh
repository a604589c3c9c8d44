#!/bin/sh
# Builds seed corpora for the fuzz targets with the peer tools, into
# DIR/read_all, DIR/filter_<name> and DIR/tar_header. Nothing is fetched:
# every seed is made here from a few small files.
set -eu
out=${1:?usage: make_seeds.sh DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

mkdir -p src/dir/sub
printf 'hello\n' > src/a.txt
head -c 3000 /dev/zero | tr '\0' 'x' > src/dir/b.bin
printf '' > src/empty
ln -s a.txt src/link
ln src/a.txt src/hard
long=src/dir/sub/$(printf 'n%.0s' $(seq 1 120))
printf 'long\n' > "$long"
# A file with holes, so the sparse encodings appear.
dd if=/dev/zero of=src/sparse bs=1 count=0 seek=200000 2>/dev/null
printf 'middle' | dd of=src/sparse bs=1 seek=100000 conv=notrunc 2>/dev/null
printf 'end' | dd of=src/sparse bs=1 seek=199997 conv=notrunc 2>/dev/null

mkdir -p plain
for f in gnu posix ustar v7 oldgnu; do
    (cd src && tar --format=$f -cf "$work/plain/$f.tar" a.txt dir empty link hard 2>/dev/null) || true
done
(cd src && tar --format=gnu -S -cf "$work/plain/sparse-gnu.tar" sparse)
for v in 0.0 0.1 1.0; do
    (cd src && tar --format=posix --sparse-version=$v -S -cf "$work/plain/sparse-pax-$v.tar" sparse)
done
(cd src && tar --format=posix --pax-option=globexthdr.name=g -cf "$work/plain/pax-xattr.tar" a.txt)
for f in odc newc crc bin; do
    (cd src && find a.txt dir empty link hard | cpio -o -H $f > "$work/plain/$f.cpio" 2>/dev/null)
done

mkdir -p "$out/read_all" "$out/tar_header"
cp plain/* "$out/read_all/"
for p in plain/*; do
    b=$(basename "$p")
    gzip -9c "$p" > "$out/read_all/$b.gz"
    bzip2 -9c "$p" > "$out/read_all/$b.bz2"
    xz -c "$p" > "$out/read_all/$b.xz"
    xz --format=lzma -c "$p" > "$out/read_all/$b.lzma"
    compress -c "$p" > "$out/read_all/$b.Z" || true
done

for name in gzip bzip2 xz lzma compress; do
    mkdir -p "$out/filter_$name"
done
for p in plain/gnu.tar plain/newc.cpio src/a.txt src/dir/b.bin; do
    b=$(basename "$p")
    gzip -c "$p" > "$out/filter_gzip/$b.gz"
    gzip -c "$p" "$p" > "$out/filter_gzip/$b.twice.gz"
    bzip2 -c "$p" > "$out/filter_bzip2/$b.bz2"
    xz -c "$p" > "$out/filter_xz/$b.xz"
    xz --check=sha256 -c "$p" > "$out/filter_xz/$b.sha256.xz"
    xz --format=lzma -c "$p" > "$out/filter_lzma/$b.lzma"
    compress -c "$p" > "$out/filter_compress/$b.Z" || true
    compress -b 9 -c "$p" > "$out/filter_compress/$b.b9.Z" || true
done
# A concatenated gzip stream with a name and comment in its header.
gzip -Nc src/a.txt > "$out/filter_gzip/named.gz"

# Header blocks and pax bodies as raw seeds for the codec target.
for p in plain/*.tar; do
    b=$(basename "$p" .tar)
    head -c 512 "$p" > "$out/tar_header/$b.hdr"
done
head -c 1536 plain/posix.tar | tail -c 1024 > "$out/tar_header/pax-body"
printf '30 mtime=1234567890.123456789\n20 path=a%%2Fb%%00c\n' > "$out/tar_header/records"
printf '25 GNU.sparse.map=0,5,10,20\n' > "$out/tar_header/sparse"
