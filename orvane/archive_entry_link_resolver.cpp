// The hard-link resolver: pairs the names of multiply linked files while an
// archive is written, in the way the chosen format wants them.
#include "archive_entry_private.h"

#include <list>
#include <vector>

using namespace orvane;

#define LINKIFY_LIKE_TAR 0
#define LINKIFY_LIKE_MTREE 1
#define LINKIFY_LIKE_OLD_CPIO 2
#define LINKIFY_LIKE_NEW_CPIO 3
#define LINKIFY_NEVER 4

namespace {

// The bucket lists link the records, so moving one between lists never
// allocates.
struct links_entry {
    int links = 0;
    std::uint32_t hash = 0;
    entry_ptr canonical;
    entry_ptr entry;
};

using bucket_list = std::list<links_entry>;

} // namespace

struct archive_entry_linkresolver {
    std::vector<bucket_list> buckets;
    // The record removed by the last lookup, kept until the next call so
    // that the caller may still use what came out of it; at most one.
    bucket_list spare;
    std::size_t number_entries = 0;
    std::size_t number_buckets = 1024;
    int strategy = LINKIFY_LIKE_TAR;
};

namespace {

std::uint32_t linkresolver_hash(archive_entry* e)
{
    const auto dev = static_cast<std::uint64_t>(archive_entry_dev(e));
    const auto ino = static_cast<std::uint64_t>(archive_entry_ino64(e));
    return static_cast<std::uint32_t>(dev ^ ino);
}

// Unsigned, so that a hash with its top bit set still lands inside the table.
bucket_list& linkresolver_bucket(archive_entry_linkresolver* res, std::uint32_t hash)
{
    return res->buckets[hash % res->number_buckets];
}

links_entry* find_entry(archive_entry_linkresolver* res, archive_entry* entry)
{
    res->spare.clear();
    const std::uint32_t hash = linkresolver_hash(entry);
    const dev_t dev = archive_entry_dev(entry);
    const std::int64_t ino = archive_entry_ino64(entry);
    bucket_list& bucket = linkresolver_bucket(res, hash);
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
        if (it->hash != hash || archive_entry_dev(it->canonical.get()) != dev ||
            archive_entry_ino64(it->canonical.get()) != ino)
            continue;
        if (--it->links > 0)
            return &*it;
        // The last expected name: the record leaves the table.
        res->spare.splice(res->spare.begin(), bucket, it);
        res->number_entries--;
        return &res->spare.front();
    }
    return nullptr;
}

links_entry* next_entry(archive_entry_linkresolver* res)
{
    res->spare.clear();
    for (bucket_list& bucket : res->buckets) {
        if (bucket.empty())
            continue;
        res->spare.splice(res->spare.begin(), bucket, bucket.begin());
        res->number_entries--;
        return &res->spare.front();
    }
    return nullptr;
}

void grow_hash(archive_entry_linkresolver* res)
{
    std::vector<bucket_list> bigger;
    try {
        bigger.resize(res->number_buckets * 2);
    } catch (...) {
        return;  // the table keeps its size
    }
    const std::size_t n = bigger.size();
    for (bucket_list& bucket : res->buckets)
        while (!bucket.empty()) {
            bucket_list& to = bigger[bucket.front().hash % n];
            to.splice(to.begin(), bucket, bucket.begin());
        }
    res->buckets.swap(bigger);
    res->number_buckets = n;
}

links_entry* insert_entry(archive_entry_linkresolver* res, archive_entry* entry)
{
    links_entry le;
    le.canonical.reset(archive_entry_clone(entry));
    if (!le.canonical)
        return nullptr;
    if (res->number_entries > res->number_buckets * 2)
        grow_hash(res);
    le.hash = linkresolver_hash(entry);
    le.links = static_cast<int>(archive_entry_nlink(entry) - 1);
    bucket_list& bucket = linkresolver_bucket(res, le.hash);
    bucket.push_front(std::move(le));
    res->number_entries++;
    return &bucket.front();
}

void make_link_to(archive_entry* e, links_entry* le, bool unset_size)
{
    if (e == nullptr)
        return;
    if (unset_size)
        archive_entry_unset_size(e);
    archive_entry_copy_hardlink(e, archive_entry_pathname(le->canonical.get()));
}

} // namespace

archive_entry_linkresolver* archive_entry_linkresolver_new(void)
{
    try {
        auto res = make_nothrow<archive_entry_linkresolver>();
        if (!res)
            return nullptr;
        res->buckets.resize(res->number_buckets);
        return res.release();
    } catch (...) {
        return nullptr;
    }
}

void archive_entry_linkresolver_set_strategy(archive_entry_linkresolver* res, int format_code)
{
    switch (format_code & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_MTREE:
        res->strategy = LINKIFY_LIKE_MTREE;
        break;
    case ARCHIVE_FORMAT_AR:
        // ar has no links: every name keeps its own copy of the data.
        res->strategy = LINKIFY_NEVER;
        break;
    case ARCHIVE_FORMAT_CPIO:
        if (format_code == ARCHIVE_FORMAT_CPIO_SVR4_NOCRC || format_code == ARCHIVE_FORMAT_CPIO_SVR4_CRC)
            res->strategy = LINKIFY_LIKE_NEW_CPIO;
        else
            res->strategy = LINKIFY_LIKE_OLD_CPIO;
        break;
    case ARCHIVE_FORMAT_ZIP:
        // A zip member cannot refer to another: every name carries the data.
        res->strategy = LINKIFY_LIKE_OLD_CPIO;
        break;
    default:
        res->strategy = LINKIFY_LIKE_TAR;
        break;
    }
}

void archive_entry_linkresolver_free(archive_entry_linkresolver* res)
{
    std::unique_ptr<archive_entry_linkresolver> owned(res);
}

void archive_entry_linkify(archive_entry_linkresolver* res, archive_entry** e, archive_entry** f)
{
    *f = nullptr;
    try {
        if (*e == nullptr) {
            if (links_entry* le = next_entry(res))
                *e = le->entry.release();
            return;
        }
        // A link count of 0 means "not known" (many archive formats carry
        // none), not a file with other names: such entries are not paired.
        if (archive_entry_nlink(*e) < 2)
            return;
        const mode_t type = archive_entry_filetype(*e);
        if (type == AE_IFDIR || type == AE_IFBLK || type == AE_IFCHR)
            return;

        switch (res->strategy) {
        case LINKIFY_LIKE_TAR:
        case LINKIFY_LIKE_MTREE:
            if (links_entry* le = find_entry(res, *e))
                make_link_to(*e, le, res->strategy == LINKIFY_LIKE_TAR);
            else
                insert_entry(res, *e);
            return;
        case LINKIFY_LIKE_OLD_CPIO:
        case LINKIFY_NEVER:
            return;
        case LINKIFY_LIKE_NEW_CPIO:
            if (links_entry* le = find_entry(res, *e)) {
                // Hand out the name held back before; keep the newest, which
                // carries the data, until the last name is seen.
                archive_entry* earlier = le->entry.release();
                le->entry.reset(*e);
                *e = earlier;
                make_link_to(*e, le, true);
                if (le->links == 0)
                    *f = le->entry.release();
            } else if (links_entry* le = insert_entry(res, *e)) {
                le->entry.reset(*e);
                *e = nullptr;
            }
            return;
        default:
            return;
        }
    } catch (...) {
        // Only an insertion can fail; the entry then passes through.
    }
}
