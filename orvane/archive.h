// Public interface of the orvane archive library: handles, status codes,
// format and compression codes, reading, writing, disk access and entries.
#ifndef ORVANE_ARCHIVE_H
#define ORVANE_ARCHIVE_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

struct archive;
struct archive_entry;
struct archive_entry_linkresolver;

// ---------------------------------------------------------------- versions
#define ARCHIVE_VERSION_NUMBER 2008004
#define ARCHIVE_VERSION_STRING "orvane 2.8.4"
#define ARCHIVE_API_VERSION 2
#define ARCHIVE_API_FEATURE 8

int archive_version_number(void);
int archive_version_stamp(void);
const char* archive_version_string(void);
const char* archive_version(void);
int archive_api_version(void);
int archive_api_feature(void);

// ---------------------------------------------------------------- status codes
#define ARCHIVE_EOF 1
#define ARCHIVE_OK 0
#define ARCHIVE_RETRY (-10)
#define ARCHIVE_WARN (-20)
#define ARCHIVE_FAILED (-25)
#define ARCHIVE_FATAL (-30)

#define ARCHIVE_ERRNO_MISC (-1)
#define ARCHIVE_ERRNO_FILE_FORMAT EILSEQ
#define ARCHIVE_ERRNO_PROGRAMMER EINVAL

// ---------------------------------------------------------------- callbacks
using archive_read_callback = ssize_t (*)(archive*, void* client_data, const void** buffer);
using archive_skip_callback = std::int64_t (*)(archive*, void* client_data, std::int64_t request);
using archive_write_callback = ssize_t (*)(archive*, void* client_data, const void* buffer, std::size_t length);
using archive_open_callback = int (*)(archive*, void* client_data);
using archive_close_callback = int (*)(archive*, void* client_data);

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
#define ARCHIVE_EXTRACT_OWNER 0x0001
#define ARCHIVE_EXTRACT_PERM 0x0002
#define ARCHIVE_EXTRACT_TIME 0x0004
#define ARCHIVE_EXTRACT_NO_OVERWRITE 0x0008
#define ARCHIVE_EXTRACT_UNLINK 0x0010
#define ARCHIVE_EXTRACT_ACL 0x0020
#define ARCHIVE_EXTRACT_FFLAGS 0x0040
#define ARCHIVE_EXTRACT_XATTR 0x0080
#define ARCHIVE_EXTRACT_SECURE_SYMLINKS 0x0100
#define ARCHIVE_EXTRACT_SECURE_NODOTDOT 0x0200
#define ARCHIVE_EXTRACT_NO_AUTODIR 0x0400
#define ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER 0x0800
#define ARCHIVE_EXTRACT_SPARSE 0x1000

