// Public interface of the orvane archive library: handles, status codes,
// format and compression codes, reading, writing, disk access and entries.
//
// Usable from C (C99 or later) and C++: C types only, C linkage, no other
// header needed.
//
// Conventions that hold for every call below unless its comment says more:
// - A handle is one of four kinds: read handle, write handle, disk writer,
//   disk reader. Each call names the kind it takes and the states the handle
//   must be in. A call on the wrong kind of handle, or in a wrong state, is
//   a programming error: it writes "INTERNAL ERROR: Function ..." to
//   descriptor 2 and aborts the process.
// - Calls return a status (ARCHIVE_OK and the others below); the reason of
//   a failure is in archive_error_string() and archive_errno(). After
//   ARCHIVE_FATAL only archive_*_close and archive_*_finish are useful.
// - Texts and entries returned by the library belong to it: do not free
//   them. Each comment says how long they stay valid.
// - A handle is used by one thread at a time; distinct handles are
//   independent. Calls that run client callbacks or touch files may block
//   as long as those do; every other call returns at once.
#ifndef ORVANE_ARCHIVE_H
#define ORVANE_ARCHIVE_H

#ifdef __cplusplus
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <cwchar>
#else
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include <wchar.h>
#endif
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct archive archive;
typedef struct archive_entry archive_entry;
typedef struct archive_entry_linkresolver archive_entry_linkresolver;

// ---------------------------------------------------------------- versions
// Constant answers; no handle, never fail.
#define ARCHIVE_VERSION_NUMBER 2008004
#define ARCHIVE_VERSION_STRING "orvane 2.8.4"
#define ARCHIVE_API_VERSION 2
#define ARCHIVE_API_FEATURE 8

int archive_version_number(void);
int archive_version_stamp(void);
const char* archive_version_string(void);  // static text
const char* archive_version(void);         // static text
int archive_api_version(void);
int archive_api_feature(void);

// ---------------------------------------------------------------- status codes
// Where several steps each give a status, the lowest (most severe) is returned.
#define ARCHIVE_EOF 1         // no more entries, or no more data in this entry
#define ARCHIVE_OK 0
#define ARCHIVE_RETRY (-10)   // try the same call again
#define ARCHIVE_WARN (-20)    // done, but read the message
#define ARCHIVE_FAILED (-25)  // this entry failed; the handle goes on
#define ARCHIVE_FATAL (-30)   // the handle is unusable from now on

#define ARCHIVE_ERRNO_MISC (-1)
#define ARCHIVE_ERRNO_FILE_FORMAT EILSEQ
#define ARCHIVE_ERRNO_PROGRAMMER EINVAL

// ---------------------------------------------------------------- callbacks
// The client's source or sink of archive bytes. `client_data` is the pointer
// given to the open call. Each callback may block; the library calls them
// only from the call that needs the bytes.
// read: points *buffer at the next bytes and returns their count, 0 at the
//   end, or -1 after archive_set_error(). The bytes must stay valid until
//   the next read call.
typedef ssize_t (*archive_read_callback)(archive*, void* client_data, const void** buffer);
// skip: skips up to `request` bytes and returns how many it skipped (0 when
//   it cannot skip; the library then reads and discards).
typedef int64_t (*archive_skip_callback)(archive*, void* client_data, int64_t request);
// write: takes up to `length` bytes, returns the count taken or -1.
typedef ssize_t (*archive_write_callback)(archive*, void* client_data, const void* buffer, size_t length);
// open and close: ARCHIVE_OK, or ARCHIVE_FATAL after archive_set_error().
typedef int (*archive_open_callback)(archive*, void* client_data);
typedef int (*archive_close_callback)(archive*, void* client_data);
// seek: moves the input to `offset` from the start (SEEK_SET), the current
//   place (SEEK_CUR) or the end (SEEK_END) and returns the new offset from
//   the start, or a negative status after archive_set_error().
typedef int64_t (*archive_seek_callback)(archive*, void* client_data, int64_t offset, int whence);

// ---------------------------------------------------------------- compression codes
#define ARCHIVE_COMPRESSION_NONE 0
#define ARCHIVE_COMPRESSION_GZIP 1
#define ARCHIVE_COMPRESSION_BZIP2 2
#define ARCHIVE_COMPRESSION_COMPRESS 3
#define ARCHIVE_COMPRESSION_PROGRAM 4
#define ARCHIVE_COMPRESSION_LZMA 5
#define ARCHIVE_COMPRESSION_XZ 6
#define ARCHIVE_COMPRESSION_UU 7
#define ARCHIVE_COMPRESSION_RPM 8
#define ARCHIVE_COMPRESSION_ZSTD 9
#define ARCHIVE_COMPRESSION_LZ4 10

