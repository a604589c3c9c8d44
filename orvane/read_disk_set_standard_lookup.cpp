// Standard id-to-name lookups for the disk reader: the system's user and
// group databases behind a small cache per handle.
#include "archive_error.h"
#include "archive_private.h"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

namespace {

// Gives a disk reader names for user and group ids from the system databases, through two caches
// that the reader owns. Each lookup goes to lookup_name, which picks one slot by the id modulo the
// table size and calls query only when that slot does not hold the id. Failed lookups are
// remembered too, so a change in the database may go unseen while the slot lasts. The caches are
// freed by cleanup, when the reader replaces its lookup or is finished.
constexpr std::size_t name_cache_size = 127;

struct name_cache_slot {
    std::int64_t cached_id = 0;
    // Absent: empty slot. `failed`: a lookup that found no name, so the
    // database is not asked again for this id.
    bool used = false;
    bool failed = false;
    std::string cached_name;
};

struct name_cache {
    // Receives the error messages of failed queries; not owned.
    archive* owner = nullptr;
    // Kept between queries, so once grown it need not grow again.
    std::vector<char> query_buffer;
    int probes = 0;
    int hits = 0;
    std::size_t slot_count = name_cache_size;
    std::array<name_cache_slot, name_cache_size> cache;
};

enum class db { user, group };

// Asks the database for the name of `id`; false when there is none.
bool query(name_cache* c, db which, std::int64_t id, std::string& out)
{
    // The buffer doubles from 256 bytes each time the database reports ERANGE, and the lookup
    // gives up once 16 MiB is too small.
    if (c->query_buffer.empty())
        c->query_buffer.resize(256);
    for (;;) {
        int r;
        const char* name = nullptr;
        if (which == db::user) {
            passwd pwent, *result = nullptr;
            r = getpwuid_r(static_cast<uid_t>(id), &pwent, c->query_buffer.data(), c->query_buffer.size(), &result);
            if (r == 0 && result != nullptr)
                name = result->pw_name;
        } else {
            group grent, *result = nullptr;
            r = getgrgid_r(static_cast<gid_t>(id), &grent, c->query_buffer.data(), c->query_buffer.size(), &result);
            if (r == 0 && result != nullptr)
                name = result->gr_name;
        }
        if (r == ERANGE) {
            if (c->query_buffer.size() >= (std::size_t{1} << 24))
                return false;
            c->query_buffer.resize(c->query_buffer.size() * 2);
            continue;
        }
        if (r != 0) {
            archive_set_error(c->owner, r,
                              which == db::user ? "Can't lookup user for id %jd" : "Can't lookup group for id %jd",
                              static_cast<std::intmax_t>(id));
            return false;
        }
        if (name == nullptr)
            return false;
        // `name` points into query_buffer, which the next query overwrites, so the text is copied
        // out here.
        out = name;
        return true;
    }
}

// The returned pointer leads into the slot. It holds until another id takes that slot or the cache
// is freed, so a caller that keeps the name must copy it.
const char* lookup_name(name_cache* c, db which, std::int64_t id)
{
    c->probes++;
    // Ids are unsigned on this platform; the slot index must never go
    // negative whatever the id.
    name_cache_slot& slot = c->cache[static_cast<std::uint64_t>(id) % c->slot_count];
    if (slot.used) {
        if (slot.cached_id == id) {
            c->hits++;
            return slot.failed ? nullptr : slot.cached_name.c_str();
        }
        // Two ids with the same remainder evict each other: 1000 and 1127 both fall on slot 111.
        // The reset also clears `failed` and the old name.
        slot = name_cache_slot{};
    }
    std::string name;
    slot.used = true;
    slot.cached_id = id;
    try {
        if (!query(c, which, id, name)) {
            slot.failed = true;
            return nullptr;
        }
        slot.cached_name = std::move(name);
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the id, so the slot is emptied and the next
        // lookup asks again.
        slot = name_cache_slot{};
        return nullptr;
    }
    return slot.cached_name.c_str();
}

const char* lookup_uname(void* data, uid_t uid)
{
    return lookup_name(static_cast<name_cache*>(data), db::user, static_cast<std::int64_t>(uid));
}

const char* lookup_gname(void* data, gid_t gid)
{
    return lookup_name(static_cast<name_cache*>(data), db::group, static_cast<std::int64_t>(gid));
}

void cleanup(void* data)
{
    std::unique_ptr<name_cache> c(static_cast<name_cache*>(data));
}

} // namespace

int archive_read_disk_set_standard_lookup(archive* a)
{
    // Both caches are made before either is installed, so a failure leaves the reader's present
    // lookups as they were. They must be separate objects, since the reader runs cleanup once for
    // each lookup.
    auto ucache = orvane::make_nothrow<name_cache>();
    auto gcache = orvane::make_nothrow<name_cache>();
    if (!ucache || !gcache)
        return orvane::fatal(a, ENOMEM, "Can't allocate uname/gname lookup cache");
    ucache->owner = a;
    gcache->owner = a;
    archive_read_disk_set_gname_lookup(a, gcache.release(), lookup_gname, cleanup);
    archive_read_disk_set_uname_lookup(a, ucache.release(), lookup_uname, cleanup);
    return ARCHIVE_OK;
}
