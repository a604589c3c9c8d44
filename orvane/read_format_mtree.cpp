// The mtree format reader: one entry per file that an mtree file describes, with data from the disk.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "archive_error.h"
#include "archive_private.h"
#include "checked.h"
#include "read_view.h"
#include "retry.h"

namespace {

// A logical line (continuations joined) with its newline. Long enough for
// the lines this system's writer and other writers emit with every digest
// and a long escaped name; short enough that a line without end cannot
// make us hold the whole input.
constexpr std::size_t mtree_line_max = 65536;
constexpr std::size_t mtree_buffer_size = 65536;
// The longest keyword value: a link target or content path of PATH_MAX
// bytes, every byte escaped. The cap keeps what /set shares bounded.
constexpr std::size_t mtree_value_max = 4 * PATH_MAX;
// How far a bid looks for the first line of an mtree file without the
// "#mtree" signature (the comments other writers put first included).
constexpr std::size_t mtree_bid_window = 16384;

// The keywords a line gave, which the disk may then not override.
constexpr int MTREE_HAS_DEVICE = 0x0001;
constexpr int MTREE_HAS_FFLAGS = 0x0002;
constexpr int MTREE_HAS_GID = 0x0004;
constexpr int MTREE_HAS_GNAME = 0x0008;
constexpr int MTREE_HAS_MTIME = 0x0010;
constexpr int MTREE_HAS_NLINK = 0x0020;
constexpr int MTREE_HAS_PERM = 0x0040;
constexpr int MTREE_HAS_SIZE = 0x0080;
constexpr int MTREE_HAS_TYPE = 0x0100;
constexpr int MTREE_HAS_UID = 0x0200;
constexpr int MTREE_HAS_UNAME = 0x0400;
constexpr int MTREE_HAS_OPTIONAL = 0x0800;

// The /set defaults in force at a line. A /set makes a new list, sharing
// the words it does not change; lines only point at the list, so a long
// default costs its bytes once, not once per line.
using mtree_word = std::shared_ptr<const std::string>;
using mtree_defaults = std::shared_ptr<const std::vector<mtree_word>>;

struct mtree_line {
    std::string name;
    mtree_defaults defaults;
    std::vector<std::string> keywords;  // the line's own: "key=value" or a bare word
    bool full = false;
    bool used = false;
};

struct resolver_free {
    void operator()(archive_entry_linkresolver* r) const { archive_entry_linkresolver_free(r); }
};

struct mtree_reader_state {
    std::string line;
    bool lines_read = false;
    std::vector<mtree_line> lines;
    // Full lines by name, in file order, so that merging repeated
    // descriptions stays linear in the size of the mtree file.
    std::unordered_map<std::string, std::vector<std::size_t>> full_lines;
    mtree_defaults defaults;  // from /set; null when none
    bool content_outside = false;  // content files may lie anywhere
    std::size_t current = 0;
    std::string current_dir;
    std::string contents_name;
    std::string data_name;  // the file the data comes from, for messages
    int fd = -1;
    std::int64_t data_size = 0;
    std::int64_t offset = 0;
    std::vector<unsigned char> buff;
    std::unique_ptr<archive_entry_linkresolver, resolver_free> resolver;

    mtree_reader_state() = default;
    mtree_reader_state(const mtree_reader_state&) = delete;
    mtree_reader_state& operator=(const mtree_reader_state&) = delete;
    ~mtree_reader_state() { close_fd(); }

    void close_fd()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

bool mtree_is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view mtree_key(std::string_view word);
bool mtree_known_key(std::string_view k);

std::vector<std::string_view> mtree_words(std::string_view s)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && mtree_is_blank(s[i]))
            ++i;
        const std::size_t start = i;
        while (i < s.size() && !mtree_is_blank(s[i]))
            ++i;
        if (i > start)
            words.push_back(s.substr(start, i - start));
    }
    return words;
}

std::string_view mtree_key(std::string_view word) { return word.substr(0, word.find('=')); }

// The keywords a /set line may make defaults of. Others could only ever
// warn on every later line, and keeping them would let an mtree file
// grow the defaults, and each line's copy of them, without bound.
bool mtree_known_key(std::string_view k)
{
    static constexpr std::string_view known[] = {
        "optional", "ignore", "content", "contents", "cksum", "md5", "md5digest", "rmd160",
        "rmd160digest", "ripemd160digest", "sha1", "sha1digest", "sha256", "sha256digest", "sha384",
        "sha384digest", "sha512", "sha512digest", "tags", "device", "flags", "gid", "gname", "link",
        "mode", "nlink", "size", "time", "type", "uid", "uname",
    };
    return std::find(std::begin(known), std::end(known), k) != std::end(known);
}

