#!/bin/sh
# Builds seed corpora for the fuzz targets with the peer tools, into
# DIR/read_all, DIR/filter_<name>, DIR/format_<name> and DIR/tar_header.
# Nothing is fetched: every seed is made here from a few small files. Set
# HEMLO to a built hemlo to add its mtree output as well.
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
    zstd -q -c "$p" > "$out/read_all/$b.zst" || true
    lz4 -q -c "$p" > "$out/read_all/$b.lz4" || true
done

for name in gzip bzip2 xz lzma compress zstd lz4; do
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
    zstd -q -c "$p" > "$out/filter_zstd/$b.zst" || true
    zstd -q -19 --no-check -c < "$p" > "$out/filter_zstd/$b.19.zst" || true
    lz4 -q -c "$p" > "$out/filter_lz4/$b.lz4" || true
    lz4 -q -BD -BX -B4 -c "$p" > "$out/filter_lz4/$b.bx.lz4" || true
    lz4 -q -l -c "$p" > "$out/filter_lz4/$b.legacy.lz4" || true
done
# Skippable frames in front of and between the frames of both formats.
printf '\120\052\115\030\004\000\000\000skip' > skip
cat skip "$out/filter_zstd/a.txt.zst" skip "$out/filter_zstd/b.bin.zst" > "$out/filter_zstd/skippable.zst" || true
cat skip "$out/filter_lz4/a.txt.lz4" skip "$out/filter_lz4/b.bin.legacy.lz4" > "$out/filter_lz4/skippable.lz4" || true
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

# ---------------------------------------------------------------- other formats
# Each lands in read_all as it is, in filter_<name> for the two filters, and
# in format_<name> behind the two control bytes the format target reads
# (block size, then skip/data/scratch choices).
mkdir -p more/zip more/iso9660 more/ar more/mtree more/xar more/uu more/rpm
(cd src && zip -qr "$work/more/zip/zip-r.zip" a.txt dir empty link) || true
(cd src && zip -qr -y -0 "$work/more/zip/stored-symlink.zip" a.txt link dir) || true
(cd src && printf 'piped\n' | zip -q "$work/more/zip/stream.zip" -) || true
python3 - "$work/more/zip" <<'PY'
import io, sys, zipfile
out = sys.argv[1]
class Unseekable(io.RawIOBase):
    # A pipe-like sink, so zipfile writes data descriptors after each body.
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
for name, method in (("py-deflate", zipfile.ZIP_DEFLATED), ("py-stored", zipfile.ZIP_STORED)):
    with open(f"{out}/{name}.zip", "wb") as f:
        with zipfile.ZipFile(f, "w", method) as z:
            z.writestr("a.txt", "hello\n")
            z.writestr("dir/", "")
            z.writestr("dir/b.bin", b"x" * 3000)
    with open(f"{out}/{name}-stream.zip", "wb") as f:
        with zipfile.ZipFile(Unseekable(f), "w", method) as z:
            z.writestr("a.txt", "hello\n")
            with z.open("dir/b.bin", "w") as w:
                w.write(b"x" * 3000)
