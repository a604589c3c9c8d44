// Owning pointers for the library's handles and entries, for C++ callers
// inside this tree (the library, the commands and the tests). The public
// interface stays C; this header is not installed.
#ifndef ORVANE_ARCHIVE_OWNING_H
#define ORVANE_ARCHIVE_OWNING_H

#include <memory>

#include "archive.h"

namespace orvane {

struct entry_deleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_deleter>;

// Read handles and disk readers.
struct read_deleter {
    void operator()(archive* a) const { archive_read_finish(a); }
};
using read_ptr = std::unique_ptr<archive, read_deleter>;

// Write handles and disk writers.
struct write_deleter {
    void operator()(archive* a) const { archive_write_finish(a); }
};
using write_ptr = std::unique_ptr<archive, write_deleter>;

} // namespace orvane

#endif