bool mtree_is_octal(char c) { return c >= '0' && c <= '7'; }

// Names and texts: backslash and three octal digits, \0, and the C-style
// letters; a backslash before anything else stays as it is.
std::string mtree_unescape(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c != '\\' || i + 1 >= s.size()) {
            out += c;
            ++i;
            continue;
        }
        const char n = s[i + 1];
        if (n >= '0' && n <= '3' && i + 3 < s.size() && mtree_is_octal(s[i + 2]) && mtree_is_octal(s[i + 3])) {
            out += static_cast<char>(((n - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
            i += 4;
            continue;
        }
        char r = 0;
        switch (n) {
        case '0':
            if (i + 2 < s.size() && mtree_is_octal(s[i + 2])) {
                out += '\\';
                ++i;
                continue;
            }
            r = '\0';
            break;
        case 'a': r = '\a'; break;
        case 'b': r = '\b'; break;
        case 'f': r = '\f'; break;
        case 'n': r = '\n'; break;
        case 'r': r = '\r'; break;
        case 's': r = ' '; break;
        case 't': r = '\t'; break;
        case 'v': r = '\v'; break;
        default:
            out += '\\';
            ++i;
            continue;
        }
        out += r;
        i += 2;
    }
    return out;
}

// Decimal with an optional '-'; saturates instead of wrapping.
std::int64_t mtree_atol10(std::string_view s)
{
    bool neg = false;
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') {
        neg = true;
        ++i;
    }
    std::int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        auto m = orvane::checked_mul<std::int64_t>(v, 10);
        auto r = m ? orvane::checked_add<std::int64_t>(*m, s[i] - '0') : std::nullopt;
        if (!r) {
            v = INT64_MAX;
            break;
        }
        v = *r;
    }
    return neg ? -v : v;
}

// Unsigned with the base taken from the prefix: 0x hexadecimal, 0 octal.
std::uint64_t mtree_atol(std::string_view s)
{
    unsigned base = 10;
    std::size_t i = 0;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    } else if (!s.empty() && s[0] == '0') {
        base = 8;
    }
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        if (d >= base)
            break;
        auto m = orvane::checked_mul<std::uint64_t>(v, base);
        auto r = m ? orvane::checked_add<std::uint64_t>(*m, d) : std::nullopt;
        if (!r)
            return UINT64_MAX;
        v = *r;
    }
    return v;
}

std::uint64_t mtree_atol8(std::string_view s)
{
    std::uint64_t v = 0;
    for (char c : s) {
        if (!mtree_is_octal(c))
            break;
        v = (v << 3) | static_cast<std::uint64_t>(c - '0');
        if (v > 07777777)
            break;  // already far beyond any permission bits
    }
    return v;
}

template <class T>
T mtree_clamp(std::int64_t v)
{
    if (v < 0)
        return 0;
    if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

} // namespace

static mtree_reader_state* mtree_state(archive_read* a)
{
    return static_cast<mtree_reader_state*>(a->format->data);
}

// "content-outside": content files may be read wherever they are, as the
// caller trusts the mtree file (absolute paths allowed).
static int mtree_options(archive_read* a, const char* key, const char* val)
{
    if (std::strcmp(key, "content-outside") == 0) {
        mtree_state(a)->content_outside = val != nullptr;
        return ARCHIVE_OK;
    }
    return ARCHIVE_WARN;
}

enum class mtree_guess { yes, no, more };

// The first line that is neither blank nor a comment decides: "/set" or
// "/unset" with words, or a name followed by keywords that are all known
// ("name=value" or a bare keyword), at least one with a value.
static mtree_guess mtree_looks_like_spec(std::string_view text, bool at_end)
{
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos && !at_end)
            return mtree_guess::more;  // the line goes on past what we see
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        while (!line.empty() && mtree_is_blank(line.front()))
            line.remove_prefix(1);
        if (line.empty() || line.front() == '#')
            continue;
        // A continued line goes on with the next one.
        std::string joined(line);
        while (!joined.empty() && joined.back() == '\\') {
            joined.back() = ' ';
            const std::size_t next = text.find('\n');
            if (next == std::string_view::npos && !at_end)
                return mtree_guess::more;
            std::string_view more = text.substr(0, next);
            text = next == std::string_view::npos ? std::string_view{} : text.substr(next + 1);
            if (!more.empty() && more.back() == '\r')
                more.remove_suffix(1);
            joined += more;
            if (text.empty())
                break;
        }
        const auto words = mtree_words(joined);
        if (words.size() < 2)
            return mtree_guess::no;
        const bool set = words[0] == "/set", unset = words[0] == "/unset";
        if (!set && !unset && words[0].front() == '/')
            return mtree_guess::no;
        bool any_value = unset;
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::string_view w = words[i];
            if (!mtree_known_key(mtree_key(w)) && !(unset && w == "all"))
                return mtree_guess::no;
            any_value = any_value || w.find('=') != std::string_view::npos;
        }
        return any_value ? mtree_guess::yes : mtree_guess::no;
    }
    return at_end ? mtree_guess::no : mtree_guess::more;
}

