#ifndef KEST_CORE_TRANSPORT_CHTTP2_TIMEOUT_ENCODING_H
#define KEST_CORE_TRANSPORT_CHTTP2_TIMEOUT_ENCODING_H

#include <kest/support/time.h>

// Room for the longest timeout text: 19 digits, the unit letter and the NUL.
inline constexpr int KEST_CHTTP2_TIMEOUT_ENCODE_MIN_BUFSIZE = 21;

// Writes the "kest-timeout" text of a relative timeout (a span, rounded up
// to at most three significant digits) into buffer, which holds at least
// KEST_CHTTP2_TIMEOUT_ENCODE_MIN_BUFSIZE bytes. A negative timeout is "1n".
void kest_chttp2_encode_timeout(zup_timespec timeout, char *buffer);

// Parses a timeout text into a span. Returns 1 on success; 0 when the text
// has no digits, no known unit, or anything but blanks after the unit. A
// value above 1000000000 of any unit is the infinite future.
int kest_chttp2_decode_timeout(const char *buffer, zup_timespec *timeout);

#endif
