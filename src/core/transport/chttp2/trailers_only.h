#ifndef KEST_CORE_TRANSPORT_CHTTP2_TRAILERS_ONLY_H
#define KEST_CORE_TRANSPORT_CHTTP2_TRAILERS_ONLY_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

// Frames of a hand-built header block that ends a stream with a status, written without
// the HPACK encoder: every field is a literal without indexing (or a static-table
// index), so the peer's dynamic table is left as the encoder knows it.
//
// with_response_headers adds ":status" "200" and "content-type" content_type first, for
// a server that sent no initial metadata (a trailers-only response). message may be of
// any length; CR, LF and NUL in it are sent as spaces. The block is split into HEADERS
// and CONTINUATION frames of at most max_frame_size payload bytes. Appends to out.
void kest_chttp2_encode_trailers_only(uint32_t stream_id, int status, const uint8_t *message,
                                      size_t message_length, int with_response_headers,
                                      const char *content_type, uint32_t max_frame_size,
                                      std::vector<uint8_t> *out);

#endif