// ---------------------------------------------------------------- format codes
#define ARCHIVE_FORMAT_BASE_MASK 0xff0000
#define ARCHIVE_FORMAT_CPIO 0x10000
#define ARCHIVE_FORMAT_CPIO_POSIX (ARCHIVE_FORMAT_CPIO | 1)
#define ARCHIVE_FORMAT_CPIO_BIN_LE (ARCHIVE_FORMAT_CPIO | 2)
#define ARCHIVE_FORMAT_CPIO_BIN_BE (ARCHIVE_FORMAT_CPIO | 3)
#define ARCHIVE_FORMAT_CPIO_SVR4_NOCRC (ARCHIVE_FORMAT_CPIO | 4)
#define ARCHIVE_FORMAT_CPIO_SVR4_CRC (ARCHIVE_FORMAT_CPIO | 5)
#define ARCHIVE_FORMAT_SHAR 0x20000
#define ARCHIVE_FORMAT_SHAR_BASE (ARCHIVE_FORMAT_SHAR | 1)
#define ARCHIVE_FORMAT_SHAR_DUMP (ARCHIVE_FORMAT_SHAR | 2)
#define ARCHIVE_FORMAT_TAR 0x30000
#define ARCHIVE_FORMAT_TAR_USTAR (ARCHIVE_FORMAT_TAR | 1)
#define ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE (ARCHIVE_FORMAT_TAR | 2)
#define ARCHIVE_FORMAT_TAR_PAX_RESTRICTED (ARCHIVE_FORMAT_TAR | 3)
#define ARCHIVE_FORMAT_TAR_GNUTAR (ARCHIVE_FORMAT_TAR | 4)
#define ARCHIVE_FORMAT_ISO9660 0x40000
#define ARCHIVE_FORMAT_ISO9660_ROCKRIDGE (ARCHIVE_FORMAT_ISO9660 | 1)
#define ARCHIVE_FORMAT_ZIP 0x50000
#define ARCHIVE_FORMAT_EMPTY 0x60000
#define ARCHIVE_FORMAT_AR 0x70000
#define ARCHIVE_FORMAT_AR_GNU (ARCHIVE_FORMAT_AR | 1)
#define ARCHIVE_FORMAT_AR_BSD (ARCHIVE_FORMAT_AR | 2)
#define ARCHIVE_FORMAT_MTREE 0x80000
#define ARCHIVE_FORMAT_XAR 0xA0000

// ---------------------------------------------------------------- disk-writer flags
// For archive_write_disk_set_options and archive_read_extract; or-ed together.
#define ARCHIVE_EXTRACT_OWNER 0x0001              // restore user and group
#define ARCHIVE_EXTRACT_PERM 0x0002               // modes exactly, not limited by the umask
#define ARCHIVE_EXTRACT_TIME 0x0004               // modification and access times
#define ARCHIVE_EXTRACT_NO_OVERWRITE 0x0008       // an existing file is a failure
#define ARCHIVE_EXTRACT_UNLINK 0x0010             // remove an existing file first
#define ARCHIVE_EXTRACT_ACL 0x0020                // restore ACLs
#define ARCHIVE_EXTRACT_FFLAGS 0x0040             // restore file flags
#define ARCHIVE_EXTRACT_XATTR 0x0080              // restore extended attributes
#define ARCHIVE_EXTRACT_SECURE_SYMLINKS 0x0100    // never follow a link on the way to an entry
#define ARCHIVE_EXTRACT_SECURE_NODOTDOT 0x0200    // refuse names with ".." elements
#define ARCHIVE_EXTRACT_NO_AUTODIR 0x0400         // do not create missing parents
#define ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER 0x0800 // keep files newer than the entry
#define ARCHIVE_EXTRACT_SPARSE 0x1000             // leave runs of zeros as holes

