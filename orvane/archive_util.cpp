// Handle base: state check, error slot, base queries, versions, option strings.
#include <cstdarg>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <unistd.h>

#include "archive_error.h"
#include "archive_private.h"

// ------------------------------------------------------------------ versions

int archive_version_number(void) { return ARCHIVE_VERSION_NUMBER; }
int archive_version_stamp(void) { return ARCHIVE_VERSION_NUMBER; }
const char* archive_version_string(void) { return ARCHIVE_VERSION_STRING; }
const char* archive_version(void) { return ARCHIVE_VERSION_STRING; }
int archive_api_version(void) { return ARCHIVE_API_VERSION; }
int archive_api_feature(void) { return ARCHIVE_API_FEATURE; }

// ------------------------------------------------------------------ fatal paths

namespace {

// Unbuffered on purpose: these run when the process is about to die,
// possibly with the heap exhausted.
void util_write_fd2(std::string_view s)
{
    // write may take only part of the text, so the rest is retried. An error or a zero result ends
    // the attempt, as there is nowhere left to report it.
    while (!s.empty()) {
        const ssize_t r = ::write(2, s.data(), s.size());
        if (r <= 0)
            return;
        s.remove_prefix(static_cast<std::size_t>(r));
    }
}

const char* util_state_name(unsigned int bit)
{
    switch (bit) {
    case ARCHIVE_STATE_NEW: return "new";
    case ARCHIVE_STATE_HEADER: return "header";
    case ARCHIVE_STATE_DATA: return "data";
    case ARCHIVE_STATE_EOF: return "eof";
    case ARCHIVE_STATE_CLOSED: return "closed";
    case ARCHIVE_STATE_FATAL: return "fatal";
    default: return "??";
    }
}

// Lists the set bits from lowest to highest, joined by '/'. A mask of 0 writes nothing.
void util_write_states(unsigned int states)
{
    bool first = true;
    for (unsigned int i = 0; i < 32; i++) {
        const unsigned int bit = 1U << i;
        if ((states & bit) == 0)
            continue;
        if (!first)
            util_write_fd2("/");
        util_write_fd2(util_state_name(bit));
        first = false;
    }
}

} // namespace

void __archive_errx(int retvalue, const char* msg)
{
    util_write_fd2("Fatal Internal Error in orvane: ");
    util_write_fd2(msg != nullptr ? msg : "");
    util_write_fd2("\n");
    // exit still runs the registered exit handlers, whereas the misuse checks below call abort,
    // which does not.
    std::exit(retvalue);
}

// Returns only if the handle passes. The magic is tested first because the state field means
// something only in a handle of the right kind.
void __archive_check_magic(archive* a, unsigned int magic, unsigned int state, const char* function)
{
    if (function == nullptr)
        function = "";
    // A null handle is the same misuse as a foreign one.
    if (a == nullptr || a->magic != magic) {
        util_write_fd2("INTERNAL ERROR: Function ");
        util_write_fd2(function);
        util_write_fd2(" invoked with invalid struct archive structure.\n");
        std::abort();
    }
    // state is a mask of permitted states, and one shared bit is enough: header and data together
    // accept a handle in either.
    if (state == ARCHIVE_STATE_ANY || (a->state & state) != 0)
        return;
    util_write_fd2("INTERNAL ERROR: Function '");
    util_write_fd2(function);
    util_write_fd2("' invoked with archive structure in state '");
    util_write_states(a->state);
    util_write_fd2("', should be in state '");
    util_write_states(state);
    util_write_fd2("'\n");
    std::abort();
}

// ------------------------------------------------------------------ error slot

int archive_errno(archive* a)
{
    return a->archive_error_number;
}

// Never returns null. The text belongs to the handle and may change or move with the next error
// set on it.
const char* archive_error_string(archive* a)
{
    if (a->error != nullptr && *a->error != '\0')
        return a->error;
    return "(Empty error message)";
}

// The buffer is kept for reuse and the error number is left alone; archive_copy_error depends on
// that when it copies a number without a message.
void archive_clear_error(archive* a)
{
    archive_string_empty(&a->error_string);
    a->error = nullptr;
}

static void util_vset_error(archive* a, int error_number, const char* fmt, va_list ap)
{
    a->archive_error_number = error_number;
    // A null format records the number alone and drops the earlier message.
    if (fmt == nullptr) {
        a->error = nullptr;
        return;
    }
    // The formatter appends, so the old message has to be emptied first.
    archive_string_empty(&a->error_string);
    __archive_string_vsprintf(&a->error_string, fmt, ap);
    // Taken only after formatting, because the buffer may have moved while it grew.
    a->error = a->error_string.text;
}