PY
# Images end in many empty sectors; cut them after the last one that holds
# anything, so the seeds stay small.
trim_iso() {
    python3 - "$1" <<'PY'
import sys
p = sys.argv[1]
d = open(p, "rb").read()
end = 0
for i in range(0, len(d), 2048):
    if any(d[i:i + 2048]):
        end = i + 2048
open(p, "wb").write(d[:end])
PY
}
mkdir -p isosrc/d
printf 'hello\n' > isosrc/a.txt
printf 'deep\n' > isosrc/d/b.txt
ln -s a.txt isosrc/link
head -c 6000 /dev/zero | tr '\0' 'z' > isosrc/d/z.bin
for v in plain:"" rr:"-R" rrjoliet:"-R -J" joliet:"-J"; do
    # shellcheck disable=SC2086
    genisoimage -quiet ${v#*:} -o "more/iso9660/${v%%:*}.iso" isosrc 2>/dev/null || true
done
if command -v mkzftree >/dev/null 2>&1 && mkzftree isosrc zftree 2>/dev/null; then
    genisoimage -quiet -R -z -o more/iso9660/zisofs.iso zftree 2>/dev/null || true
fi
for i in more/iso9660/*.iso; do [ -f "$i" ] && trim_iso "$i"; done
(cd src && ar rc "$work/more/ar/plain.a" a.txt empty) 2>/dev/null || true
(cd src && ar rcS "$work/more/ar/long.a" a.txt "${long#src/}") 2>/dev/null || true
(cd src && mtree -c -p . -k type,mode,uid,gid,size,link,time 2>/dev/null |
    sed '1s/^/#mtree\n/' > "$work/more/mtree/mtree-c.mtree") || true
printf '#mtree\n/set type=file mode=0644\na.txt size=6\ndir type=dir\ndir/b.bin size=3000\n..\nlink type=link link=a.txt\n' \
    > more/mtree/set.mtree
if [ -n "${HEMLO:-}" ] && [ -x "$HEMLO" ]; then
    (cd src && "$HEMLO" --format mtree -cf "$work/more/mtree/hemlo.mtree" a.txt dir link) 2>/dev/null || true
fi
python3 - "$work/more/xar" <<'PY'
import hashlib, struct, sys, zlib
out = sys.argv[1]
def xar(files, cksum):
    # Header, zlib'd table of contents, then the heap: the checksum of the
    # compressed table first, then the file bodies.
    alg, size = {"sha1": (1, 20), "md5": (2, 16), "none": (0, 0)}[cksum]
    heap, entries, fid = b"", [], 1
    off = size
    for name, body, enc in files:
        if body is None:
            entries.append(f'<file id="{fid}"><name>{name}</name><type>directory</type>'
                           f'<mode>0755</mode></file>')
        else:
            packed = zlib.compress(body) if enc == "gzip" else body
            style = "application/x-gzip" if enc == "gzip" else "application/octet-stream"
            entries.append(
                f'<file id="{fid}"><name>{name}</name><type>file</type><mode>0644</mode>'
                f'<uid>0</uid><gid>0</gid><mtime>2001-02-03T04:05:06Z</mtime><data>'
                f'<length>{len(packed)}</length><offset>{off}</offset><size>{len(body)}</size>'
                f'<encoding style="{style}"/>'
                f'<archived-checksum style="sha1">{hashlib.sha1(packed).hexdigest()}</archived-checksum>'
                f'<extracted-checksum style="sha1">{hashlib.sha1(body).hexdigest()}</extracted-checksum>'
                f'</data></file>')
            heap += packed
            off += len(packed)
        fid += 1
    ck = (f'<checksum style="{cksum}"><offset>0</offset><size>{size}</size></checksum>'
          if alg else "")
    toc = (f'<?xml version="1.0" encoding="UTF-8"?><xar><toc>'
           f'<creation-time>2001-02-03T04:05:06</creation-time>{ck}{"".join(entries)}'
           f'</toc></xar>').encode()
    ztoc = zlib.compress(toc)
    digest = {1: hashlib.sha1, 2: hashlib.md5}[alg](ztoc).digest() if alg else b""
    return struct.pack(">4sHHQQI", b"xar!", 28, 1, len(ztoc), len(toc), alg) + ztoc + digest + heap
files = [("a.txt", b"hello\n", "none"), ("dir", None, None), ("b.bin", b"x" * 3000, "gzip")]
open(f"{out}/sha1.xar", "wb").write(xar(files, "sha1"))
open(f"{out}/md5.xar", "wb").write(xar(files[:1], "md5"))
open(f"{out}/nocksum.xar", "wb").write(xar(files[2:], "none"))
PY
uuencode gnu.tar < plain/gnu.tar > more/uu/gnu.tar.uu
uuencode -m gnu.tar < plain/gnu.tar > more/uu/gnu.tar.b64
gzip -c plain/newc.cpio | uuencode newc.cpio.gz > more/uu/newc.cpio.gz.uu
python3 - "$work/plain/newc.cpio" "$work/more/rpm" <<'PY'
import gzip, struct, sys
cpio, out = sys.argv[1], sys.argv[2]
payload = gzip.compress(open(cpio, "rb").read())
def header(tags):
    # Index entries, then the store; the intro carries both counts.
    index, store = b"", b""
    for tag, typ, value in tags:
        index += struct.pack(">IIII", tag, typ, len(store), 1)
        store += value
    return b"\x8e\xad\xe8\x01\0\0\0\0" + struct.pack(">II", len(tags), len(store)) + index + store
lead = b"\xed\xab\xee\xdb\x03\x00\x00\x00" + b"\x00\x01" + b"fake-1.0".ljust(66, b"\0")
lead += struct.pack(">HH", 1, 5) + b"\0" * 16
sig = header([(1000, 4, struct.pack(">I", len(payload)))])
sig += b"\0" * (-len(sig) % 8)
main = header([(1000, 6, b"fake\0"), (1124, 6, b"cpio\0"), (1125, 6, b"gzip\0")])
open(f"{out}/fake.rpm", "wb").write(lead + sig + main + payload)
PY
for d in zip iso9660 ar mtree xar; do
    mkdir -p "$out/format_$d"
    for p in more/$d/*; do
        [ -f "$p" ] || continue
        b=$(basename "$p")
        cp "$p" "$out/read_all/"
        { printf '\014\117'; cat "$p"; } > "$out/format_$d/$b"
        { printf '\362\002'; cat "$p"; } > "$out/format_$d/$b.big"
        gzip -c "$p" | { printf '\005\007'; cat; } > "$out/format_$d/$b.gz"
    done
done
for d in cpio tar; do
    mkdir -p "$out/format_$d"
    for p in plain/*.$d; do
        b=$(basename "$p")
        { printf '\014\117'; cat "$p"; } > "$out/format_$d/$b"
    done
done
mkdir -p "$out/filter_uu" "$out/filter_rpm"
cp more/uu/* "$out/filter_uu/"
cp more/uu/* more/rpm/* "$out/read_all/"
cp more/rpm/* "$out/filter_rpm/"
