/* A C program built against the installed library: writes a gzip-compressed
   tar archive and reads it back. It prints "ok" when every step agreed. */
#include <archive.h>

#include <stdio.h>
#include <string.h>

/* Writes one small entry to a gzip-compressed tar file, then opens that file again and checks
   name, data, time, filter and format. main runs the writer first and stops if it fails, since the
   reader needs its file. Both sides use sizeof data - 1, which is 13, to leave out the terminating
   NUL. */
static const char data[] = "hello from C\n";

/* The message is printed before the handle that holds it is released; callers must not use the
   archive afterwards. */
static int fail(struct archive* a, const char* step)
{
    fprintf(stderr, "%s: %s\n", step, archive_error_string(a));
    archive_write_finish(a);
    return 1;
}

static int write_archive(const char* path)
{
    struct archive* a = archive_write_new();
    archive_entry* e;
    if (a == NULL)
        return 1;
    if (archive_write_set_compression_gzip(a) != ARCHIVE_OK)
        return fail(a, "gzip");
    if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK)
        return fail(a, "format");
    if (archive_write_open_filename(a, path) != ARCHIVE_OK)
        return fail(a, "open");
    e = archive_entry_new();
    archive_entry_set_pathname(e, "dir/hello.txt");
    archive_entry_set_mode(e, AE_IFREG | 0644);
    /* The declared size must match the 13 bytes written after the header. */
    archive_entry_set_size(e, (int64_t)(sizeof data - 1));
    archive_entry_set_mtime(e, 1700000000, 0);
    if (archive_write_header(a, e) != ARCHIVE_OK) {
        /* fail() releases only the archive, so the entry is freed here first. */
        archive_entry_free(e);
        return fail(a, "header");
    }
    archive_entry_free(e);
    if (archive_write_data(a, data, sizeof data - 1) != (ssize_t)(sizeof data - 1))
        return fail(a, "data");
    /* Closing writes out what is still buffered, so its result is checked before the handle goes. */
    if (archive_write_close(a) != ARCHIVE_OK)
        return fail(a, "close");
    archive_write_finish(a);
    return 0;
}

static int read_archive(const char* path)
{
    struct archive* a = archive_read_new();
    archive_entry* e;
    char buf[64];
    ssize_t n;
    int entries = 0, bad = 0;
    archive_read_support_compression_all(a);
    archive_read_support_format_all(a);
    if (archive_read_open_filename(a, path, 10240) != ARCHIVE_OK) {
        fprintf(stderr, "read open: %s\n", archive_error_string(a));
        archive_read_finish(a);
        return 1;
    }
    /* If the first header fails, entries stays 0 and the check below rejects it. */
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        ++entries;
        n = archive_read_data(a, buf, sizeof buf);
        /* The length is compared before memcmp, so a negative n never becomes a huge size_t. */
        if (strcmp(archive_entry_pathname(e), "dir/hello.txt") != 0 || n != (ssize_t)(sizeof data - 1) ||
            memcmp(buf, data, (size_t)n) != 0 || archive_entry_mtime(e) != 1700000000)
            bad = 1;
    }
    /* Asked before the handle is released; the mask reduces the tar variant to its family. */
    if (archive_compression(a) != ARCHIVE_COMPRESSION_GZIP ||
        (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_TAR)
        bad = 1;
    archive_read_finish(a);
    if (entries != 1 || bad) {
        fprintf(stderr, "read back %d entries, mismatch %d\n", entries, bad);
        return 1;
    }
    return 0;
}

int main(void)
{
    if (write_archive("consumer.tar.gz") != 0 || read_archive("consumer.tar.gz") != 0)
        return 1;
    printf("ok %s\n", archive_version_string());
    return 0;
}
