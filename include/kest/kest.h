#ifndef KEST_KEST_H
#define KEST_KEST_H

/* The core RPC interface (kest_). */
#include <stddef.h>
#include <stdint.h>

#include <kest/compression.h>
#include <kest/status.h>
#include <kest/support.h>

KEST_EXTERN_C_BEGIN

/* Connectivity of a channel or transport. FATAL_FAILURE is terminal. */
typedef enum kest_connectivity_state {
  KEST_CHANNEL_IDLE = 0,
  KEST_CHANNEL_CONNECTING = 1,
  KEST_CHANNEL_READY = 2,
  KEST_CHANNEL_TRANSIENT_FAILURE = 3,
  KEST_CHANNEL_FATAL_FAILURE = 4
} kest_connectivity_state;

/* Sets the flag of every tracer called name to enabled, or of all tracers for "all".
   Returns 1 when some tracer matched (always for "all"); an unknown name is logged and
   gives 0. */
KEST_API int kest_tracer_set_enabled(const char *name, int enabled);

/* 1 when key (of length bytes) names a binary header: it ends in "-bin" and is
   longer than that suffix. Binary header values travel base64-encoded. */
KEST_API int kest_is_binary_header(const char *key, size_t length);

/* One application metadata element. The key and value of a received element belong
   to the call that filled it. */
typedef struct kest_metadata {
  const char *key;
  const char *value;
  size_t value_length;
  uint32_t flags;
  /* The call's own, while a send carrying this element is in progress. */
  struct {
    void *obfuscated[4];
  } internal_data;
} kest_metadata;

/* Received metadata: the array owns its element storage, not the texts. */
typedef struct kest_metadata_array {
  size_t count;
  size_t capacity;
  kest_metadata *metadata;
} kest_metadata_array;

KEST_API void kest_metadata_array_init(kest_metadata_array *array);
/* Frees the element storage; the texts it points to are not freed. */
KEST_API void kest_metadata_array_destroy(kest_metadata_array *array);

typedef enum kest_byte_buffer_type { KEST_BYTE_BUFFER_RAW = 0 } kest_byte_buffer_type;

/* A message handed to or from the application: slices, possibly holding the
   compressed form (read it through a reader to get the plain bytes). The record comes
   from the C runtime heap and belongs to whoever holds it. */
typedef struct kest_byte_buffer {
  void *reserved;
  kest_byte_buffer_type type;
  union {
    struct {
      kest_compression_algorithm compression;
      zup_slice_buffer slice_buffer;
    } raw;
  } data;
} kest_byte_buffer;

/* Each slice gets one new reference; the caller keeps its own. */
KEST_API kest_byte_buffer *kest_raw_byte_buffer_create(zup_slice *slices, size_t nslices);
/* As kest_raw_byte_buffer_create, marking the slices as compressed by compression. */
KEST_API kest_byte_buffer *kest_raw_compressed_byte_buffer_create(
    zup_slice *slices, size_t nslices, kest_compression_algorithm compression);
/* New references to the same slices, with the same compression. */
KEST_API kest_byte_buffer *kest_byte_buffer_copy(kest_byte_buffer *bb);
/* Bytes held, which for a compressed buffer is the compressed length. */
KEST_API size_t kest_byte_buffer_length(kest_byte_buffer *bb);
/* Releases the slices and the record; NULL is ignored. */
KEST_API void kest_byte_buffer_destroy(kest_byte_buffer *bb);

typedef struct kest_byte_buffer_reader {
  kest_byte_buffer *buffer_in;
  /* buffer_in itself, or the decompressed copy that the reader owns. */
  kest_byte_buffer *buffer_out;
  unsigned current; /* index of the next slice of buffer_out */
} kest_byte_buffer_reader;

/* Decompresses a compressed buffer whole, at once. Bytes that do not decompress make
   the reader yield nothing. bb stays the caller's and must outlive the reader. */
KEST_API void kest_byte_buffer_reader_init(kest_byte_buffer_reader *reader,
                                           kest_byte_buffer *bb);
KEST_API void kest_byte_buffer_reader_destroy(kest_byte_buffer_reader *reader);
/* Stores a new reference to the next plain slice and returns 1; 0 at the end. */
KEST_API int kest_byte_buffer_reader_next(kest_byte_buffer_reader *reader, zup_slice *slice);
/* Every plain byte in one new slice; for a reader that has not handed out slices. */
KEST_API zup_slice kest_byte_buffer_reader_readall(kest_byte_buffer_reader *reader);
/* A new plain buffer taking every slice that the reader still yields. */
KEST_API kest_byte_buffer *kest_raw_byte_buffer_from_reader(kest_byte_buffer_reader *reader);

KEST_EXTERN_C_END

#endif
