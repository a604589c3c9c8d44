// The shell-archive format writer: a plain variant with sed-wrapped text and
// a dump variant with uuencoded data and restored permissions and owners.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "archive_owning.h"
#include "archive_error.h"
#include "archive_private.h"

namespace {

// Work text is handed on in pieces of about this size.
constexpr std::size_t shar_flush_size = 65536;
constexpr std::size_t shar_sed_flush_size = 65533;
constexpr std::size_t shar_uu_line = 45;

using orvane::entry_ptr;

struct shar_state {
    bool dump = false;
    bool end_of_line = false;
    entry_ptr entry;
    bool has_data = false;
    std::string last_dir;
    std::string line_buffer;  // an incomplete uuencode line
    bool wrote_header = false;
    std::string work;
    std::string quoted_name;
    // Attribute commands of directories, run at the end: a read-only
    // directory restored early would refuse the files that go into it.
    std::vector<std::string> deferred;
};

// Characters that the shell would otherwise treat specially in a word.
bool shar_special(char c)
{
    return std::strchr("\n \t'`\";&<>()|*?{}[]\\$!#^~", c) != nullptr && c != '\0';
}

} // namespace

static shar_state* shar_get(archive_write* a)
{
    return static_cast<shar_state*>(a->format_slot.state);
}

// ------------------------------------------------------------------ quoting

// Backslash before every special character. A newline cannot be escaped
// that way; in a command it goes between double quotes, and in the
// uuencode begin line, which no shell reads but which must not end early
// inside the here-document, it becomes the two characters "\n".
static void shar_quote(std::string& out, std::string_view s, bool in_shell)
{
    if (s.empty()) {
        out += "''";
        return;
    }
    for (char c : s) {
        if (c == '\n') {
            out += in_shell ? "\"\n\"" : "\\n";
        } else {
            if (shar_special(c))
                out += '\\';
            out += c;
        }
    }
}

// A path that starts with '-' would be read as an option.
static void shar_quote_path(std::string& out, std::string_view s)
{
    if (s.starts_with('-'))
        out += "./";
    shar_quote(out, s, true);
}

static std::string shar_quoted_path(std::string_view s)
{
    std::string q;
    shar_quote_path(q, s);
    return q;
}

static std::string shar_octal(unsigned long v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%lo", v);
    return b;
}

// ------------------------------------------------------------------ output

static int shar_flush(archive_write* a, shar_state* shar)
{
    if (shar->work.empty())
        return ARCHIVE_OK;
    const int r = a->compressor.write(a, shar->work.data(), shar->work.size());
    shar->work.clear();
    return r == ARCHIVE_OK ? ARCHIVE_OK : ARCHIVE_FATAL;
}

static int shar_flush_if_full(archive_write* a, shar_state* shar)
{
    return shar->work.size() >= shar_flush_size ? shar_flush(a, shar) : ARCHIVE_OK;
}

// True when making `dir` is already covered by the last directory made:
// it equals it, or is one of its leading path elements.
static bool shar_dir_known(std::string_view dir, std::string_view last)
{
    if (!last.starts_with(dir))
        return false;
    return last.size() == dir.size() || last[dir.size()] == '/';
}

// ------------------------------------------------------------------ header

