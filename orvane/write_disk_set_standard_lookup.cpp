// Standard user and group lookup of the disk writer: names to ids from the
// system databases, with a small cache per table.
#include "archive_error.h"
#include "archive_private.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// 127, not a power of two, so that the hash spreads over every slot.
constexpr std::size_t cache_size = 127;

struct bucket {
    std::string cached_name;
    bool used;
    std::uint32_t name_hash;
    id_t cached_id;
};

struct name_table {
    bucket slots[cache_size];
};

std::uint32_t hash(const char* p)
{
    std::uint32_t h = 0;
    for (; *p != '\0'; ++p) {
        // Bytes count as signed: names with high bytes hash the same on every build.
        h = (h << 4) + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
        if (std::uint32_t g = h & 0xf0000000U; g != 0) {
            h ^= g >> 24;
            h &= ~g;
        }
    }
    return h;
}

// Runs a reentrant query with a 128-byte buffer first, doubling it while
// the database answers ERANGE.
template <class Query>
bool query_database(Query&& query)
{
    char stack_buffer[128];
    std::vector<char> heap;
    char* buffer = stack_buffer;
    std::size_t size = sizeof stack_buffer;
    for (;;) {
        int r = query(buffer, size);
        if (r != ERANGE)
            return r == 0;
        size *= 2;
        try {
            heap.resize(size);
        } catch (const std::bad_alloc&) {
            return false;
        }
        buffer = heap.data();
    }
}

bucket* find_slot(name_table* t, const char* name, std::uint32_t& h)
{
    h = hash(name);
    return &t->slots[h % cache_size];
}

template <class Id, class Lookup>
Id lookup_id(void* private_data, const char* name, Id fallback, Lookup&& lookup)
{
    if (name == nullptr || *name == '\0')
        return fallback;
    auto* t = static_cast<name_table*>(private_data);
    std::uint32_t h;
    bucket* b = find_slot(t, name, h);
    if (b->used && b->name_hash == h && b->cached_name == name)
        return static_cast<Id>(b->cached_id);
    Id result = fallback;
    try {
        b->used = false;
        b->cached_name = name;
        b->name_hash = h;
        b->used = true;
    } catch (const std::bad_alloc&) {
        return lookup(name, fallback);  // answered, just not cached
    }
    result = lookup(name, fallback);
    b->cached_id = static_cast<id_t>(result);
    return result;
}

// The id of the entry named `name` in the user or the group database:
// `get` is the database's reentrant query by name, `id` the entry's id.
template <class Id, class Entry, int (*get)(const char*, Entry*, char*, std::size_t, Entry**), Id Entry::*id>
Id lookup_named(void* private_data, const char* name, Id fallback)
{
    return lookup_id<Id>(private_data, name, fallback, [](const char* n, Id otherwise) {
        Entry entry;
        Entry* result = nullptr;
        bool ok = query_database([&](char* buf, std::size_t size) { return get(n, &entry, buf, size, &result); });
        return ok && result != nullptr ? result->*id : otherwise;
    });
}

void cleanup(void* private_data)
{
    std::unique_ptr<name_table> t(static_cast<name_table*>(private_data));
}

} // namespace

int archive_write_disk_set_standard_lookup(archive* a)
{
    auto gtable = orvane::make_nothrow<name_table>();
    auto utable = orvane::make_nothrow<name_table>();
    if (!gtable || !utable)
        return orvane::fatal(a, ENOMEM, "Can't allocate uname/gname lookup cache");
    archive_write_disk_set_group_lookup(a, gtable.release(), lookup_named<gid_t, group, getgrnam_r, &group::gr_gid>,
                                        cleanup);
    archive_write_disk_set_user_lookup(a, utable.release(), lookup_named<uid_t, passwd, getpwnam_r, &passwd::pw_uid>,
                                       cleanup);
    return ARCHIVE_OK;
}
