#ifndef KEST_CORE_COMPRESSION_MESSAGE_COMPRESS_H
#define KEST_CORE_COMPRESSION_MESSAGE_COMPRESS_H

#include <stddef.h>

#include <kest/compression.h>
#include <kest/support/slice_buffer.h>

/* Whole messages compressed and decompressed over zlib, slice by slice. Compressed
   output comes in slices of KEST_MSG_COMPRESS_SLICE_SIZE bytes; decompressed output
   starts with one of that size and doubles up to 64 KiB. input is never changed. */

#define KEST_MSG_COMPRESS_SLICE_SIZE 1024

/* The most bytes that a buffer the application made compressed may decompress to when
   its reader opens it: the default largest message a channel accepts. A few kilobytes
   of deflate can expand a thousandfold, so without a bound a small message could
   exhaust memory. Received messages are bounded by their channel's limit instead. */
#define KEST_MSG_DECOMPRESS_MAX_BYTES ((size_t)100 * 1024 * 1024)

typedef enum kest_msg_decompress_result {
  KEST_MSG_DECOMPRESS_FAILED = 0, /* invalid algorithm, corrupt or truncated data */
  KEST_MSG_DECOMPRESS_OK = 1,
  KEST_MSG_DECOMPRESS_TOO_LARGE = 2 /* the plain form would pass max_length */
} kest_msg_decompress_result;

/* Appends a compressed form of input to output and returns 1 when it is smaller than
   input; otherwise appends new references to input's slices and returns 0 (identity,
   no gain, a zlib failure, or an invalid algorithm, which is logged). */
int kest_msg_compress(kest_compression_algorithm algorithm, zup_slice_buffer *input,
                      zup_slice_buffer *output);

/* Appends the plain form of input to output and returns 1 (identity appends new
   references to input's slices). Returns 0 with output as it was for an invalid
   algorithm (logged), corrupt or truncated data, data after the end of the stream, or
   a plain form longer than max_length bytes. Inflating stops as soon as the output
   passes max_length, so a small bomb never costs more than about max_length bytes. */
int kest_msg_decompress(kest_compression_algorithm algorithm, zup_slice_buffer *input,
                        zup_slice_buffer *output, size_t max_length);

/* As kest_msg_decompress, telling a plain form over max_length apart from bytes that
   do not decompress. */
kest_msg_decompress_result kest_msg_decompress_bounded(kest_compression_algorithm algorithm,
                                                       zup_slice_buffer *input,
                                                       zup_slice_buffer *output, size_t max_length);

#endif