static int mtree_bid(archive_read* a)
{
    orvane::ahead_bytes p = orvane::read_ahead(a, 6);
    if (!p.empty() && std::memcmp(p.data(), "#mtree", 6) == 0)
        return 48;
    // Other writers start with comments and no signature; a lower bid
    // leaves such text to any format that has a signature.
    for (std::size_t want = 512;; want *= 2) {
        ssize_t avail = 0;
        p = orvane::read_ahead(a, want, &avail);
        bool at_end = false;
        if (p.empty()) {
            if (avail < 0)
                return -1;
            // The input ends sooner: what is left is all in view.
            p = orvane::read_ahead(a, 1);
            if (p.empty())
                return 0;
            at_end = true;
        }
        const auto n = std::min<std::size_t>(p.size(), mtree_bid_window);
        const std::string_view text(reinterpret_cast<const char*>(p.data()), n);
        if (text.find('\0') != std::string_view::npos)
            return 0;
        const mtree_guess g = mtree_looks_like_spec(text, at_end);
        if (g != mtree_guess::more)
            return g == mtree_guess::yes ? 32 : 0;
        if (n >= mtree_bid_window)
            return 0;
    }
}

// ------------------------------------------------------------------ the mtree text

// One logical line into mtree->line, without its newline; a backslash
// before a newline joins the next physical line with a blank between.
static int readline(archive_read* a, mtree_reader_state* mtree)
{
    mtree->line.clear();
    std::size_t total = 0;
    for (;;) {
        ssize_t avail = 0;
        const orvane::ahead_bytes view = orvane::read_ahead(a, 1, &avail);
        if (view.empty()) {
            if (avail < 0)
                return ARCHIVE_FATAL;
            // A last line without a newline still counts.
            return total == 0 ? ARCHIVE_EOF : ARCHIVE_OK;
        }
        const auto* p = reinterpret_cast<const char*>(view.data());
        const std::size_t n = view.size();
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
        const std::size_t take = nl != nullptr ? static_cast<std::size_t>(nl - p) + 1 : n;
        if (total + take > mtree_line_max)
            return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Line too long");
        try {
            mtree->line.append(p, nl != nullptr ? take - 1 : take);
        } catch (const std::bad_alloc&) {
            return orvane::fatal(a, ENOMEM, "Can't allocate working buffer");
        }
        __archive_read_consume(a, static_cast<std::int64_t>(take));
        total += take;
        if (nl == nullptr)
            continue;
        if (!mtree->line.empty() && mtree->line.back() == '\\') {
            mtree->line.back() = ' ';
            continue;
        }
        return ARCHIVE_OK;
    }
}

// Later words replace earlier ones of the same keyword.
static void mtree_put_keyword(std::vector<std::string>& list, std::string_view word)
{
    const std::string_view key = mtree_key(word);
    for (auto& k : list) {
        if (mtree_key(k) == key) {
            k.assign(word);
            return;
        }
    }
    list.emplace_back(word);
}

static void process_global_set(mtree_reader_state* mtree, std::string_view rest)
{
    std::vector<mtree_word> next;
    if (mtree->defaults)
        next = *mtree->defaults;  // pointers only: the words stay shared
    bool changed = false;
    for (std::string_view w : mtree_words(rest)) {
        const std::string_view key = mtree_key(w);
        if (!mtree_known_key(key))
            continue;
        auto word = std::make_shared<const std::string>(w);
        auto same = std::find_if(next.begin(), next.end(), [key](const mtree_word& k) { return mtree_key(*k) == key; });
        if (same != next.end())
            *same = std::move(word);
        else
            next.push_back(std::move(word));
        changed = true;
    }
    if (changed)
        mtree->defaults = std::make_shared<const std::vector<mtree_word>>(std::move(next));
}