void archive_set_error(archive* a, int error_number, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    util_vset_error(a, error_number, fmt, ap);
    va_end(ap);
}

// Each generated function records the error and returns its fixed status, so a caller can report
// and return in one statement.
#define UTIL_ERROR_STATUS(name, status)                                 \
    int orvane::name(archive* a, int error_number, const char* fmt, ...) \
    {                                                                   \
        va_list ap;                                                     \
        va_start(ap, fmt);                                              \
        util_vset_error(a, error_number, fmt, ap);                      \
        va_end(ap);                                                     \
        return status;                                                  \
    }
UTIL_ERROR_STATUS(fatal, ARCHIVE_FATAL)
UTIL_ERROR_STATUS(failed, ARCHIVE_FAILED)
UTIL_ERROR_STATUS(warn, ARCHIVE_WARN)
#undef UTIL_ERROR_STATUS

void archive_copy_error(archive* dest, archive* src)
{
    dest->archive_error_number = src->archive_error_number;
    if (src->error == nullptr) {
        // Clearing removes only the message, so the number copied just above survives.
        archive_clear_error(dest);
        return;
    }
    // The text is copied into dest's own buffer, so it outlives src. The pointer is set afterwards
    // because the copy may move that buffer.
    archive_strcpy(&dest->error_string, src->error);
    dest->error = dest->error_string.text;
}

// ------------------------------------------------------------------ queries

int archive_format(archive* a) { return a->archive_format; }
const char* archive_format_name(archive* a) { return a->archive_format_name; }
int archive_compression(archive* a) { return a->compression_code; }
const char* archive_compression_name(archive* a) { return a->compression_name; }
std::int64_t archive_position_compressed(archive* a) { return a->raw_position; }
std::int64_t archive_position_uncompressed(archive* a) { return a->file_position; }
int archive_file_count(archive* a) { return a->file_count; }

// ------------------------------------------------------------------ dispatch

namespace {

// Calls one slot of the handle's table. A kind that leaves the slot empty
// does not offer the call; that misuse is reported instead of jumping
// through a null pointer. Nothing thrown inside a slot may escape.
template <auto Slot, class Result, class... Args>
Result util_dispatch(archive* a, Args... args)
{
    // Without a handle there is no error slot to fill, so only the status tells the caller.
    if (a == nullptr)
        return ARCHIVE_FATAL;
    // Slot is a compile-time member pointer, so each public call below names its table entry and
    // gets the matching argument and result types.
    if (a->vtable == nullptr || a->vtable->*Slot == nullptr)
        return orvane::fatal(a, ARCHIVE_ERRNO_PROGRAMMER, "Operation not supported by this handle");
    return orvane::guard_call(a, [&]() -> Result { return (a->vtable->*Slot)(a, args...); });
}

// The finish slot frees the handle, so after a failure inside it the
// handle must not be touched again.
int util_finish(archive* a)
{
    if (a == nullptr || a->vtable == nullptr || a->vtable->archive_finish == nullptr)
        return ARCHIVE_FATAL;
    // The guard is given null instead of the handle, so it has nothing freed to write an error
    // into.
    return orvane::guard_call(nullptr, [a] { return a->vtable->archive_finish(a); });
}

} // namespace

int archive_read_close(archive* a)
{
    return util_dispatch<&archive_vtable::archive_close, int>(a);
}

// Shares its slot with archive_read_close; the handle's own table decides what closing means.
int archive_write_close(archive* a)
{
    return util_dispatch<&archive_vtable::archive_close, int>(a);
}

int archive_read_finish(archive* a)
{
    return util_finish(a);
}

int archive_write_finish(archive* a)
{
    return util_finish(a);
}

int archive_write_header(archive* a, archive_entry* entry)
{
    // Counted before the slot runs, so the slot already sees a number that includes this entry.
    if (a != nullptr)
        ++a->file_count;
    return util_dispatch<&archive_vtable::archive_write_header, int>(a, entry);
}

int archive_write_finish_entry(archive* a)
{
    return util_dispatch<&archive_vtable::archive_write_finish_entry, int>(a);
}

ssize_t archive_write_data(archive* a, const void* buff, std::size_t size)
{
    return util_dispatch<&archive_vtable::archive_write_data, ssize_t>(a, buff, size);
}

