#ifndef KEST_CORE_SECURITY_PRINTABLE_TEXT_H
#define KEST_CORE_SECURITY_PRINTABLE_TEXT_H

#include <stddef.h>

#include <string>

/* Outside text made safe for one log line: at most max_bytes of it, every byte outside
   printable ASCII (and the backslash) written as \xNN, and "..." when it was cut. NULL
   gives "NULL". */
std::string kest_printable_text(const char *text, size_t length, size_t max_bytes);
std::string kest_printable_text(const char *text, size_t max_bytes);

#endif