static int shar_header(archive_write* a, shar_state* shar, archive_entry* entry)
{
    if (!shar->wrote_header) {
        shar->work += "#!/bin/sh\n# This is a shell archive\n";
        shar->wrote_header = true;
    }
    shar->has_data = false;
    shar->entry.reset(archive_entry_clone(entry));
    if (!shar->entry)
        __archive_errx(1, "Out of memory");

    const char* p = archive_entry_pathname(entry);
    const std::string_view path = p ? p : "";
    const char* h = archive_entry_hardlink(entry);
    const char* l = archive_entry_symlink(entry);
    const mode_t type = archive_entry_filetype(entry);

    switch (type) {
    case AE_IFIFO:
    case AE_IFCHR:
    case AE_IFBLK:
        archive_entry_set_size(entry, 0);
        break;
    case AE_IFDIR:
        archive_entry_set_size(entry, 0);
        if (path == "." || path == "./") {
            shar->entry.reset();  // nothing to restore for the start directory
            return ARCHIVE_OK;
        }
        break;
    case AE_IFREG:
        break;
    default:
        archive_entry_set_size(entry, 0);
        if (h == nullptr && l == nullptr) {
            shar->entry.reset();
            archive_set_error(a, ARCHIVE_ERRNO_MISC, "shar format cannot archive this");
            // Nothing of it is written: a failure of the entry, not a warning.
            return ARCHIVE_FAILED;
        }
        break;
    }
    archive_entry_set_size(shar->entry.get(), archive_entry_size(entry));

    shar->quoted_name.clear();
    shar_quote_path(shar->quoted_name, path);
    const std::string& name = shar->quoted_name;
    shar->work += "echo x " + name + "\n";

    if (type != AE_IFDIR) {
        const auto slash = path.rfind('/');
        if (slash != std::string_view::npos && slash > 0) {
            const std::string_view dir = path.substr(0, slash);
            if (dir != "." && !shar_dir_known(dir, shar->last_dir)) {
                shar->work += "mkdir -p " + shar_quoted_path(dir) + " > /dev/null 2>&1\n";
                shar->last_dir.assign(dir);
            }
        }
    }

    if (h != nullptr) {
        shar->work += "ln -f -- " + shar_quoted_path(h) + " " + name + "\n";
    } else if (l != nullptr) {
        // The target is stored as it is, so options end explicitly.
        std::string target;
        shar_quote(target, l, true);
        shar->work += "ln -fs -- " + target + " " + name + "\n";
    } else if (type == AE_IFIFO) {
        shar->work += "mkfifo " + name + "\n";
    } else if (type == AE_IFCHR || type == AE_IFBLK) {
        shar->work += "mknod " + name + (type == AE_IFCHR ? " c " : " b ") +
                      std::to_string(archive_entry_rdevmajor(entry)) + " " +
                      std::to_string(archive_entry_rdevminor(entry)) + "\n";
    } else if (type == AE_IFDIR) {
        shar->work += "mkdir -p " + name + " > /dev/null 2>&1\n";
        std::string_view d = path;
        if (d.ends_with('/'))
            d.remove_suffix(1);
        shar->last_dir.assign(d);
    } else if (type == AE_IFREG && archive_entry_size(entry) > 0) {
        if (shar->dump) {
            // The output file is named on the command line, never taken
            // from the begin line.
            shar->work += "uudecode -o " + name + " << 'SHAR_END'\n";
            shar->work += "begin " + shar_octal(archive_entry_mode(entry) & 0777) + " ";
            shar_quote(shar->work, path, false);
            shar->work += "\n";
        } else {
            shar->work += "sed 's/^X//' > " + name + " << 'SHAR_END'\n";
        }
        shar->has_data = true;
        shar->end_of_line = true;
        shar->line_buffer.clear();
    } else if (type == AE_IFREG) {
        // Unquoted: the name is already a quoted shell word.
        shar->work += "test -e " + name + " || :> " + name + "\n";
    } else {
        return ARCHIVE_WARN;
    }
    return shar_flush_if_full(a, shar);
}

static int archive_write_shar_header(archive_write* a, archive_entry* entry)
{
    try {
        return shar_header(a, shar_get(a), entry);
    } catch (const std::bad_alloc&) {
        __archive_errx(1, "Out of memory");
    }
}

// ------------------------------------------------------------------ data