static int process_global_unset(archive_read* a, mtree_reader_state* mtree, std::string_view rest)
{
    if (rest.find('=') != std::string_view::npos)
        return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "/unset shall not contain `='");
    if (!mtree->defaults)
        return ARCHIVE_OK;
    std::vector<mtree_word> next = *mtree->defaults;
    for (std::string_view w : mtree_words(rest)) {
        if (w == "all") {
            next.clear();
            continue;
        }
        std::erase_if(next, [w](const mtree_word& k) { return mtree_key(*k) == w; });
    }
    if (next.empty())
        mtree->defaults.reset();
    else
        mtree->defaults = std::make_shared<const std::vector<mtree_word>>(std::move(next));
    return ARCHIVE_OK;
}

static void process_add_entry(mtree_reader_state* mtree, std::string_view text)
{
    const auto words = mtree_words(text);
    mtree_line line;
    line.name = mtree_unescape(words.front());
    line.full = line.name == "." || line.name.find('/') != std::string::npos;
    line.defaults = mtree->defaults;
    for (std::size_t i = 1; i < words.size(); ++i)
        mtree_put_keyword(line.keywords, words[i]);
    if (line.full)
        mtree->full_lines[line.name].push_back(mtree->lines.size());
    mtree->lines.push_back(std::move(line));
}

static int read_mtree(archive_read* a, mtree_reader_state* mtree)
{
    std::uintmax_t counter = 0;
    for (;;) {
        const int r = readline(a, mtree);
        if (r == ARCHIVE_EOF)
            return ARCHIVE_OK;
        if (r != ARCHIVE_OK)
            return r;
        ++counter;
        std::string_view s = mtree->line;
        // Lines from systems that end them with CR LF.
        if (!s.empty() && s.back() == '\r')
            s.remove_suffix(1);
        while (!s.empty() && mtree_is_blank(s.front()))
            s.remove_prefix(1);
        if (s.empty() || s.front() == '#' || s.front() == '\r')
            continue;
        for (std::string_view w : mtree_words(s)) {
            const std::size_t eq = w.find('=');
            if (eq != std::string_view::npos && w.size() - eq - 1 > mtree_value_max)
                return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Keyword value too long at line %ju", counter);
        }
        if (s.front() == '/') {
            if (s.size() > 4 && s.substr(0, 4) == "/set" && mtree_is_blank(s[4])) {
                process_global_set(mtree, s.substr(5));
                continue;
            }
            if (s.size() > 6 && s.substr(0, 6) == "/unset" && mtree_is_blank(s[6])) {
                if (process_global_unset(a, mtree, s.substr(7)) != ARCHIVE_OK)
                    return ARCHIVE_FATAL;
                continue;
            }
            return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Can't parse line %ju", counter);
        }
        process_add_entry(mtree, s);
    }
}

// ------------------------------------------------------------------ keywords

static int parse_device(archive_read* a, archive_entry* entry, std::string_view val)
{
    const std::size_t c1 = val.find(',');
    if (c1 == std::string_view::npos) {
        // A plain number is the whole device number of a special file.
        archive_entry_set_rdev(entry, static_cast<dev_t>(mtree_atol(val)));
        return ARCHIVE_OK;
    }
    const std::size_t c2 = val.find(',', c1 + 1);
    if (c2 == std::string_view::npos)
        return orvane::warn(a, ARCHIVE_ERRNO_FILE_FORMAT, "Malformed device attribute");
    archive_entry_set_rdevmajor(entry, static_cast<dev_t>(mtree_atol(val.substr(c1 + 1, c2 - c1 - 1))));
    archive_entry_set_rdevminor(entry, static_cast<dev_t>(mtree_atol(val.substr(c2 + 1))));
    return ARCHIVE_OK;
}

