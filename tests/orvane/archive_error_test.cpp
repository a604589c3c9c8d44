// Tests for the internal error helpers and the exception guard of public calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>

#include "archive_error.h"
#include "archive_owning.h"

namespace {

using helper = int (*)(archive*, int, const char*, ...);

} // namespace

TEST(ErrorHelpers, SetTheErrorAndGiveTheStatus)
{
    struct { const char* name; helper set; int status; } cases[] = {
        {"fatal", orvane::fatal, ARCHIVE_FATAL},
        {"failed", orvane::failed, ARCHIVE_FAILED},
        {"warn", orvane::warn, ARCHIVE_WARN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvane::read_ptr a(archive_read_new());
        const unsigned state = a->state;
        EXPECT_EQ(c.set(a.get(), EILSEQ, "bad %s at %d", "field", 7), c.status);
        EXPECT_EQ(archive_errno(a.get()), EILSEQ);
        EXPECT_STREQ(archive_error_string(a.get()), "bad field at 7");
        EXPECT_EQ(a->state, state);  // the caller's status decides what follows
    }
}

TEST(GuardCall, PassesResultsThrough)
{
    orvane::read_ptr a(archive_read_new());
    EXPECT_EQ(orvane::guard_call(a.get(), [] { return ARCHIVE_WARN; }), ARCHIVE_WARN);
    EXPECT_EQ(orvane::guard_call(a.get(), [] { return ssize_t{123456789}; }), 123456789);
    EXPECT_EQ(a->state, ARCHIVE_STATE_NEW);
}

TEST(GuardCall, TurnsWhatIsThrownIntoAFatalHandle)
{
    struct { const char* name; void (*thrower)(); int error_number; const char* message; } cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, ENOMEM, "Out of memory"},
        {"length_error", [] { throw std::length_error("x"); }, ARCHIVE_ERRNO_MISC, "Internal error"},
        {"not an exception", [] { throw 42; }, ARCHIVE_ERRNO_MISC, "Internal error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvane::read_ptr a(archive_read_new());
        const ssize_t r = orvane::guard_call(a.get(), [&]() -> ssize_t {
            c.thrower();
            return 0;
        });
        EXPECT_EQ(r, ARCHIVE_FATAL);
        EXPECT_EQ(archive_errno(a.get()), c.error_number);
        EXPECT_STREQ(archive_error_string(a.get()), c.message);
        EXPECT_EQ(a->state, ARCHIVE_STATE_FATAL);
    }
    // Without a handle only the status comes back.
    EXPECT_EQ(orvane::guard_call(nullptr, []() -> int { throw std::bad_alloc(); }), ARCHIVE_FATAL);
}
