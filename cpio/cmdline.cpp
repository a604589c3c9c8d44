// Options of ravik (its letters and long names, for the shared scanner),
// and the parser of -R owner specifications.
#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "option_scanner.h"
#include "ravik.h"

// cpio_getopt joins these two tables with the scan position and argument kept in cpio_state, so
// the state must persist from one call to the next. owner_parse stands apart from that: it splits
// a specification into user and group, tries each as a name in the system databases and then as a
// plain number through owner_number. Its result is a message or null, with the ids left in the two
// out parameters.
static const char short_options[] = "0AaBC:cdE:F:f:H:hI:iJjLlmnO:opR:rtuvW:yZz";

// Order matters: abbreviations report the last two matching entries.
static const tolv_long_option cpio_longopts[] = {
    {"create", 0, 'o'},
    {"extract", 0, 'i'},
    {"file", 1, 'F'},
    {"format", 1, 'H'},
    {"help", 0, 'h'},
    {"insecure", 0, OPTION_INSECURE},
    {"link", 0, 'l'},
    {"list", 0, 't'},
    {"lz4", 0, OPTION_LZ4},
    {"lzma", 0, OPTION_LZMA},
    {"make-directories", 0, 'd'},
    {"no-preserve-owner", 0, OPTION_NO_PRESERVE_OWNER},
    {"null", 0, '0'},
    {"numeric-uid-gid", 0, 'n'},
    {"options", 1, OPTION_OPTIONS},
    {"owner", 1, 'R'},
    {"pass-through", 0, 'p'},
    {"preserve-modification-time", 0, 'm'},
    {"preserve-owner", 0, OPTION_PRESERVE_OWNER},
    {"progress", 0, OPTION_PROGRESS},
    {"quiet", 0, OPTION_QUIET},
    {"threads", 1, OPTION_THREADS},
    {"unconditional", 0, 'u'},
    {"verbose", 0, 'v'},
    {"version", 0, OPTION_VERSION},
    {"xz", 0, 'J'},
    {"zstd", 0, OPTION_ZSTD},
};

static const tolv_scan_rules ravik_scan_rules = {short_options, cpio_longopts, false, nullptr};

int cpio_getopt(cpio_state* state)
{
    return tolv_getopt({state->arg_count, state->arg_list, state->operand_words, state->opt_arg,
                           state->getopt_state, state->getopt_cursor},
        ravik_scan_rules);
}

// A whole decimal number that fits an id, or -1.
static std::int64_t owner_number(const std::string& text)
{
    // strtoull by itself would accept leading blanks and a sign, and would wrap "-1" to a huge
    // value, so anything but digits is turned away first.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    // strtoull reports overflow through errno but does not clear it on success, so a stale value
    // would reject a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // 4294967295 still passes; 4294967296 gives -1.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFULL)
        return -1;
    return static_cast<std::int64_t>(v);
}

// Returns null on success, else a message the caller must not free; one built in errbuff lasts
// until a later call replaces it. An id left at -1 was not specified. When the group fails, *uid
// may already be set.
const char* owner_parse(const char* spec, std::int64_t* uid, std::int64_t* gid)
{
    // Sized to the message each time, so no user text can overrun it.
    static std::string errbuff;
    *uid = -1;
    *gid = -1;
    try {
        const std::string_view s(spec != nullptr ? spec : "");
        if (s.empty())
            return "Invalid empty user/group spec";

        std::string user, group;
        bool separator = false;
        if (s.front() == ':' || s.front() == '.') {
            group = s.substr(1);
        } else {
            // The first of either separator splits: "ann:staff" gives "ann" and "staff", while
            // "ann" alone leaves separator false.
            const std::size_t sep = s.find_first_of(":.");
            user = s.substr(0, sep);
            if (sep != std::string_view::npos) {
                separator = true;
                group = s.substr(sep + 1);
            }
        }

        if (!user.empty()) {
            // The name is tried before the number, so an account whose name is all digits wins
            // over that id.
            if (const passwd* pw = getpwnam(user.c_str())) {
                *uid = static_cast<std::int64_t>(pw->pw_uid);
                // "ann:" thus takes ann's login group; a group named after the separator replaces
                // it below. A bare number without an account, as in "1234:", leaves the gid at -1.
                if (separator)
                    *gid = static_cast<std::int64_t>(pw->pw_gid);
            } else {
                const std::int64_t n = owner_number(user);
                if (n < 0) {
                    errbuff = "Couldn't lookup user ``" + user + "''";
                    return errbuff.c_str();
                }
                *uid = n;
            }
        }
        if (!group.empty()) {
            if (const struct group* gr = getgrnam(group.c_str())) {
                *gid = static_cast<std::int64_t>(gr->gr_gid);
            } else {
                const std::int64_t n = owner_number(group);
                if (n < 0) {
                    errbuff = "Couldn't lookup group ``" + group + "''";
                    return errbuff.c_str();
                }
                *gid = n;
            }
        }
        return nullptr;
    } catch (const std::bad_alloc&) {
        // A literal, since building a message in errbuff could need memory again.
        return "Couldn't allocate memory";
    }
}