static int parse_keyword(archive_read* a, mtree_reader_state* mtree, archive_entry* entry,
                         const std::string& word, int* parsed)
{
    const std::size_t eq = word.find('=');
    if (eq == std::string::npos) {
        if (word == "optional") {
            *parsed |= MTREE_HAS_OPTIONAL;
            return ARCHIVE_OK;
        }
        if (word == "ignore")
            return ARCHIVE_OK;
        return orvane::warn(a, ARCHIVE_ERRNO_FILE_FORMAT, "Malformed attribute \"%s\" (%d)", word.c_str(),
                            static_cast<int>(static_cast<unsigned char>(word[0])));
    }
    const std::string key = word.substr(0, eq);
    const std::string_view val = std::string_view(word).substr(eq + 1);

    if (key == "optional") {
        *parsed |= MTREE_HAS_OPTIONAL;
        return ARCHIVE_OK;
    }
    if (key == "ignore")
        return ARCHIVE_OK;
    if (key == "content" || key == "contents") {
        mtree->contents_name = mtree_unescape(val);
        return ARCHIVE_OK;
    }
    static constexpr std::string_view no_effect[] = {
        "cksum", "md5", "md5digest", "rmd160", "rmd160digest", "ripemd160digest", "sha1", "sha1digest",
        "sha256", "sha256digest", "sha384", "sha384digest", "sha512", "sha512digest", "tags",
    };
    if (std::find(std::begin(no_effect), std::end(no_effect), key) != std::end(no_effect))
        return ARCHIVE_OK;
    if (key == "device") {
        *parsed |= MTREE_HAS_DEVICE;
        return parse_device(a, entry, val);
    }
    // Keywords whose value is an escaped text or an owner's id.
    static constexpr struct {
        std::string_view key;
        int parsed;
        void (*text)(archive_entry*, const char*);
        void (*id)(archive_entry*, std::int64_t);
    } fields[] = {
        {"flags", MTREE_HAS_FFLAGS, [](archive_entry* e, const char* t) { archive_entry_copy_fflags_text(e, t); },
         nullptr},
        {"gid", MTREE_HAS_GID, nullptr,
         [](archive_entry* e, std::int64_t v) { archive_entry_set_gid(e, mtree_clamp<gid_t>(v)); }},
        {"gname", MTREE_HAS_GNAME, archive_entry_copy_gname, nullptr},
        {"link", 0, archive_entry_copy_symlink, nullptr},
        {"uid", MTREE_HAS_UID, nullptr,
         [](archive_entry* e, std::int64_t v) { archive_entry_set_uid(e, mtree_clamp<uid_t>(v)); }},
        {"uname", MTREE_HAS_UNAME, archive_entry_copy_uname, nullptr},
    };
    for (const auto& f : fields) {
        if (f.key != key)
            continue;
        *parsed |= f.parsed;
        if (f.text != nullptr)
            f.text(entry, mtree_unescape(val).c_str());
        else
            f.id(entry, mtree_atol10(val));
        return ARCHIVE_OK;
    }
    if (key == "mode") {
        if (val.empty() || val[0] < '0' || val[0] > '9')
            return orvane::warn(a, ARCHIVE_ERRNO_FILE_FORMAT, "Symbolic mode \"%s\" unsupported",
                                std::string(val).c_str());
        *parsed |= MTREE_HAS_PERM;
        archive_entry_set_perm(entry, static_cast<mode_t>(mtree_atol8(val) & 07777));
        return ARCHIVE_OK;
    }
    if (key == "nlink") {
        *parsed |= MTREE_HAS_NLINK;
        archive_entry_set_nlink(entry, mtree_clamp<unsigned int>(mtree_atol10(val)));
        return ARCHIVE_OK;
    }
    if (key == "size") {
        *parsed |= MTREE_HAS_SIZE;
        archive_entry_set_size(entry, std::max<std::int64_t>(0, mtree_atol10(val)));
        return ARCHIVE_OK;
    }
    if (key == "time") {
        *parsed |= MTREE_HAS_MTIME;
        const std::size_t dot = val.find('.');
        const std::int64_t sec = mtree_atol10(val.substr(0, dot));
        std::int64_t nsec = dot == std::string_view::npos ? 0 : mtree_atol10(val.substr(dot + 1));
        nsec = std::clamp<std::int64_t>(nsec, 0, 999999999);
        archive_entry_set_mtime(entry, static_cast<time_t>(sec), static_cast<long>(nsec));
        return ARCHIVE_OK;
    }
    if (key == "type") {
        // Given, even when not understood: that is its own warning.
        *parsed |= MTREE_HAS_TYPE;
        static constexpr struct {
            std::string_view name;
            unsigned int type;
        } types[] = {
            {"block", AE_IFBLK}, {"char", AE_IFCHR}, {"dir", AE_IFDIR},   {"fifo", AE_IFIFO},
            {"file", AE_IFREG},  {"link", AE_IFLNK}, {"socket", AE_IFSOCK},
        };
        for (const auto& t : types) {
            if (t.name == val) {
                archive_entry_set_filetype(entry, t.type);
                return ARCHIVE_OK;
            }
        }
        return orvane::warn(a, ARCHIVE_ERRNO_FILE_FORMAT, "Unrecognized file type \"%s\"", std::string(val).c_str());
    }
    return orvane::warn(a, ARCHIVE_ERRNO_FILE_FORMAT, "Unrecognized key %s=%s", key.c_str(),
                        std::string(val).c_str());
}

