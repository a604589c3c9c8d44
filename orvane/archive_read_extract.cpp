// Extraction bridge: restores the read handle's current entry through a
// disk writer, cached per read handle, copying the data block by block.
#include "archive_private.h"

#include <cerrno>
#include <optional>

namespace {

// A refusal of one entry must not stop the caller's loop, so it arrives as
// a warning; a fatal status means the disk writer cannot go on and passes.
int soften(int r)
{
    return r < ARCHIVE_WARN && r != ARCHIVE_FATAL ? ARCHIVE_WARN : r;
}

struct extract_state {
    archive* disk;
    void (*progress)(void*);
    void* progress_data;
};

int archive_read_extract_cleanup(archive_read* a)
{
    std::unique_ptr<extract_state> extract(static_cast<extract_state*>(a->extract));
    a->extract = nullptr;
    a->cleanup_archive_extract = nullptr;
    if (extract && extract->disk != nullptr)
        return archive_write_finish(extract->disk);
    return ARCHIVE_OK;
}

// The record, with a usable disk writer, or none with "Can't extract" set.
// A record whose disk writer could not be made tries again next time.
extract_state* get_extract(archive_read* a)
{
    if (a->extract == nullptr) {
        auto extract = orvane::make_nothrow<extract_state>();
        if (!extract) {
            archive_set_error(a, ENOMEM, "Can't extract");
            return nullptr;
        }
        a->extract = extract.release();
        a->cleanup_archive_extract = archive_read_extract_cleanup;
    }
    auto* extract = static_cast<extract_state*>(a->extract);
    if (extract->disk == nullptr) {
        extract->disk = archive_write_disk_new();
        if (extract->disk == nullptr) {
            archive_set_error(a, ENOMEM, "Can't extract");
            return nullptr;
        }
        archive_write_disk_set_standard_lookup(extract->disk);
    }
    return extract;
}

// One block of an entry's data, as archive_read_data_block gave it.
struct data_block {
    int status = ARCHIVE_OK;
    const void* buff = nullptr;
    std::size_t size = 0;
    std::int64_t offset = 0;
};

data_block read_block(archive_read* ar)
{
    data_block b;
    b.status = archive_read_data_block(ar, &b.buff, &b.size, &b.offset);
    return b;
}

// Copies the data, starting with `first` when a block was already read.
int copy_data(archive_read* ar, archive* aw, std::optional<data_block> first)
{
    extract_state* extract = get_extract(ar);
    for (data_block b = first ? *first : read_block(ar);; b = read_block(ar)) {
        const void* buff = b.buff;
        std::size_t size = b.size;
        std::int64_t offset = b.offset;
        int r = b.status;
        if (r == ARCHIVE_EOF)
            return ARCHIVE_OK;
        if (r != ARCHIVE_OK)
            return r;
        r = soften(static_cast<int>(archive_write_data_block(aw, buff, size, offset)));
        if (r != ARCHIVE_OK) {
            archive_set_error(ar, archive_errno(aw), "%s", archive_error_string(aw));
            return r;
        }
        if (extract != nullptr && extract->progress != nullptr)
            extract->progress(extract->progress_data);
    }
}

} // namespace

int archive_read_extract(archive* _a, archive_entry* entry, int flags)
{
    __archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_extract");
    auto* a = static_cast<archive_read*>(_a);
    extract_state* extract = get_extract(a);
    if (extract == nullptr)
        return ARCHIVE_FATAL;
    archive_write_disk_set_options(extract->disk, flags);
    return archive_read_extract2(_a, entry, extract->disk);
}

int archive_read_extract2(archive* _a, archive_entry* entry, archive* disk)
{
    __archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_extract2");
    auto* a = static_cast<archive_read*>(_a);
    archive_write_disk_set_skip_file(disk, a->skip_file_dev, a->skip_file_ino);
    // Data that cannot be read at all (encrypted, say) must leave nothing
    // on the disk, so the first block comes before the file is made.
    std::optional<data_block> first;
    if (archive_entry_filetype(entry) == AE_IFREG) {
        first = read_block(a);
        if (first->status < ARCHIVE_WARN)
            return first->status;
    }
    int r = soften(archive_write_header(disk, entry));
    if (r != ARCHIVE_OK)
        archive_copy_error(_a, disk);
    else
        r = copy_data(a, disk, first);
    int r2 = soften(archive_write_finish_entry(disk));
    if (r2 != ARCHIVE_OK && r == ARCHIVE_OK)
        archive_copy_error(_a, disk);
    return r < r2 ? r : r2;
}

void archive_read_extract_set_progress_callback(archive* _a, void (*progress_func)(void*), void* user_data)
{
    auto* a = static_cast<archive_read*>(_a);
    if (extract_state* extract = get_extract(a)) {
        extract->progress = progress_func;
        extract->progress_data = user_data;
    }
}

void archive_read_extract_set_skip_file(archive* _a, dev_t d, ino_t i)
{
    __archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_extract_set_skip_file");
    auto* a = static_cast<archive_read*>(_a);
    a->skip_file_dev = d;
    a->skip_file_ino = i;
}

void archive_read_extract_get_skip_file(archive* _a, dev_t* d, ino_t* i)
{
    __archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_extract_get_skip_file");
    auto* a = static_cast<archive_read*>(_a);
    *d = a->skip_file_dev;
    *i = a->skip_file_ino;
}
