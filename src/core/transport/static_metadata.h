#ifndef KEST_CORE_TRANSPORT_STATIC_METADATA_H
#define KEST_CORE_TRANSPORT_STATIC_METADATA_H

#include <stdint.h>

#include "src/core/transport/metadata.h"

/* The fixed table of the headers that occur most: interning one of these texts or
   pairs yields its entry here, never counted and never freed. kest_mdctx_global_init
   fills the entries; each name below is the address of one entry. */

#define KEST_STATIC_MDSTR_COUNT 89
extern kest_mdstr kest_static_mdstr_table[KEST_STATIC_MDSTR_COUNT];
extern const char *const kest_static_metadata_strings[KEST_STATIC_MDSTR_COUNT];

#define KEST_MDSTR_AUTHORITY (&kest_static_mdstr_table[19])
#define KEST_MDSTR_CONTENT_TYPE (&kest_static_mdstr_table[30])
#define KEST_MDSTR_DEFLATE (&kest_static_mdstr_table[33])
#define KEST_MDSTR_KEST_ACCEPT_ENCODING (&kest_static_mdstr_table[42])
#define KEST_MDSTR_KEST_ENCODING (&kest_static_mdstr_table[43])
#define KEST_MDSTR_KEST_INTERNAL_ENCODING_REQUEST (&kest_static_mdstr_table[44])
#define KEST_MDSTR_KEST_MESSAGE (&kest_static_mdstr_table[45])
#define KEST_MDSTR_KEST_STATUS (&kest_static_mdstr_table[46])
#define KEST_MDSTR_KEST_TIMEOUT (&kest_static_mdstr_table[47])
#define KEST_MDSTR_GZIP (&kest_static_mdstr_table[48])
#define KEST_MDSTR_HOST (&kest_static_mdstr_table[50])
#define KEST_MDSTR_IDENTITY (&kest_static_mdstr_table[53])
#define KEST_MDSTR_METHOD (&kest_static_mdstr_table[66])
#define KEST_MDSTR_PATH (&kest_static_mdstr_table[67])
#define KEST_MDSTR_SCHEME (&kest_static_mdstr_table[75])
#define KEST_MDSTR_STATUS (&kest_static_mdstr_table[80])
#define KEST_MDSTR_TE (&kest_static_mdstr_table[82])
#define KEST_MDSTR_USER_AGENT (&kest_static_mdstr_table[85])

#define KEST_STATIC_MDELEM_COUNT 78
extern kest_mdelem kest_static_mdelem_table[KEST_STATIC_MDELEM_COUNT];
/* {key index, value index} into the string table, per element. */
extern const uint8_t kest_static_metadata_elem_indices[KEST_STATIC_MDELEM_COUNT * 2];
/* What kest_mdelem_get_user_data returns for each static element: 0, except the
   "kest-accept-encoding" elements, whose value is their algorithm bitset + 1. */
extern const uintptr_t kest_static_mdelem_user_data[KEST_STATIC_MDELEM_COUNT];

#define KEST_MDELEM_CONTENT_TYPE_APPLICATION_SLASH_KEST (&kest_static_mdelem_table[18])
#define KEST_MDELEM_KEST_ENCODING_DEFLATE (&kest_static_mdelem_table[33])
#define KEST_MDELEM_KEST_ENCODING_GZIP (&kest_static_mdelem_table[34])
#define KEST_MDELEM_KEST_ENCODING_IDENTITY (&kest_static_mdelem_table[35])
#define KEST_MDELEM_KEST_STATUS_0 (&kest_static_mdelem_table[36])
#define KEST_MDELEM_KEST_STATUS_1 (&kest_static_mdelem_table[37])
#define KEST_MDELEM_KEST_STATUS_2 (&kest_static_mdelem_table[38])
#define KEST_MDELEM_METHOD_POST (&kest_static_mdelem_table[50])
#define KEST_MDELEM_SCHEME_HTTP (&kest_static_mdelem_table[60])
#define KEST_MDELEM_SCHEME_HTTPS (&kest_static_mdelem_table[61])
#define KEST_MDELEM_STATUS_200 (&kest_static_mdelem_table[64])
#define KEST_MDELEM_TE_TRAILERS (&kest_static_mdelem_table[72])

/* Index of the static "kest-accept-encoding" element naming a compression-algorithm
   bitset (identity 1, deflate 2, gzip 4); bitset 0 has no element and maps to 0. */
#define KEST_STATIC_ACCEPT_ENCODING_COUNT 8
extern const uint8_t kest_static_accept_encoding_metadata[KEST_STATIC_ACCEPT_ENCODING_COUNT];

#define KEST_MDELEM_ACCEPT_ENCODING_FOR_ALGORITHMS(algs) \
  (&kest_static_mdelem_table[kest_static_accept_encoding_metadata[(algs)]])

#endif