static int parse_line(archive_read* a, mtree_reader_state* mtree, archive_entry* entry, const mtree_line& line,
                      int* parsed)
{
    int r = ARCHIVE_OK;
    // The line's own words win over the defaults of the same keyword.
    if (line.defaults) {
        for (const mtree_word& d : *line.defaults) {
            const std::string_view key = mtree_key(*d);
            const bool own = std::any_of(line.keywords.begin(), line.keywords.end(),
                                         [key](const std::string& k) { return mtree_key(k) == key; });
            if (!own)
                r = std::min(r, parse_keyword(a, mtree, entry, *d, parsed));
        }
    }
    for (const std::string& k : line.keywords)
        r = std::min(r, parse_keyword(a, mtree, entry, k, parsed));
    return r;
}

// ------------------------------------------------------------------ the disk

namespace {

struct fd_guard {
    int fd = -1;
    fd_guard() = default;
    explicit fd_guard(int f) : fd(f) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    ~fd_guard() { if (fd >= 0 && fd != AT_FDCWD) ::close(fd); }
    int release() { const int f = fd; fd = -1; return f; }
};

enum class lookup_result { found, missing, outside };

struct disk_file {
    lookup_result result = lookup_result::missing;
    struct stat st {};
    int fd = -1;      // open when `open` was asked for and worked
    int open_errno = 0;
    int lookup_errno = ENOENT;  // why a missing file was not found
};

} // namespace

// An mtree file names files on the disk; only those below the current
// directory may be read. The name is walked one component at a time with
// no symbolic link followed, so neither "..", nor a leading "/", nor a
// link planted in the tree leads anywhere else.
static disk_file mtree_lookup(const std::string& path, bool want_open)
{
    disk_file f;
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) {
        f.result = lookup_result::outside;
        return f;
    }
    std::vector<std::string_view> parts;
    std::string_view rest = path;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            f.result = lookup_result::outside;
            return f;
        }
        parts.push_back(part);
    }
    fd_guard dir(AT_FDCWD);
    std::string leaf = ".";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string name(parts[i]);
        if (i + 1 == parts.size()) {
            leaf = name;
            break;
        }
        const int next = ::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            f.lookup_errno = errno;
            return f;  // missing
        }
        fd_guard d(next);
        std::swap(dir.fd, d.fd);
    }
    if (::fstatat(dir.fd, leaf.c_str(), &f.st, AT_SYMLINK_NOFOLLOW) != 0) {
        f.lookup_errno = errno;
        return f;
    }
    f.result = lookup_result::found;
    // Only regular files and directories are opened, so that a FIFO or a
    // device in the tree can neither block us nor be touched.
    if (want_open && (S_ISREG(f.st.st_mode) || S_ISDIR(f.st.st_mode))) {
        f.fd = ::openat(dir.fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (f.fd < 0)
            f.open_errno = errno;
    }
    return f;
}

// A content file the caller lets us read wherever it is: the path is
// taken as it stands, only its last component must not be a link.
static disk_file mtree_lookup_anywhere(const std::string& path, bool want_open)
{
    disk_file f;
    if (path.empty() || path.find('\0') != std::string::npos)
        return f;
    if (::fstatat(AT_FDCWD, path.c_str(), &f.st, AT_SYMLINK_NOFOLLOW) != 0) {
        f.lookup_errno = errno;
        return f;
    }
    f.result = lookup_result::found;
    if (want_open && (S_ISREG(f.st.st_mode) || S_ISDIR(f.st.st_mode))) {
        f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (f.fd < 0)
            f.open_errno = errno;
    }
    return f;
}

// ------------------------------------------------------------------ entries