static ssize_t shar_data_sed(archive_write* a, shar_state* shar, const char* p, std::size_t n)
{
    if (!shar->has_data || n == 0)
        return 0;
    if (shar->work.size() > shar_sed_flush_size && shar_flush(a, shar) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    if (shar->end_of_line) {
        shar->work += 'X';
        shar->end_of_line = false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        shar->work += p[i];
        if (p[i] == '\n') {
            if (i + 1 < n)
                shar->work += 'X';
            else
                shar->end_of_line = true;
        }
        if (shar->work.size() >= shar_sed_flush_size && shar_flush(a, shar) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
    }
    return static_cast<ssize_t>(n);
}

static ssize_t archive_write_shar_data_sed(archive_write* a, const void* buff, std::size_t n)
{
    try {
        return shar_data_sed(a, shar_get(a), static_cast<const char*>(buff), n);
    } catch (const std::bad_alloc&) {
        __archive_errx(1, "Out of memory");
    }
}

static char shar_uu_char(unsigned v)
{
    v &= 0x3f;
    return v == 0 ? '`' : static_cast<char>(v + 32);
}

// One line of at most 45 bytes: a length character, then four characters
// for every three bytes (the last group padded with zeros), then a newline.
static void shar_uuencode_line(std::string& out, const unsigned char* p, std::size_t n)
{
    out += shar_uu_char(static_cast<unsigned>(n));
    for (std::size_t i = 0; i < n; i += 3) {
        const unsigned b0 = p[i];
        const unsigned b1 = i + 1 < n ? p[i + 1] : 0;
        const unsigned b2 = i + 2 < n ? p[i + 2] : 0;
        out += shar_uu_char(b0 >> 2);
        out += shar_uu_char((b0 << 4) | (b1 >> 4));
        out += shar_uu_char((b1 << 2) | (b2 >> 6));
        out += shar_uu_char(b2);
    }
    out += '\n';
}

static ssize_t shar_data_uuencode(archive_write* a, shar_state* shar, const unsigned char* p, std::size_t n)
{
    if (!shar->has_data)
        return 0;
    const std::size_t total = n;
    if (!shar->line_buffer.empty()) {
        const std::size_t take = std::min(n, shar_uu_line - shar->line_buffer.size());
        shar->line_buffer.append(reinterpret_cast<const char*>(p), take);
        p += take;
        n -= take;
        if (shar->line_buffer.size() < shar_uu_line)
            return static_cast<ssize_t>(total);
        shar_uuencode_line(shar->work, reinterpret_cast<const unsigned char*>(shar->line_buffer.data()),
                           shar_uu_line);
        shar->line_buffer.clear();
    }
    while (n >= shar_uu_line) {
        shar_uuencode_line(shar->work, p, shar_uu_line);
        p += shar_uu_line;
        n -= shar_uu_line;
        if (shar_flush_if_full(a, shar) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
    }
    shar->line_buffer.assign(reinterpret_cast<const char*>(p), n);
    return static_cast<ssize_t>(total);
}

static ssize_t archive_write_shar_data_uuencode(archive_write* a, const void* buff, std::size_t n)
{
    try {
        return shar_data_uuencode(a, shar_get(a), static_cast<const unsigned char*>(buff), n);
    } catch (const std::bad_alloc&) {
        __archive_errx(1, "Out of memory");
    }
}

// ------------------------------------------------------------------ entries

// chmod, chown and chflags of the dump variant. A symbolic link is never
// followed: its own mode means nothing, and following it could change a
// file outside the tree.
static std::string shar_attributes(archive_entry* e, const std::string& name)
{
    const bool is_link = archive_entry_filetype(e) == AE_IFLNK;
    std::string s;
    if (!is_link)
        s += "chmod " + shar_octal(archive_entry_mode(e) & 07777) + " " + name + "\n";
    const char* u = archive_entry_uname(e);
    const char* g = archive_entry_gname(e);
    if ((u != nullptr && *u != '\0') || (g != nullptr && *g != '\0')) {
        s += is_link ? "chown -h -- " : "chown -- ";
        if (u != nullptr && *u != '\0')
            shar_quote(s, u, true);
        if (g != nullptr && *g != '\0') {
            s += ':';
            shar_quote(s, g, true);
        }
        s += " " + name + "\n";
    }
    const char* f = archive_entry_fflags_text(e);
    if (!is_link && f != nullptr && *f != '\0') {
        s += "chflags -- ";
        shar_quote(s, f, true);
        s += " " + name + "\n";
    }
    return s;
}

static int shar_finish_entry(archive_write* a, shar_state* shar)
{
    if (!shar->entry)
        return ARCHIVE_OK;
    if (shar->dump) {
        if (shar->has_data) {
            if (!shar->line_buffer.empty())
                shar_uuencode_line(shar->work, reinterpret_cast<const unsigned char*>(shar->line_buffer.data()),
                                   shar->line_buffer.size());
            shar->line_buffer.clear();
            shar->work += "`\nend\nSHAR_END\n";
        }
        std::string attrs = shar_attributes(shar->entry.get(), shar->quoted_name);
        if (archive_entry_filetype(shar->entry.get()) == AE_IFDIR)
            shar->deferred.push_back(std::move(attrs));
        else
            shar->work += attrs;
    } else if (shar->has_data) {
        if (!shar->end_of_line)
            shar->work += '\n';
        shar->work += "SHAR_END\n";
    }
    shar->has_data = false;
    shar->entry.reset();
    return shar_flush_if_full(a, shar);
}

static int archive_write_shar_finish_entry(archive_write* a)
{
    try {
        return shar_finish_entry(a, shar_get(a));
    } catch (const std::bad_alloc&) {
        __archive_errx(1, "Out of memory");
    }
}

static int shar_finish(archive_write* a, shar_state* shar)
{
    if (a->compressor.write == nullptr || !shar->wrote_header)
        return ARCHIVE_OK;
    // Latest first: children come after their parents, so a parent made
    // unreadable does not block its children's commands.
    for (auto it = shar->deferred.rbegin(); it != shar->deferred.rend(); ++it)
        shar->work += *it;
    shar->deferred.clear();
    shar->work += "exit\n";
    if (shar_flush(a, shar) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    // A script must not end in padding zeros.
    a->bytes_in_last_block = 1;
    return ARCHIVE_OK;
}

static int archive_write_shar_finish(archive_write* a)
{
    try {
        return shar_finish(a, shar_get(a));
    } catch (const std::bad_alloc&) {
        __archive_errx(1, "Out of memory");
    }
}

static constexpr orvane::write_format_ops shar_format_ops{
    "shar", nullptr, nullptr, archive_write_shar_header, archive_write_shar_data_sed,
    archive_write_shar_finish_entry, archive_write_shar_finish, orvane::free_write_format_state<shar_state>, false,
    ARCHIVE_FORMAT_SHAR_BASE, "shar"};

static constexpr orvane::write_format_ops shar_dump_format_ops = [] {
    auto ops = orvane::write_format_variant(shar_format_ops, ARCHIVE_FORMAT_SHAR_DUMP, "shar dump");
    ops.data = archive_write_shar_data_uuencode;
    return ops;
}();

static int shar_set_format(archive* a, const char* function, const orvane::write_format_ops& ops, bool dump)
{
    auto shar = orvane::make_nothrow<shar_state>();
    if (!shar)
        return orvane::fatal(a, ENOMEM, "Can't allocate shar data");
    shar->dump = dump;
    return orvane::install_write_format(a, function, ops, std::move(shar));
}

int archive_write_set_format_shar(archive* a)
{
    return shar_set_format(a, "archive_write_set_format_shar", shar_format_ops, false);
}

int archive_write_set_format_shar_dump(archive* a)
{
    return shar_set_format(a, "archive_write_set_format_shar_dump", shar_dump_format_ops, true);
}