// ---------------------------------------------------------------- every handle
// Any kind of handle, any state; these never block.
int archive_errno(archive*);  // error number of the last failure, or 0
// The last message, or "(Empty error message)". Owned by the handle; valid
// until the next call on it.
const char* archive_error_string(archive*);
// Names of the format and the compression in use; static texts, or null
// until a format is chosen (reading) or set (writing).
const char* archive_format_name(archive*);
const char* archive_compression_name(archive*);
int archive_format(archive*);       // ARCHIVE_FORMAT_*, 0 until known
int archive_compression(archive*);  // ARCHIVE_COMPRESSION_*
// Bytes exchanged with the client callbacks (compressed), and bytes of the
// archive stream itself (uncompressed), so far.
int64_t archive_position_compressed(archive*);
int64_t archive_position_uncompressed(archive*);
int archive_file_count(archive*);  // headers read or written so far
void archive_clear_error(archive*);
// For callbacks and extensions: replaces the handle's message.
void archive_set_error(archive*, int error_number, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void archive_copy_error(archive* dest, archive* src);

// ---------------------------------------------------------------- reading
// A read handle: new, register filters and formats, open, then
// next_header / data calls until ARCHIVE_EOF, then finish.
//
//   archive* a = archive_read_new();
//   archive_read_support_compression_all(a);
//   archive_read_support_format_all(a);
//   if (archive_read_open_filename(a, "x.tar.gz", 10240) != ARCHIVE_OK) ...
//   archive_entry* e;
//   while (archive_read_next_header(a, &e) == ARCHIVE_OK)
//       ... archive_entry_pathname(e), archive_read_data(a, buf, len) ...
//   archive_read_finish(a);

// A new read handle in state new, or null when memory is exhausted.
archive* archive_read_new(void);

// Registration: state new only. Each adds a decoder (compression) or a
// reader (format) that bids on the input when it is opened; _all adds every
// one. They return ARCHIVE_OK, or ARCHIVE_WARN/ARCHIVE_FATAL with a message.
// program: the command runs in a child process (through the shell) that
// decodes the stream; with a signature, only input starting with those bytes
// is given to it. The texts are copied.
int archive_read_support_compression_all(archive*);
int archive_read_support_compression_bzip2(archive*);
int archive_read_support_compression_compress(archive*);
int archive_read_support_compression_gzip(archive*);
int archive_read_support_compression_lzma(archive*);
int archive_read_support_compression_none(archive*);
int archive_read_support_compression_program(archive*, const char* command);
int archive_read_support_compression_program_signature(archive*, const char* command,
                                                       const void* signature, size_t signature_len);
int archive_read_support_compression_rpm(archive*);
int archive_read_support_compression_uu(archive*);
int archive_read_support_compression_xz(archive*);
// Options: "zstd:max-window=SIZE" (bytes, or with a K, M or G suffix;
// 128M unless raised) bounds the window a zstd frame may ask for;
// "xz:threads=N" (0: every core) decodes multi-block xz on N threads.
int archive_read_support_compression_zstd(archive*);
int archive_read_support_compression_lz4(archive*);

int archive_read_support_format_all(archive*);
int archive_read_support_format_ar(archive*);
int archive_read_support_format_cpio(archive*);
int archive_read_support_format_empty(archive*);
int archive_read_support_format_gnutar(archive*);
int archive_read_support_format_iso9660(archive*);
int archive_read_support_format_mtree(archive*);
int archive_read_support_format_tar(archive*);
int archive_read_support_format_xar(archive*);
int archive_read_support_format_zip(archive*);

// Opening: state new; success moves the handle to header, failure leaves it
// new. The open callback runs now, and enough input is read to choose the
// decoders, so these may block. _filename and _file open the named file
// (null or "": standard input), reading `block_size` bytes at a time;
// _fd reads a descriptor the caller keeps open; _memory reads a buffer that
// must stay unchanged until the handle is closed. The client's close
// callback runs on close or finish, also after a failed open.
int archive_read_open(archive*, void* client_data, archive_open_callback,
                      archive_read_callback, archive_close_callback);
int archive_read_open2(archive*, void* client_data, archive_open_callback,
                       archive_read_callback, archive_skip_callback, archive_close_callback);
int archive_read_open_filename(archive*, const char* filename, size_t block_size);
int archive_read_open_file(archive*, const char* filename, size_t block_size);
int archive_read_open_memory(archive*, void* buff, size_t size);
int archive_read_open_memory2(archive*, void* buff, size_t size, size_t read_size);
int archive_read_open_fd(archive*, int fd, size_t block_size);
// Gives the next open a way to seek (state NEW). Readers that can use it
// (zip) then read an archive's central directory; without it they stream.
// The file and descriptor sources set or clear it themselves: regular
// files and block devices seek, pipes and sockets do not.
int archive_read_set_seek_callback(archive*, archive_seek_callback);

// The next entry: state header or data (the rest of the previous entry's
// data is skipped first). May block. ARCHIVE_OK or ARCHIVE_WARN: state data.
// ARCHIVE_EOF: no more entries. The entry of archive_read_next_header
// belongs to the handle and is reused: valid until the next call of it or
// until the handle is finished. _header2 fills the caller's own entry.
// header_position: archive offset (uncompressed) of the current header.
int archive_read_next_header(archive*, archive_entry**);
int archive_read_next_header2(archive*, archive_entry*);
int64_t archive_read_header_position(archive*);  // any state

// The current entry's data: state data; may block.
// read_data: copies up to `size` bytes, returns the count, 0 at the end of
//   the data, or a negative status. Holes of sparse entries read as zeros.
// read_data_block: the next piece as stored, with its offset in the file
//   (a jump in offsets is a hole); the buffer belongs to the handle, valid
//   until the next read call. ARCHIVE_EOF at the end of the data.
// data_skip: drops the rest (state becomes header). data_into_buffer,
//   data_into_fd: the whole rest into a buffer of `len` bytes or onto a
//   descriptor (holes are skipped with lseek when the descriptor allows).
ssize_t archive_read_data(archive*, void* buffer, size_t size);
int archive_read_data_block(archive*, const void** buff, size_t* size, int64_t* offset);
int archive_read_data_skip(archive*);
int archive_read_data_into_buffer(archive*, void* buffer, ssize_t len);
int archive_read_data_into_fd(archive*, int fd);
// Where the current entry's data lies whole, as stored, in the archive's
// own file, before any of it is read: a regular file read without a
// decoder, and an entry whose data the format keeps in one piece (a plain
// tar member). Sets the descriptor (the handle's: valid until the handle
// is closed; read it with pread only), the offset of the data's first byte
// and its length, all within the file's size at open. ARCHIVE_OK then;
// ARCHIVE_WARN when the data is not laid out so, and it is to be read as
// usual. The data is then skipped like any other, by the next header.
int archive_read_data_in_file(archive*, int* fd, int64_t* offset, int64_t* length);

// Options for the registered formats and decoders, as "key=value,!flag,
// module:key=value" text: state new. ARCHIVE_WARN when an option is not
// understood or the text is malformed.
int archive_read_set_format_options(archive*, const char* opts);
int archive_read_set_filter_options(archive*, const char* opts);
int archive_read_set_options(archive*, const char* opts);

// Restores the current entry (state data) onto the disk through a disk
// writer that the read handle keeps until it is closed (created on first
// use with `flags`, ARCHIVE_EXTRACT_*); _extract2 uses the caller's disk
// writer instead. Blocks on the file system. The progress function is
// called after every block of data written; skip_file names a file (the
// archive itself) that extraction must never overwrite.
int archive_read_extract(archive*, archive_entry*, int flags);
int archive_read_extract2(archive*, archive_entry*, archive* disk_writer);
void archive_read_extract_set_progress_callback(archive*, void (*progress_func)(void*), void* user_data);
void archive_read_extract_set_skip_file(archive*, dev_t, ino_t);
// The file extraction must never overwrite (0, 0 when there is none), for
// disk writers of the caller's own.
void archive_read_extract_get_skip_file(archive*, dev_t*, ino_t*);

// close: any state; ends reading, runs the client's close callback, and
// closes the kept disk writer (which applies deferred directory modes and
// times). It may block: input that _filename or _file read from a pipe is
// read to its end, so that the writer there does not die of SIGPIPE.
// finish: closes unless closed, then frees the handle and everything it
// handed out; null is not accepted.
int archive_read_close(archive*);
int archive_read_finish(archive*);

// ---------------------------------------------------------------- writing
// A write handle: new, set a format and a compression, open, then for each
// entry a header and its data, then finish.
//
//   archive* a = archive_write_new();
//   archive_write_set_compression_gzip(a);
//   archive_write_set_format_pax_restricted(a);
//   archive_write_open_filename(a, "x.tar.gz");
//   archive_entry* e = archive_entry_new();
//   archive_entry_set_pathname(e, "hello.txt");
//   archive_entry_set_mode(e, AE_IFREG | 0644);
//   archive_entry_set_size(e, 6);
//   archive_write_header(a, e);
//   archive_write_data(a, "hello\n", 6);
//   archive_entry_free(e);
//   archive_write_finish(a);

// A new write handle in state new (no compression, no format yet), or null.
archive* archive_write_new(void);
// Blocking: state new. Output goes to the client in blocks of this many
// bytes (default 10240; 0 writes what comes, unblocked); the last block is
// padded to a multiple of bytes_in_last_block (default: a whole block).
int archive_write_set_bytes_per_block(archive*, int bytes_per_block);
int archive_write_get_bytes_per_block(archive*);  // any state
int archive_write_set_bytes_in_last_block(archive*, int bytes_in_last_block);  // any state
int archive_write_get_bytes_in_last_block(archive*);  // any state
// Names the output file so that a writer reading the disk can leave it out.
int archive_write_set_skip_file(archive*, dev_t, ino_t);  // any state
// State new; off by default. When enabled, _fd and _filename write to a
// regular file, pipe or socket on a thread of the handle's own, so that the
// caller goes on while earlier output is written (a device or _memory never
// gets one). The bytes are the same; a failed write is reported by a later
// write call or by the close, and nothing is written after it. The thread
// takes no signals but SIGPIPE and SIGXFSZ (and faults); it ends in close.
int archive_write_set_write_thread(archive*, int enable);

// One compression and one format: state new; the last call of each wins.
// program: the command runs in a child process (through the shell) and
// compresses the stream. by_name takes the names hemlo's --format takes.
int archive_write_set_compression_bzip2(archive*);
int archive_write_set_compression_compress(archive*);
int archive_write_set_compression_gzip(archive*);
int archive_write_set_compression_lzma(archive*);
int archive_write_set_compression_none(archive*);
int archive_write_set_compression_program(archive*, const char* command);
int archive_write_set_compression_xz(archive*);
// Options of the compressors below, besides compression-level: zstd takes
// levels 1-22 (20 and up need much more memory; opening warns) and
// threads=N; lz4 takes levels 1-12, block-size (4-7, or 64K, 256K, 1M, 4M),
// block-checksum and !content-checksum. gzip and xz take threads=N too:
// 0 means every core, 1 (the default) the single-threaded stream.
int archive_write_set_compression_zstd(archive*);
int archive_write_set_compression_lz4(archive*);

int archive_write_set_format(archive*, int format_code);
int archive_write_set_format_by_name(archive*, const char* name);
int archive_write_set_format_ar_bsd(archive*);
int archive_write_set_format_ar_svr4(archive*);
int archive_write_set_format_cpio(archive*);
int archive_write_set_format_cpio_newc(archive*);
int archive_write_set_format_mtree(archive*);
int archive_write_set_format_pax(archive*);
int archive_write_set_format_pax_restricted(archive*);
int archive_write_set_format_shar(archive*);
int archive_write_set_format_shar_dump(archive*);
int archive_write_set_format_ustar(archive*);
int archive_write_set_format_zip(archive*);

// Options of the format and the compressor: state new, after they are set.
int archive_write_set_format_options(archive*, const char* opts);
int archive_write_set_compressor_options(archive*, const char* opts);
int archive_write_set_options(archive*, const char* opts);

// Opening: state new; the handle moves to header. The open callback runs
// now and the compressor starts (a program starts as a child process).
// _filename and _file create or truncate the named file (null or "":
// standard output); _fd writes to a descriptor the caller keeps open;
// _memory writes into the caller's buffer of buff_size bytes and keeps
// *used up to date; the buffer and *used must outlive the handle.
int archive_write_open(archive*, void* client_data, archive_open_callback,
                       archive_write_callback, archive_close_callback);
int archive_write_open_fd(archive*, int fd);
int archive_write_open_filename(archive*, const char* file);
int archive_write_open_file(archive*, const char* file);
int archive_write_open_memory(archive*, void* buffer, size_t buff_size, size_t* used);

// Entries: write_header takes state header or data (it finishes the
// previous entry) and copies what it needs from the entry, which stays the
// caller's. write_data (state data) takes the entry's data and returns the
// count taken, or a negative status; more than the entry's size is not
// taken. write_data_block is for disk writers only. finish_entry pads the
// entry's data to its size. All of them may block on the client.
int archive_write_header(archive*, archive_entry*);
ssize_t archive_write_data(archive*, const void* buff, size_t size);
ssize_t archive_write_data_block(archive*, const void* buff, size_t size, int64_t offset);
int archive_write_finish_entry(archive*);
// close: any state; finishes the last entry, writes the archive's end,
// flushes the last block and runs the client's close callback: the archive
// is complete only when this returns ARCHIVE_OK. finish: closes unless
// closed, then frees the handle.
int archive_write_close(archive*);
int archive_write_finish(archive*);

// ---------------------------------------------------------------- disk writer
// Restores entries as files: archive_write_header (creates the object),
// archive_write_data or archive_write_data_block (its data),
// archive_write_finish_entry (owner, mode, times), then archive_write_finish.
// Created in state header. Every call may block on the file system.
// Directory modes and times are applied when it is closed, deepest first.
archive* archive_write_disk_new(void);
int archive_write_disk_set_skip_file(archive*, dev_t, ino_t);  // never overwritten
int archive_write_disk_set_options(archive*, int flags);       // ARCHIVE_EXTRACT_*
// Forgets the directories the handle keeps open between entries: another
// handle may have removed or replaced one of them since.
int archive_write_disk_forget_dirs(archive*);
// Name lookups used when ARCHIVE_EXTRACT_OWNER is set. The standard one uses
// the system's user and group databases (which may block). `cleanup` is
// called with `private_data` when the lookup is replaced or the handle freed.
int archive_write_disk_set_standard_lookup(archive*);
int archive_write_disk_set_group_lookup(archive*, void* private_data,
                                        gid_t (*lookup)(void*, const char* gname, gid_t gid),
                                        void (*cleanup)(void*));
int archive_write_disk_set_user_lookup(archive*, void* private_data,
                                       uid_t (*lookup)(void*, const char* uname, uid_t uid),
                                       void (*cleanup)(void*));

// ---------------------------------------------------------------- disk reader
// Describes files on the disk as entries. Created in state header; finish
// with archive_read_finish.
archive* archive_read_disk_new(void);
// What entry_from_file does with a symbolic link: describe the link itself
// (physical, the default), what it points to (logical), or hybrid.
int archive_read_disk_set_symlink_logical(archive*);
int archive_read_disk_set_symlink_physical(archive*);
int archive_read_disk_set_symlink_hybrid(archive*);
// What entry_from_file reads besides the status (default: xattrs only):
// state any. Extended attributes are those of the user, security and
// trusted namespaces; ACLs are the POSIX access and default ACLs.
#define ARCHIVE_READDISK_XATTRS 0x1
#define ARCHIVE_READDISK_ACLS 0x2
int archive_read_disk_set_metadata(archive*, int what);
// Fills the caller's entry from the file named by its source path (or its
// pathname), or from `fd` / `st` when given; `fd`, when not -1, is an open
// descriptor of the file, and its extended attributes are read through it.
// Blocks on the file system and the name lookups. ARCHIVE_WARN: filled,
// with a message.
int archive_read_disk_entry_from_file(archive*, archive_entry*, int fd, const struct stat*);
// Names by id through the lookups below (null when none is set or the id
// has no name). The text belongs to the lookup: valid until the next lookup
// call on this handle.
const char* archive_read_disk_gname(archive*, gid_t);
const char* archive_read_disk_uname(archive*, uid_t);
int archive_read_disk_set_standard_lookup(archive*);
int archive_read_disk_set_gname_lookup(archive*, void* private_data,
                                       const char* (*lookup)(void*, gid_t),
                                       void (*cleanup)(void*));
int archive_read_disk_set_uname_lookup(archive*, void* private_data,
                                       const char* (*lookup)(void*, uid_t),
                                       void (*cleanup)(void*));

// ---------------------------------------------------------------- entries
// An entry describes one member: names, type and mode, owner, times, size,
// links, sparse map, ACLs and extended attributes. Entries the caller
// creates (new, clone) are the caller's to free; archive_entry_free(null)
// does nothing. Texts and records returned by an entry belong to it: valid
// until the entry is changed or freed. None of these calls blocks.
//
// Names have three forms (locale text, UTF-8, wide); _set and _copy take
// locale text (copied; _set is the same as _copy), _copy_..._w wide text,
// _update_..._utf8 UTF-8 text (returns 0 when it cannot be converted).
// Getters return null for a name that is not set.
#define AE_IFMT 0170000
#define AE_IFREG 0100000
#define AE_IFLNK 0120000
#define AE_IFSOCK 0140000
#define AE_IFCHR 0020000
#define AE_IFBLK 0060000
#define AE_IFDIR 0040000
#define AE_IFIFO 0010000

archive_entry* archive_entry_clear(archive_entry*);
archive_entry* archive_entry_clone(archive_entry*);
void archive_entry_free(archive_entry*);
archive_entry* archive_entry_new(void);

time_t archive_entry_atime(archive_entry*);
long archive_entry_atime_nsec(archive_entry*);
int archive_entry_atime_is_set(archive_entry*);
time_t archive_entry_birthtime(archive_entry*);
long archive_entry_birthtime_nsec(archive_entry*);
int archive_entry_birthtime_is_set(archive_entry*);
time_t archive_entry_ctime(archive_entry*);
long archive_entry_ctime_nsec(archive_entry*);
int archive_entry_ctime_is_set(archive_entry*);
dev_t archive_entry_dev(archive_entry*);
dev_t archive_entry_devmajor(archive_entry*);
dev_t archive_entry_devminor(archive_entry*);
mode_t archive_entry_filetype(archive_entry*);
void archive_entry_fflags(archive_entry*, unsigned long* set, unsigned long* clear);
const char* archive_entry_fflags_text(archive_entry*);
int64_t archive_entry_gid(archive_entry*);
const char* archive_entry_gname(archive_entry*);
const wchar_t* archive_entry_gname_w(archive_entry*);
const char* archive_entry_hardlink(archive_entry*);
const wchar_t* archive_entry_hardlink_w(archive_entry*);
ino_t archive_entry_ino(archive_entry*);
int64_t archive_entry_ino64(archive_entry*);
mode_t archive_entry_mode(archive_entry*);
time_t archive_entry_mtime(archive_entry*);
long archive_entry_mtime_nsec(archive_entry*);
int archive_entry_mtime_is_set(archive_entry*);
unsigned int archive_entry_nlink(archive_entry*);
const char* archive_entry_pathname(archive_entry*);
const wchar_t* archive_entry_pathname_w(archive_entry*);
dev_t archive_entry_rdev(archive_entry*);
dev_t archive_entry_rdevmajor(archive_entry*);
dev_t archive_entry_rdevminor(archive_entry*);
const char* archive_entry_sourcepath(archive_entry*);
int64_t archive_entry_size(archive_entry*);
int archive_entry_size_is_set(archive_entry*);
const char* archive_entry_strmode(archive_entry*);
const char* archive_entry_symlink(archive_entry*);
const wchar_t* archive_entry_symlink_w(archive_entry*);
int64_t archive_entry_uid(archive_entry*);
const char* archive_entry_uname(archive_entry*);
const wchar_t* archive_entry_uname_w(archive_entry*);

void archive_entry_set_atime(archive_entry*, time_t, long);
void archive_entry_unset_atime(archive_entry*);
void archive_entry_set_birthtime(archive_entry*, time_t, long);
void archive_entry_unset_birthtime(archive_entry*);
void archive_entry_set_ctime(archive_entry*, time_t, long);
void archive_entry_unset_ctime(archive_entry*);
void archive_entry_set_dev(archive_entry*, dev_t);
void archive_entry_set_devmajor(archive_entry*, dev_t);
void archive_entry_set_devminor(archive_entry*, dev_t);
void archive_entry_set_filetype(archive_entry*, unsigned int);
void archive_entry_set_fflags(archive_entry*, unsigned long set, unsigned long clear);
// Returns the first name in the text that is not a known flag, or none.
const char* archive_entry_copy_fflags_text(archive_entry*, const char*);
const wchar_t* archive_entry_copy_fflags_text_w(archive_entry*, const wchar_t*);
void archive_entry_set_gid(archive_entry*, gid_t);
void archive_entry_set_gname(archive_entry*, const char*);
void archive_entry_copy_gname(archive_entry*, const char*);
void archive_entry_copy_gname_w(archive_entry*, const wchar_t*);
int archive_entry_update_gname_utf8(archive_entry*, const char*);
void archive_entry_set_hardlink(archive_entry*, const char*);
void archive_entry_copy_hardlink(archive_entry*, const char*);
void archive_entry_copy_hardlink_w(archive_entry*, const wchar_t*);
int archive_entry_update_hardlink_utf8(archive_entry*, const char*);
void archive_entry_set_ino(archive_entry*, unsigned long);
void archive_entry_set_ino64(archive_entry*, int64_t);
void archive_entry_set_link(archive_entry*, const char*);
void archive_entry_copy_link(archive_entry*, const char*);
void archive_entry_copy_link_w(archive_entry*, const wchar_t*);
int archive_entry_update_link_utf8(archive_entry*, const char*);
void archive_entry_set_mode(archive_entry*, mode_t);
void archive_entry_set_mtime(archive_entry*, time_t, long);
void archive_entry_unset_mtime(archive_entry*);
void archive_entry_set_nlink(archive_entry*, unsigned int);
void archive_entry_set_pathname(archive_entry*, const char*);
void archive_entry_copy_pathname(archive_entry*, const char*);
void archive_entry_copy_pathname_w(archive_entry*, const wchar_t*);
int archive_entry_update_pathname_utf8(archive_entry*, const char*);
void archive_entry_set_perm(archive_entry*, mode_t);
void archive_entry_set_rdev(archive_entry*, dev_t);
void archive_entry_set_rdevmajor(archive_entry*, dev_t);
void archive_entry_set_rdevminor(archive_entry*, dev_t);
void archive_entry_set_size(archive_entry*, int64_t);
void archive_entry_unset_size(archive_entry*);
void archive_entry_copy_sourcepath(archive_entry*, const char*);
void archive_entry_set_symlink(archive_entry*, const char*);
void archive_entry_copy_symlink(archive_entry*, const char*);
void archive_entry_copy_symlink_w(archive_entry*, const wchar_t*);
int archive_entry_update_symlink_utf8(archive_entry*, const char*);
void archive_entry_set_uid(archive_entry*, uid_t);
void archive_entry_set_uname(archive_entry*, const char*);
void archive_entry_copy_uname(archive_entry*, const char*);
void archive_entry_copy_uname_w(archive_entry*, const wchar_t*);
int archive_entry_update_uname_utf8(archive_entry*, const char*);

const struct stat* archive_entry_stat(archive_entry*);
void archive_entry_copy_stat(archive_entry*, const struct stat*);

// Sparse map: regions of real data; everything else is a hole.
void archive_entry_sparse_clear(archive_entry*);
void archive_entry_sparse_add_entry(archive_entry*, int64_t offset, int64_t length);
int archive_entry_sparse_count(archive_entry*);
int archive_entry_sparse_reset(archive_entry*);
int archive_entry_sparse_next(archive_entry*, int64_t* offset, int64_t* length);

// ACLs
#define ARCHIVE_ENTRY_ACL_EXECUTE 1
#define ARCHIVE_ENTRY_ACL_WRITE 2
#define ARCHIVE_ENTRY_ACL_READ 4
#define ARCHIVE_ENTRY_ACL_TYPE_ACCESS 256
#define ARCHIVE_ENTRY_ACL_TYPE_DEFAULT 512
#define ARCHIVE_ENTRY_ACL_USER 10001
#define ARCHIVE_ENTRY_ACL_USER_OBJ 10002
#define ARCHIVE_ENTRY_ACL_GROUP 10003
#define ARCHIVE_ENTRY_ACL_GROUP_OBJ 10004
#define ARCHIVE_ENTRY_ACL_MASK 10005
#define ARCHIVE_ENTRY_ACL_OTHER 10006
#define ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID 1024
#define ARCHIVE_ENTRY_ACL_STYLE_MARK_DEFAULT 2048

void archive_entry_acl_clear(archive_entry*);
void archive_entry_acl_add_entry(archive_entry*, int type, int permset, int tag, int qual, const char* name);
void archive_entry_acl_add_entry_w(archive_entry*, int type, int permset, int tag, int qual, const wchar_t* name);
void archive_entry_acl_add_entry_w_len(archive_entry*, int type, int permset, int tag, int qual, const wchar_t* name,
                                      size_t len);
int archive_entry_acl_reset(archive_entry*, int want_type);
int archive_entry_acl_next(archive_entry*, int want_type, int* type, int* permset, int* tag, int* qual,
                           const char** name);
int archive_entry_acl_next_w(archive_entry*, int want_type, int* type, int* permset, int* tag, int* qual,
                             const wchar_t** name);
const wchar_t* archive_entry_acl_text_w(archive_entry*, int flags);
int archive_entry_acl_count(archive_entry*, int want_type);

// Extended attributes
void archive_entry_xattr_clear(archive_entry*);
void archive_entry_xattr_add_entry(archive_entry*, const char* name, const void* value, size_t size);
int archive_entry_xattr_count(archive_entry*);
int archive_entry_xattr_reset(archive_entry*);
int archive_entry_xattr_next(archive_entry*, const char** name, const void** value, size_t* size);

// Hard-link resolver, for writers: pass every entry through linkify before
// writing it; it rewrites later names of a file as links or holds entries
// back, as the format set by set_strategy (the write handle's format code)
// needs. Whatever comes out in *entry and *spare is the caller's to write
// and free; held entries stay the resolver's. At the end, call linkify with
// *entry null until it gives back null, then free the resolver.
archive_entry_linkresolver* archive_entry_linkresolver_new(void);
void archive_entry_linkresolver_set_strategy(archive_entry_linkresolver*, int format_code);
void archive_entry_linkresolver_free(archive_entry_linkresolver*);
void archive_entry_linkify(archive_entry_linkresolver*, archive_entry**, archive_entry**);

#ifdef __cplusplus
}
#endif

#endif