static int parse_file(archive_read* a, mtree_reader_state* mtree, archive_entry* entry, std::size_t index,
                      bool* use_next)
{
    *use_next = false;
    mtree_line& line = mtree->lines[index];
    line.used = true;
    mtree->contents_name.clear();
    mtree->data_size = 0;
    mtree->offset = 0;
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, 0);

    int parsed = 0;
    int r = parse_line(a, mtree, entry, line, &parsed);
    std::string path;
    if (line.full) {
        path = line.name;
        // Later descriptions of the same path add to this one.
        for (std::size_t later : mtree->full_lines[line.name]) {
            if (later <= index || mtree->lines[later].used)
                continue;
            mtree->lines[later].used = true;
            r = std::min(r, parse_line(a, mtree, entry, mtree->lines[later], &parsed));
        }
    } else {
        path = mtree->current_dir;
        if (!path.empty())
            path += '/';
        path += line.name;
        if (archive_entry_filetype(entry) == AE_IFDIR)
            mtree->current_dir = path;
    }
    archive_entry_copy_pathname(entry, path.c_str());
    if (!(parsed & MTREE_HAS_TYPE)) {
        archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Missing type keyword in mtree specification");
        r = std::min(r, ARCHIVE_WARN);
    }

    const bool have_contents = !mtree->contents_name.empty();
    const std::string& file = have_contents ? mtree->contents_name : path;
    const mode_t type = archive_entry_filetype(entry);
    const bool want_open = type == AE_IFREG || type == AE_IFDIR;
    disk_file f = have_contents && mtree->content_outside ? mtree_lookup_anywhere(file, want_open)
                                                          : mtree_lookup(file, want_open);
    fd_guard fd(f.fd);
    // A file whose data cannot be read is never given invented data: one
    // of a stated size is listed but cannot be extracted, others are empty.
    const bool stated_size = (parsed & MTREE_HAS_SIZE) && archive_entry_size(entry) > 0;
    auto no_data = [&]() {
        if (type == AE_IFREG && stated_size)
            r = ARCHIVE_FAILED;
        else if (type == AE_IFREG)
            archive_entry_set_size(entry, 0);
    };

    if (f.result == lookup_result::outside) {
        if (parsed & MTREE_HAS_OPTIONAL) {
            *use_next = true;
            return ARCHIVE_OK;
        }
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Can't read %s: it is outside the current directory",
                          file.c_str());
        r = std::min(r, ARCHIVE_WARN);
        no_data();
        return r;
    }
    if (f.result == lookup_result::found && f.open_errno != 0) {
        archive_set_error(a, f.open_errno, "Can't open %s", file.c_str());
        r = std::min(r, ARCHIVE_WARN);
    } else if (f.result == lookup_result::missing && (have_contents || (stated_size && type == AE_IFREG)) &&
               !(parsed & MTREE_HAS_OPTIONAL)) {
        archive_set_error(a, f.lookup_errno, "Can't open %s", file.c_str());
        r = std::min(r, ARCHIVE_WARN);
    }
    bool have_status = f.result == lookup_result::found;
    if (fd.fd >= 0 && ::fstat(fd.fd, &f.st) != 0) {
        archive_set_error(a, errno, "Could not fstat %s", file.c_str());
        r = std::min(r, ARCHIVE_WARN);
        ::close(fd.release());
        have_status = false;
    }

    if (!have_status) {
        if (parsed & MTREE_HAS_OPTIONAL)
            *use_next = true;
        no_data();
        return r;
    }
    if ((f.st.st_mode & S_IFMT) != type) {
        if (parsed & MTREE_HAS_OPTIONAL) {
            *use_next = true;
            return ARCHIVE_OK;
        }
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "mtree specification has different type for %s",
                          archive_entry_pathname(entry));
        r = std::min(r, ARCHIVE_WARN);
        no_data();
        return r;
    }

    const struct stat& st = f.st;
    if ((type == AE_IFCHR || type == AE_IFBLK) && !(parsed & MTREE_HAS_DEVICE))
        archive_entry_set_rdev(entry, st.st_rdev);
    if (!(parsed & (MTREE_HAS_GID | MTREE_HAS_GNAME)))
        archive_entry_set_gid(entry, st.st_gid);
    if (!(parsed & (MTREE_HAS_UID | MTREE_HAS_UNAME)))
        archive_entry_set_uid(entry, st.st_uid);
    if (!(parsed & MTREE_HAS_MTIME))
        archive_entry_set_mtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (!(parsed & MTREE_HAS_NLINK))
        archive_entry_set_nlink(entry, static_cast<unsigned int>(st.st_nlink));
    if (!(parsed & MTREE_HAS_PERM))
        archive_entry_set_perm(entry, st.st_mode & 07777);
    if (!(parsed & MTREE_HAS_SIZE)) {
        archive_entry_set_size(entry, st.st_size);
    } else if (type == AE_IFREG && archive_entry_size(entry) != st.st_size) {
        // The data is what the file holds, neither cut nor padded.
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "%s has %jd bytes, not the %jd that the mtree specification states",
                          file.c_str(), static_cast<intmax_t>(st.st_size),
                          static_cast<intmax_t>(archive_entry_size(entry)));
        r = std::min(r, ARCHIVE_WARN);
        archive_entry_set_size(entry, st.st_size);
    }
    archive_entry_set_ino64(entry, static_cast<std::int64_t>(st.st_ino));
    archive_entry_set_dev(entry, st.st_dev);

    archive_entry* e = entry;
    archive_entry* spare = nullptr;
    archive_entry_linkify(mtree->resolver.get(), &e, &spare);
    if (spare != nullptr && spare != entry)
        archive_entry_free(spare);

    // A directory has no data to serve; only a regular file keeps its
    // descriptor.
    if (type == AE_IFREG && fd.fd >= 0) {
        mtree->fd = fd.release();
        mtree->data_size = std::max<std::int64_t>(0, archive_entry_size(entry));
        mtree->data_name = file;
    } else {
        no_data();
    }
    return r;
}

