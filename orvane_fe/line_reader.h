// Reads name lists one line at a time, newline- or NUL-separated.
#ifndef ORVANE_FE_LINE_READER_H
#define ORVANE_FE_LINE_READER_H

struct tolv_line_reader;

// Opens `pathname` ("-" is standard input). Every failure is fatal.
struct tolv_line_reader* tolv_line_reader(const char* pathname, int null_separated);
// The next line, or null at the end. The text stays valid until the next call.
const char* tolv_line_reader_next(struct tolv_line_reader* reader);
// 1 when the next call gives a line (or the end) without reading more.
int tolv_line_reader_ready(const struct tolv_line_reader* reader);
void tolv_line_reader_free(struct tolv_line_reader* reader);

#endif