// ---------------------------------------------------------------- handle base
int archive_errno(archive*);
const char* archive_error_string(archive*);
const char* archive_format_name(archive*);
const char* archive_compression_name(archive*);
int archive_format(archive*);
int archive_compression(archive*);
std::int64_t archive_position_compressed(archive*);
std::int64_t archive_position_uncompressed(archive*);
int archive_file_count(archive*);
void archive_clear_error(archive*);
void archive_set_error(archive*, int error_number, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void archive_copy_error(archive* dest, archive* src);

// ---------------------------------------------------------------- reading
archive* archive_read_new(void);

int archive_read_support_compression_all(archive*);
int archive_read_support_compression_bzip2(archive*);
int archive_read_support_compression_compress(archive*);
int archive_read_support_compression_gzip(archive*);
int archive_read_support_compression_lzma(archive*);
int archive_read_support_compression_none(archive*);
int archive_read_support_compression_program(archive*, const char* command);
int archive_read_support_compression_program_signature(archive*, const char* command,
                                                       const void* signature, std::size_t signature_len);
int archive_read_support_compression_rpm(archive*);
int archive_read_support_compression_uu(archive*);
int archive_read_support_compression_xz(archive*);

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

int archive_read_open(archive*, void* client_data, archive_open_callback,
                      archive_read_callback, archive_close_callback);
int archive_read_open2(archive*, void* client_data, archive_open_callback,
                       archive_read_callback, archive_skip_callback, archive_close_callback);
int archive_read_open_filename(archive*, const char* filename, std::size_t block_size);
int archive_read_open_file(archive*, const char* filename, std::size_t block_size);
int archive_read_open_memory(archive*, void* buff, std::size_t size);
int archive_read_open_memory2(archive*, void* buff, std::size_t size, std::size_t read_size);
int archive_read_open_fd(archive*, int fd, std::size_t block_size);

int archive_read_next_header(archive*, archive_entry**);
int archive_read_next_header2(archive*, archive_entry*);
std::int64_t archive_read_header_position(archive*);

ssize_t archive_read_data(archive*, void* buffer, std::size_t size);
int archive_read_data_block(archive*, const void** buff, std::size_t* size, std::int64_t* offset);
int archive_read_data_skip(archive*);
int archive_read_data_into_buffer(archive*, void* buffer, ssize_t len);
int archive_read_data_into_fd(archive*, int fd);

int archive_read_set_format_options(archive*, const char* opts);
int archive_read_set_filter_options(archive*, const char* opts);
int archive_read_set_options(archive*, const char* opts);

int archive_read_extract(archive*, archive_entry*, int flags);
int archive_read_extract2(archive*, archive_entry*, archive* disk_writer);
void archive_read_extract_set_progress_callback(archive*, void (*progress_func)(void*), void* user_data);
void archive_read_extract_set_skip_file(archive*, dev_t, ino_t);

int archive_read_close(archive*);
int archive_read_finish(archive*);

// ---------------------------------------------------------------- writing
archive* archive_write_new(void);
int archive_write_set_bytes_per_block(archive*, int bytes_per_block);
int archive_write_get_bytes_per_block(archive*);
int archive_write_set_bytes_in_last_block(archive*, int bytes_in_last_block);
int archive_write_get_bytes_in_last_block(archive*);
int archive_write_set_skip_file(archive*, dev_t, ino_t);

int archive_write_set_compression_bzip2(archive*);
int archive_write_set_compression_compress(archive*);
int archive_write_set_compression_gzip(archive*);
int archive_write_set_compression_lzma(archive*);
int archive_write_set_compression_none(archive*);
int archive_write_set_compression_program(archive*, const char* command);
int archive_write_set_compression_xz(archive*);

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

int archive_write_set_format_options(archive*, const char* opts);
int archive_write_set_compressor_options(archive*, const char* opts);
int archive_write_set_options(archive*, const char* opts);

int archive_write_open(archive*, void* client_data, archive_open_callback,
                       archive_write_callback, archive_close_callback);
int archive_write_open_fd(archive*, int fd);
int archive_write_open_filename(archive*, const char* file);
int archive_write_open_file(archive*, const char* file);
int archive_write_open_memory(archive*, void* buffer, std::size_t buff_size, std::size_t* used);

int archive_write_header(archive*, archive_entry*);
ssize_t archive_write_data(archive*, const void* buff, std::size_t size);
ssize_t archive_write_data_block(archive*, const void* buff, std::size_t size, std::int64_t offset);
int archive_write_finish_entry(archive*);
int archive_write_close(archive*);
int archive_write_finish(archive*);

// ---------------------------------------------------------------- disk writer
archive* archive_write_disk_new(void);
int archive_write_disk_set_skip_file(archive*, dev_t, ino_t);
int archive_write_disk_set_options(archive*, int flags);
int archive_write_disk_set_standard_lookup(archive*);
int archive_write_disk_set_group_lookup(archive*, void* private_data,
                                        gid_t (*lookup)(void*, const char* gname, gid_t gid),
                                        void (*cleanup)(void*));
int archive_write_disk_set_user_lookup(archive*, void* private_data,
                                       uid_t (*lookup)(void*, const char* uname, uid_t uid),
                                       void (*cleanup)(void*));

// ---------------------------------------------------------------- disk reader
archive* archive_read_disk_new(void);
int archive_read_disk_set_symlink_logical(archive*);
int archive_read_disk_set_symlink_physical(archive*);
int archive_read_disk_set_symlink_hybrid(archive*);
// What entry_from_file reads besides the status (default: xattrs only).
// Extended attributes are those of the user, security and trusted
// namespaces; ACLs are the POSIX access and default ACLs.
#define ARCHIVE_READDISK_XATTRS 0x1
#define ARCHIVE_READDISK_ACLS 0x2
int archive_read_disk_set_metadata(archive*, int what);
// `fd`, when not -1, is an open descriptor of the file: its extended
// attributes are read through it.
int archive_read_disk_entry_from_file(archive*, archive_entry*, int fd, const struct stat*);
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
std::int64_t archive_entry_gid(archive_entry*);
const char* archive_entry_gname(archive_entry*);
const wchar_t* archive_entry_gname_w(archive_entry*);
const char* archive_entry_hardlink(archive_entry*);
const wchar_t* archive_entry_hardlink_w(archive_entry*);
ino_t archive_entry_ino(archive_entry*);
std::int64_t archive_entry_ino64(archive_entry*);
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
std::int64_t archive_entry_size(archive_entry*);
int archive_entry_size_is_set(archive_entry*);
const char* archive_entry_strmode(archive_entry*);
const char* archive_entry_symlink(archive_entry*);
const wchar_t* archive_entry_symlink_w(archive_entry*);
std::int64_t archive_entry_uid(archive_entry*);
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
void archive_entry_set_ino64(archive_entry*, std::int64_t);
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
void archive_entry_set_size(archive_entry*, std::int64_t);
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
void archive_entry_sparse_add_entry(archive_entry*, std::int64_t offset, std::int64_t length);
int archive_entry_sparse_count(archive_entry*);
int archive_entry_sparse_reset(archive_entry*);
int archive_entry_sparse_next(archive_entry*, std::int64_t* offset, std::int64_t* length);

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
                                      std::size_t len);
int archive_entry_acl_reset(archive_entry*, int want_type);
int archive_entry_acl_next(archive_entry*, int want_type, int* type, int* permset, int* tag, int* qual,
                           const char** name);
int archive_entry_acl_next_w(archive_entry*, int want_type, int* type, int* permset, int* tag, int* qual,
                             const wchar_t** name);
const wchar_t* archive_entry_acl_text_w(archive_entry*, int flags);
int archive_entry_acl_count(archive_entry*, int want_type);

// Extended attributes
void archive_entry_xattr_clear(archive_entry*);
void archive_entry_xattr_add_entry(archive_entry*, const char* name, const void* value, std::size_t size);
int archive_entry_xattr_count(archive_entry*);
int archive_entry_xattr_reset(archive_entry*);
int archive_entry_xattr_next(archive_entry*, const char** name, const void** value, std::size_t* size);

// Hard-link resolver
archive_entry_linkresolver* archive_entry_linkresolver_new(void);
void archive_entry_linkresolver_set_strategy(archive_entry_linkresolver*, int format_code);
void archive_entry_linkresolver_free(archive_entry_linkresolver*);
void archive_entry_linkify(archive_entry_linkresolver*, archive_entry**, archive_entry**);

#endif