static int mtree_read_header(archive_read* a, mtree_reader_state* mtree, archive_entry* entry)
{
    mtree->close_fd();
    a->archive_format = ARCHIVE_FORMAT_MTREE;
    a->archive_format_name = "mtree";

    if (!mtree->lines_read) {
        mtree->resolver.reset(archive_entry_linkresolver_new());
        if (!mtree->resolver)
            return orvane::fatal(a, ENOMEM, "Can't allocate memory");
        archive_entry_linkresolver_set_strategy(mtree->resolver.get(), ARCHIVE_FORMAT_MTREE);
        const int r = read_mtree(a, mtree);
        if (r != ARCHIVE_OK)
            return r;
        mtree->lines_read = true;
        mtree->defaults.reset();
    }

    while (mtree->current < mtree->lines.size()) {
        const std::size_t index = mtree->current++;
        mtree_line& line = mtree->lines[index];
        if (!line.full && line.name == "..") {
            line.used = true;
            const std::size_t slash = mtree->current_dir.rfind('/');
            mtree->current_dir.resize(slash == std::string::npos ? 0 : slash);
            continue;
        }
        if (line.used)
            continue;
        bool use_next = false;
        archive_entry_clear(entry);
        const int r = parse_file(a, mtree, entry, index, &use_next);
        if (use_next) {
            archive_clear_error(a);
            continue;
        }
        return r;
    }
    archive_entry_clear(entry);
    return ARCHIVE_EOF;
}

static int read_header(archive_read* a, archive_entry* entry)
{
    return mtree_read_header(a, mtree_state(a), entry);
}

// ------------------------------------------------------------------ data

static int read_data(archive_read* a, const void** buff, std::size_t* size, std::int64_t* offset)
{
    auto* mtree = mtree_state(a);
    *buff = nullptr;
    *size = 0;
    *offset = mtree->offset;
    if (mtree->fd < 0)
        return ARCHIVE_EOF;
    if (mtree->buff.empty()) {
        try {
            mtree->buff.resize(mtree_buffer_size);
        } catch (const std::bad_alloc&) {
            return orvane::fatal(a, ENOMEM, "Can't allocate memory");
        }
    }
    const std::int64_t left = mtree->data_size - mtree->offset;
    const auto want = static_cast<std::size_t>(std::clamp<std::int64_t>(left, 0, mtree_buffer_size));
    const ssize_t n = orvane::retry_eintr([&] { return ::read(mtree->fd, mtree->buff.data(), want); });
    if (n < 0) {
        archive_set_error(a, errno, "Can't read");
        // The entry's data ends here; a caller that goes on gets its end.
        mtree->close_fd();
        return ARCHIVE_WARN;
    }
    if (n == 0) {
        if (mtree->offset < mtree->data_size) {
            // Said once; the end of the data is given after it.
            archive_set_error(a, ARCHIVE_ERRNO_MISC, "%s shrank while it was read", mtree->data_name.c_str());
            mtree->close_fd();
            return ARCHIVE_WARN;
        }
        return ARCHIVE_EOF;
    }
    *buff = mtree->buff.data();
    *size = static_cast<std::size_t>(n);
    mtree->offset += n;
    return ARCHIVE_OK;
}

static int skip(archive_read* a)
{
    mtree_state(a)->close_fd();
    return ARCHIVE_OK;
}

static constexpr orvane::read_format_ops mtree_format_ops{
    "mtree", mtree_bid, mtree_options, read_header, read_data, skip,
    orvane::free_read_format_state<mtree_reader_state>};

int archive_read_support_format_mtree(archive* a)
{
    return orvane::registered_once_is_ok(
        orvane::install_read_format<mtree_reader_state>(a, mtree_format_ops, "Can't allocate mtree data"));
}
