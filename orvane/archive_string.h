// Growable byte strings, the small formatter and text conversions.
#ifndef ORVANE_ARCHIVE_STRING_H
#define ORVANE_ARCHIVE_STRING_H

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <cwchar>

// An all-zero record is a valid empty string; `length` may be set to 0
// directly to empty it without releasing storage.
struct archive_string {
    char* text;
    std::size_t length;
    std::size_t buffer_length;
};

archive_string* __archive_string_ensure(archive_string*, std::size_t);
archive_string* __archive_string_append(archive_string*, const char*, std::size_t);
archive_string* __archive_strncat(archive_string*, const void*, std::size_t);
archive_string* __archive_strappend_char(archive_string*, char);
void __archive_string_concat(archive_string* dest, archive_string* src);
void __archive_string_copy(archive_string* dest, archive_string* src);
void __archive_string_free(archive_string*);
void __archive_string_sprintf(archive_string*, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void __archive_string_vsprintf(archive_string*, const char* fmt, va_list);
archive_string* __archive_strappend_w_utf8(archive_string*, const wchar_t*);
archive_string* __archive_strappend_w_mbs(archive_string*, const wchar_t*);
// Newly allocated with malloc; the caller frees it with free().
wchar_t* __archive_string_utf8_w(archive_string*);

// Short forms.
inline void archive_string_init(archive_string* as) { as->text = nullptr; as->length = 0; as->buffer_length = 0; }
inline void archive_string_empty(archive_string* as) { as->length = 0; }
inline std::size_t archive_strlen(const archive_string* as) { return as->length; }
inline archive_string* archive_strncat(archive_string* as, const char* p, std::size_t l) { return __archive_strncat(as, p, l); }
inline archive_string* archive_strcat(archive_string* as, const char* p)
{ return __archive_strncat(as, p, p ? std::strlen(p) : 0); }
inline archive_string* archive_strcpy(archive_string* as, const char* p)
{ as->length = 0; return archive_strcat(as, p); }
inline archive_string* archive_strncpy(archive_string* as, const char* p, std::size_t l)
{ as->length = 0; return __archive_strncat(as, p, l); }
inline archive_string* archive_strappend_char(archive_string* as, char c) { return __archive_strappend_char(as, c); }
// Terminated view; "" when the string has no storage.
inline const char* archive_string_c_str(const archive_string* as) { return as->text ? as->text : ""; }

#endif
