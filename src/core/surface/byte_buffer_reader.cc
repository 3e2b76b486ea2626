#include <cstring>

#include <kest/kest.h>
#include <kest/support/log.h>

#include "src/core/compression/message_compress.h"

namespace {

// A raw buffer whose slices hold compressed bytes: its reader owns a plain copy.
bool is_compressed(const kest_byte_buffer *bb) {
  return bb->type == KEST_BYTE_BUFFER_RAW && bb->data.raw.compression != KEST_COMPRESS_IDENTITY;
}

}  // namespace

extern "C" void kest_byte_buffer_reader_init(kest_byte_buffer_reader *reader,
                                             kest_byte_buffer *bb) {
  reader->buffer_in = bb;
  switch (bb->type) {
    case KEST_BYTE_BUFFER_RAW:
      if (is_compressed(bb)) {
        zup_slice_buffer plain;
        zup_slice_buffer_init(&plain);
        // On failure plain stays empty, so the reader yields nothing; the compression
        // layer has logged why.
        kest_msg_decompress(bb->data.raw.compression, &bb->data.raw.slice_buffer, &plain,
                            KEST_MSG_DECOMPRESS_MAX_BYTES);
        reader->buffer_out = kest_raw_byte_buffer_create(plain.slices, plain.count);
        zup_slice_buffer_destroy(&plain);
      } else {
        reader->buffer_out = bb;
      }
      reader->current = 0;
      break;
  }
}

extern "C" void kest_byte_buffer_reader_destroy(kest_byte_buffer_reader *reader) {
  if (is_compressed(reader->buffer_in)) kest_byte_buffer_destroy(reader->buffer_out);
}

extern "C" int kest_byte_buffer_reader_next(kest_byte_buffer_reader *reader, zup_slice *slice) {
  switch (reader->buffer_in->type) {
    case KEST_BYTE_BUFFER_RAW: {
      zup_slice_buffer *sb = &reader->buffer_out->data.raw.slice_buffer;
      if (reader->current >= sb->count) return 0;
      *slice = zup_slice_ref(sb->slices[reader->current]);
      reader->current++;
      return 1;
    }
  }
  return 0;
}

// What next has not handed out yet: a reader part-way through reads the rest. Taken
// from the buffer's recorded length, which the copy below checks against.
static size_t bytes_left(const kest_byte_buffer_reader *reader) {
  const zup_slice_buffer *sb = &reader->buffer_out->data.raw.slice_buffer;
  size_t handed_out = 0;
  for (size_t i = 0; i < reader->current && i < sb->count; i++) {
    handed_out += ZUP_SLICE_LENGTH(sb->slices[i]);
  }
  return sb->length - handed_out;
}

extern "C" zup_slice kest_byte_buffer_reader_readall(kest_byte_buffer_reader *reader) {
  const size_t input_size = bytes_left(reader);
  zup_slice out = zup_slice_malloc(input_size);
  uint8_t *outbuf = ZUP_SLICE_START_PTR(out);
  size_t bytes_read = 0;
  zup_slice in;
  while (kest_byte_buffer_reader_next(reader, &in)) {
    const size_t length = ZUP_SLICE_LENGTH(in);
    bytes_read += length;
    // Checked before the copy, so that a buffer whose length is wrong stops the
    // process instead of overrunning the slice.
    ZUP_ASSERT(bytes_read <= input_size);
    std::memcpy(outbuf + bytes_read - length, ZUP_SLICE_START_PTR(in), length);
    zup_slice_unref(in);
  }
  return out;
}
