#ifndef KEST_CORE_SECURITY_BASE64_H
#define KEST_CORE_SECURITY_BASE64_H

#include <stddef.h>

#include <kest/support/slice.h>

/* RFC 4648 base64, standard or URL-safe alphabet. The encoder always writes "="
   padding; with multiline set it ends every 76-character line with CR LF. The result
   is zero-terminated and freed by the caller with zup_free. */
char *kest_base64_encode(const void *data, size_t data_size, int url_safe, int multiline);

/* Decodes b64_len characters. CR, LF and bytes with the top bit set are skipped;
   padded and unpadded input are both accepted. Every other bad input (a character
   outside the alphabet, misplaced padding, a lone trailing character) logs one ERROR
   line and gives an empty slice. */
zup_slice kest_base64_decode_with_len(const char *b64, size_t b64_len, int url_safe);

/* The same over strlen(b64) characters. */
zup_slice kest_base64_decode(const char *b64, int url_safe);

#endif