ssize_t archive_write_data_block(archive* a, const void* buff, std::size_t size, std::int64_t offset)
{
    return util_dispatch<&archive_vtable::archive_write_data_block, ssize_t>(a, buff, size, offset);
}

// ------------------------------------------------------------------ option strings

// Scans `p` for the next option that applies to module `mod`. Entries are
// `name`, `!name` or `name=value`, each optionally prefixed by `module:`,
// separated by ','. Blanks are skipped everywhere. Returns the count of
// characters consumed through that option (including its ','), 0 when no
// further option applies, -1 when the string is malformed.
int __archive_parse_options(const char* p, const char* mod, int keysize, char* key, int valsize, char* val)
{
    // ENTRY_START resets the per-entry variables, and NAME_AFTER_MODULE remembers that a prefix
    // was seen, so a second ':' is refused.
    enum { ENTRY_START, NAME, NAME_AFTER_MODULE, VALUE } state = ENTRY_START;
    // A key needs room for its terminator, and a value for at least "1" and its terminator.
    if (p == nullptr || key == nullptr || val == nullptr || keysize < 1 || valsize < 2)
        return -1;
    const std::string_view module = mod != nullptr ? mod : "";
    // key and val also serve as scratch space for skipped entries, so their contents count only
    // when the result is positive.
    int klen = 0;
    int vlen = 0;
    bool negate = false;
    bool applies = true;
    bool boolean = false;
    const char* s = p;

    for (;; s++) {
        const char c = *s;
        // Runs on an entry's first character and then lets that same character be handled as part
        // of the name.
        if (state == ENTRY_START) {
            klen = 0;
            vlen = 0;
            negate = false;
            applies = true;
            state = NAME;
        }
        if (c == '\0')
            break;
        if (state == VALUE) {
            if (c == ',') {
                if (vlen == 0)
                    return -1;
                if (applies) {
                    // Steps over the comma so that the returned count leads straight to the next
                    // entry.
                    s++;
                    goto finish;
                }
                state = ENTRY_START;
            } else if (c != ' ') {
                // One byte is kept for the terminator. Longer values are refused, not cut short,
                // even in entries for other modules.
                if (vlen >= valsize - 1)
                    return -1;
                val[vlen++] = c;
            }
            continue;
        }
        // NAME or NAME_AFTER_MODULE
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
            // Names and module prefixes must begin with a lowercase letter; digits and '-' may
            // follow, as in "iso9660".
            if (klen == 0 && !(c >= 'a' && c <= 'z'))
                return -1;
            if (klen >= keysize - 1)
                return -1;
            key[klen++] = c;
        } else if (c == '!') {
            // The '!' must come directly before the option name: "zip:!x" is accepted because the
            // prefix resets klen, while "!zip:x" fails at the ':'.
            if (klen != 0)
                return -1;
            negate = true;
        } else if (c == ',') {
            if (klen == 0)
                return -1;
            if (applies) {
                boolean = true;
                s++;
                goto finish;
            }
            state = ENTRY_START;
        } else if (c == ':') {
            if (state == NAME_AFTER_MODULE || klen == 0 || negate)
                return -1;
            // At this point key holds the module prefix, not yet terminated, so it is compared by
            // length. With a null mod the module is empty and no prefixed entry can match.
            if (std::string_view(key, static_cast<std::size_t>(klen)) != module)
                applies = false;
            klen = 0;
            state = NAME_AFTER_MODULE;
        } else if (c == '=') {
            // A negated option cannot carry a value, so "!x=1" is malformed.
            if (klen == 0 || negate)
                return -1;
            state = VALUE;
        } else if (c != ' ') {
            return -1;
        }
    }

    // End of the string.
    if (state == VALUE) {
        if (vlen == 0)
            return -1;
        if (!applies)
            return 0;
    } else {
        // klen is 0 for an empty string, for blanks alone and after a trailing comma; these mean
        // no further option, not an error.
        if (klen == 0 || !applies)
            return 0;
        boolean = true;
    }

finish:
    // The length checks above kept klen and vlen below their buffer sizes, so both terminators
    // fit.
    key[klen] = '\0';
    if (boolean) {
        if (negate)
            val[0] = '\0';
        else
            std::strcpy(val, "1");
    } else {
        val[vlen] = '\0';
    }
    const std::ptrdiff_t used = s - p;
    // The count is returned as an int, so a longer distance is reported as malformed instead of
    // being truncated.
    return used > INT_MAX ? -1 : static_cast<int>(used);
}
