#ifndef KEST_CORE_SECURITY_CREDENTIALS_METADATA_CHECK_H
#define KEST_CORE_SECURITY_CREDENTIALS_METADATA_CHECK_H

#include <stddef.h>

/* The header rules that the call path applies to application metadata, for the
   entries that credentials produce from outside text (plugin answers, token replies):
   a key of "-", "0"-"9", "_" and "a"-"z" only, at least one byte; a value of bytes
   0x20 to 0x7E unless the key names a binary header. 1 when legal. */
int kest_credentials_md_is_legal(const char *key, size_t key_length, const char *value,
                                 size_t value_length);

/* 1 when every byte lies in 0x20 to 0x7E (the empty text is legal). */
int kest_credentials_md_value_is_legal(const char *value, size_t length);

#endif
