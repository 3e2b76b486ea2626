#include <cstdlib>

#include <kest/kest.h>
#include <kest/support/log.h>

namespace {

// From the C runtime heap, not zup_malloc: the record is the application's.
kest_byte_buffer *new_raw_buffer(kest_compression_algorithm compression) {
  auto *bb = static_cast<kest_byte_buffer *>(std::malloc(sizeof(kest_byte_buffer)));
  ZUP_ASSERT(bb != nullptr);
  bb->type = KEST_BYTE_BUFFER_RAW;
  bb->data.raw.compression = compression;
  zup_slice_buffer_init(&bb->data.raw.slice_buffer);
  return bb;
}

}  // namespace

extern "C" kest_byte_buffer *kest_raw_byte_buffer_create(zup_slice *slices, size_t nslices) {
  return kest_raw_compressed_byte_buffer_create(slices, nslices, KEST_COMPRESS_IDENTITY);
}

extern "C" kest_byte_buffer *kest_raw_compressed_byte_buffer_create(
    zup_slice *slices, size_t nslices, kest_compression_algorithm compression) {
  kest_byte_buffer *bb = new_raw_buffer(compression);
  // Each slice keeps a slot of its own: a reader hands out the slices as given.
  for (size_t i = 0; i < nslices; i++) {
    zup_slice_buffer_add_indexed(&bb->data.raw.slice_buffer, zup_slice_ref(slices[i]));
  }
  return bb;
}

extern "C" kest_byte_buffer *kest_raw_byte_buffer_from_reader(kest_byte_buffer_reader *reader) {
  kest_byte_buffer *bb = new_raw_buffer(KEST_COMPRESS_IDENTITY);
  zup_slice slice;
  while (kest_byte_buffer_reader_next(reader, &slice)) {
    zup_slice_buffer_add_indexed(&bb->data.raw.slice_buffer, slice);
  }
  return bb;
}

extern "C" kest_byte_buffer *kest_byte_buffer_copy(kest_byte_buffer *bb) {
  switch (bb->type) {
    case KEST_BYTE_BUFFER_RAW:
      // The copy keeps the compression: without it a copy of a compressed message
      // would read back as its compressed bytes.
      return kest_raw_compressed_byte_buffer_create(bb->data.raw.slice_buffer.slices,
                                                    bb->data.raw.slice_buffer.count,
                                                    bb->data.raw.compression);
  }
  ZUP_UNREACHABLE_CODE(return nullptr);
}

extern "C" void kest_byte_buffer_destroy(kest_byte_buffer *bb) {
  if (bb == nullptr) return;
  switch (bb->type) {
    case KEST_BYTE_BUFFER_RAW: zup_slice_buffer_destroy(&bb->data.raw.slice_buffer); break;
  }
  std::free(bb);
}

extern "C" size_t kest_byte_buffer_length(kest_byte_buffer *bb) {
  switch (bb->type) {
    case KEST_BYTE_BUFFER_RAW: return bb->data.raw.slice_buffer.length;
  }
  ZUP_UNREACHABLE_CODE(return 0);
}
