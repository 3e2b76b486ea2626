/*
 * Implements a handshake and a frame protector that carry plain bytes in frames: a 4-byte
 * little-endian length, which counts itself, then the payload. The handshaker exchanges four fixed
 * texts, client first, and can then create a protector that splits outgoing data into frames and
 * strips the headers from incoming ones. Both rest on fake_frame, which is first filled and then
 * drained, and which keeps its place between calls so that input and output may come in pieces of
 * any size. Callers therefore have to look at the sizes handed back and call again with what is
 * left.
 */
#include "src/core/tsi/fake_transport_security.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <kest/support/log.h>

#include "src/core/debug/trace.h"
#include "src/core/tsi/transport_security.h"

namespace {

constexpr size_t kFrameHeaderSize = 4;
// Must be at least kFrameHeaderSize, since the header is read into this first buffer before the
// frame's real size is known.
constexpr size_t kInitialFrameCapacity = 64;
constexpr size_t kDefaultMaxProtectedFrameSize = 16384;
// The smallest frame that can carry payload: a header and one byte.
constexpr size_t kMinProtectedFrameSize = kFrameHeaderSize + 1;
// A peer's length field decides how much we allocate before any payload arrives; frames
// above this are refused so that a 4-byte header cannot make us reserve 4 GiB. Far above
// any frame size the library's callers use.
constexpr size_t kMaxFakeFrameSize = 16 * 1024 * 1024;

// The numbers are the order on the wire: even ones come from the client, odd ones from the server.
// The handshaker relies on this when it steps by two, and MAX stands for "nothing left to send".
enum tsi_fake_handshake_message {
  TSI_FAKE_CLIENT_INIT = 0,
  TSI_FAKE_SERVER_INIT = 1,
  TSI_FAKE_CLIENT_FINISHED = 2,
  TSI_FAKE_SERVER_FINISHED = 3,
  TSI_FAKE_HANDSHAKE_MESSAGE_MAX = 4
};

// Indexed by tsi_fake_handshake_message, so the order must match. No text may be the beginning of
// another, because received messages are recognised by prefix.
constexpr const char *kMessageTexts[] = {"CLIENT_INIT", "SERVER_INIT", "CLIENT_FINISHED",
                                         "SERVER_FINISHED"};

// One buffer used in two phases. While draining is 0, position counts the bytes put in; once the
// frame is complete, draining becomes 1 and position counts the bytes taken out. frame_size stays
// 0 until the header is known, which also marks that no frame is under construction. An all-zero
// record is a valid empty frame, so calloc is enough to set one up.
struct fake_frame {
  unsigned char *bytes;
  size_t frame_size;  // total, header included
  size_t capacity;
  size_t position;  // bytes read or written so far, header included
  int draining;
};

// base must stay the first member: the functions cast between the two pointers and free the record
// through the base.
struct tsi_fake_handshaker {
  tsi_handshaker base;
  int is_client;
  // The message this side sends next, 4 when none is left. It moves on as soon as a message is
  // framed, before its bytes are out.
  int next_message;
  int awaiting_message;
  fake_frame incoming;
  fake_frame outgoing;
  // TSI_HANDSHAKE_IN_PROGRESS until the exchange ends; TSI_OK turns both byte functions into
  // no-ops.
  tsi_result result;
};

// The two directions have separate frames, so a half-sent frame does not disturb a half-received
// one. frame_limit counts the header too: 16384 leaves room for 16380 payload bytes.
struct tsi_fake_frame_protector {
  tsi_frame_protector base;
  fake_frame out_frame;
  fake_frame in_frame;
  size_t frame_limit;
};

bool tracing() { return kest_tracer_flag_get(&tsi_tracing_enabled) != 0; }

const char *tsi_fake_handshake_message_to_string(int msg) {
  if (msg < 0 || msg >= TSI_FAKE_HANDSHAKE_MESSAGE_MAX) {
    zup_log(ZUP_ERROR, "Invalid message %d", msg);
    return "UNKNOWN";
  }
  return kMessageTexts[msg];
}

// Matches on the beginning of the payload, which has no terminating NUL; the length test keeps
// memcmp inside it. *msg is left alone on failure.
tsi_result tsi_fake_handshake_message_from_string(const unsigned char *payload, size_t payload_size,
                                                  int *msg) {
  for (int i = 0; i < TSI_FAKE_HANDSHAKE_MESSAGE_MAX; i++) {
    size_t text_size = strlen(kMessageTexts[i]);
    if (payload_size >= text_size && memcmp(payload, kMessageTexts[i], text_size) == 0) {
      *msg = i;
      return TSI_OK;
    }
  }
  zup_log(ZUP_ERROR, "Invalid handshake message.");
  return TSI_DATA_CORRUPTED;
}

// The casts come before the shifts because a byte promoted to int would overflow when shifted by
// 24 with its top bit set. The bytes 44, 1, 0, 0 give 44 + 256 = 300.
uint32_t load32_little_endian(const unsigned char *buf) {
  return static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
         static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
}

void store32_little_endian(uint32_t value, unsigned char *buf) {
  buf[0] = static_cast<unsigned char>(value);
  buf[1] = static_cast<unsigned char>(value >> 8);
  buf[2] = static_cast<unsigned char>(value >> 16);
  buf[3] = static_cast<unsigned char>(value >> 24);
}

// Keeps the buffer and its capacity, so the next frame can reuse the allocation.
void reset_fake_frame(fake_frame *frame) {
  frame->frame_size = 0;
  frame->position = 0;
  frame->draining = 0;
}

void destruct_fake_frame(fake_frame *frame) {
  free(frame->bytes);
  frame->bytes = nullptr;
  frame->capacity = 0;
  reset_fake_frame(frame);
}

// Grows the buffer to hold frame_size; a failed reallocation leaves no buffer.
tsi_result reserve_fake_frame(fake_frame *frame) {
  if (frame->capacity >= frame->frame_size) return TSI_OK;
  // realloc also covers a frame with no buffer yet, as it then acts like malloc. On failure it
  // leaves the old block allocated, hence the free below.
  unsigned char *grown = static_cast<unsigned char *>(realloc(frame->bytes, frame->frame_size));
  if (grown == nullptr) {
    free(frame->bytes);
    frame->bytes = nullptr;
    frame->capacity = 0;
    return TSI_OUT_OF_RESOURCES;
  }
  frame->bytes = grown;
  frame->capacity = frame->frame_size;
  return TSI_OK;
}

// Moves up to to_read bytes from the input into frame: false when the input ran out
// first (all of it was taken).
bool copy_into_fake_frame(const unsigned char **cursor, size_t *available, size_t to_read,
                          fake_frame *frame) {
  if (*available < to_read) {
    // The caller's position moves by what was taken, so the next call asks only for the rest.
    memcpy(frame->bytes + frame->position, *cursor, *available);
    frame->position += *available;
    *cursor += *available;
    *available = 0;
    return false;
  }
  memcpy(frame->bytes + frame->position, *cursor, to_read);
  *cursor += to_read;
  frame->position += to_read;
  *available -= to_read;
  return true;
}

// Reads input into frame until it is complete: TSI_OK with *size = bytes consumed (the
// rest is the caller's), TSI_INCOMPLETE_DATA when the input ran out first.
tsi_result fill_frame_from_bytes(const unsigned char *incoming_bytes, size_t *incoming_bytes_size,
                                 fake_frame *frame) {
  size_t available = *incoming_bytes_size;
  const unsigned char *bytes_cursor = incoming_bytes;
  // A completed frame must be drained or reset before more input is read, or the new bytes would
  // overwrite it.
  if (frame->draining) return TSI_INTERNAL_ERROR;
  if (frame->bytes == nullptr) {
    frame->bytes = static_cast<unsigned char *>(malloc(kInitialFrameCapacity));
    if (frame->bytes == nullptr) return TSI_OUT_OF_RESOURCES;
    frame->capacity = kInitialFrameCapacity;
  }
  // The header may itself arrive in pieces: after 3 bytes position is 3, and the next call asks
  // for just 1 more. Once position reaches 4 this block is skipped and frame_size is already set.
  if (frame->position < kFrameHeaderSize) {
    if (!copy_into_fake_frame(&bytes_cursor, &available, kFrameHeaderSize - frame->position,
                              frame)) {
      return TSI_INCOMPLETE_DATA;
    }
    size_t frame_size = load32_little_endian(frame->bytes);
    // A length below the header cannot hold the header itself; one above the limit
    // would make a peer decide our allocation. Neither is read further.
    if (frame_size < kFrameHeaderSize || frame_size > kMaxFakeFrameSize) {
      zup_log(ZUP_ERROR, "Invalid fake frame size %zu.", frame_size);
      *incoming_bytes_size = static_cast<size_t>(bytes_cursor - incoming_bytes);
      return TSI_DATA_CORRUPTED;
    }
    // The 4 header bytes stay at the front of the buffer and count towards frame_size, and growing
    // the buffer preserves them.
    frame->frame_size = frame_size;
    tsi_result result = reserve_fake_frame(frame);
    if (result != TSI_OK) return result;
  }
  // For a frame of 15 bytes with only the header read, this asks for 11. When the input runs out,
  // *incoming_bytes_size keeps its value, which is right because all of it was consumed.
  if (!copy_into_fake_frame(&bytes_cursor, &available, frame->frame_size - frame->position,
                            frame)) {
    return TSI_INCOMPLETE_DATA;
  }
  *incoming_bytes_size = static_cast<size_t>(bytes_cursor - incoming_bytes);
  // From here position counts bytes going out, so it starts again at the header. Readers that want
  // only the payload move it past the header themselves.
  frame->position = 0;
  frame->draining = 1;
  return TSI_OK;
}

// Hands out the completed frame from position on: TSI_INCOMPLETE_DATA when the room is
// too small (the rest waits), TSI_OK once all of it is out.
tsi_result drain_fake_frame(unsigned char *outgoing_bytes, size_t *outgoing_bytes_size,
                            fake_frame *frame) {
  if (!frame->draining) return TSI_INTERNAL_ERROR;
  size_t to_write = frame->frame_size - frame->position;
  if (*outgoing_bytes_size < to_write) {
    // The room is used up completely, so *outgoing_bytes_size already holds the number of bytes
    // written.
    memcpy(outgoing_bytes, frame->bytes + frame->position, *outgoing_bytes_size);
    frame->position += *outgoing_bytes_size;
    return TSI_INCOMPLETE_DATA;
  }
  memcpy(outgoing_bytes, frame->bytes + frame->position, to_write);
  *outgoing_bytes_size = to_write;
  // Setting frame_size back to 0 lets fake_protector_protect see that it has to start a new frame.
  reset_fake_frame(frame);
  return TSI_OK;
}

// Builds a complete frame in one step, ready to drain, and overwrites whatever the frame held;
// callers use it only when nothing is draining. "CLIENT_INIT" has 11 characters, so its frame is
// 15 bytes long and starts with 15, 0, 0, 0.
tsi_result bytes_to_frame(const unsigned char *bytes, size_t bytes_size, fake_frame *frame) {
  frame->frame_size = bytes_size + kFrameHeaderSize;
  tsi_result result = reserve_fake_frame(frame);
  if (result != TSI_OK) return result;
  store32_little_endian(static_cast<uint32_t>(frame->frame_size), frame->bytes);
  memcpy(frame->bytes + kFrameHeaderSize, bytes, bytes_size);
  frame->position = 0;
  frame->draining = 1;
  return TSI_OK;
}

/* --- Frame protector --- */

// Drains frame into what is left of an output of output_size bytes of which *written are
// used, advancing *output and *written past what went out.
tsi_result drain_fake_frame_to_output(unsigned char **output, size_t output_size, size_t *written,
                                      fake_frame *frame) {
  // The size goes in as the room left and comes back as the bytes written, and the result is
  // passed on so that callers can tell a full output from a finished frame.
  size_t drained_size = output_size - *written;
  tsi_result result = drain_fake_frame(*output, &drained_size, frame);
  *written += drained_size;
  *output += drained_size;
  return result;
}

// Collects plain bytes into out_frame and writes it out only when it is full; a shorter frame
// waits for fake_protector_protect_flush. At most one frame is filled per call: with a limit of
// 16384 and 20000 bytes of input, the first call consumes 16380 and the caller passes the other
// 3620 again. Success with no output is therefore normal.
tsi_result fake_protector_protect(tsi_frame_protector *self, const unsigned char *unprotected_bytes,
                                  size_t *unprotected_bytes_size,
                                  unsigned char *protected_output_frames,
                                  size_t *protected_output_frames_size) {
  tsi_result result = TSI_OK;
  tsi_fake_frame_protector *impl = reinterpret_cast<tsi_fake_frame_protector *>(self);
  unsigned char frame_header[kFrameHeaderSize];
  fake_frame *frame = &impl->out_frame;
  // The same variable carries the room in and the count out, so the room must be saved before the
  // count is zeroed.
  size_t saved_output_size = *protected_output_frames_size;
  size_t *num_bytes_written = protected_output_frames_size;
  *num_bytes_written = 0;

  // Whatever is left of a completed frame goes out first.
  if (frame->draining) {
    result = drain_fake_frame_to_output(&protected_output_frames, saved_output_size,
                                        num_bytes_written, frame);
    if (result != TSI_OK) {
      // The output is full and the old frame still has bytes waiting. No input is taken, which the
      // caller learns from the zero and not from an error.
      if (result == TSI_INCOMPLETE_DATA) {
        *unprotected_bytes_size = 0;
        result = TSI_OK;
      }
      return result;
    }
  }

  // Start a frame of frame_limit bytes when none is under construction.
  if (frame->frame_size == 0) {
    size_t written_in_frame_size = kFrameHeaderSize;
    // The header announces a full frame, because the final length is not known yet; a flush
    // rewrites it if the frame ends early.
    store32_little_endian(static_cast<uint32_t>(impl->frame_limit), frame_header);
    result = fill_frame_from_bytes(frame_header, &written_in_frame_size, frame);
    // The header alone can never complete the frame, since frame_limit is at least one byte more.
    // Running out of input is thus the expected outcome here.
    if (result != TSI_INCOMPLETE_DATA) {
      zup_log(ZUP_ERROR, "fill_frame_from_bytes returned %s", tsi_result_to_string(result));
      return result;
    }
  }
  result = fill_frame_from_bytes(unprotected_bytes, unprotected_bytes_size, frame);
  if (result != TSI_OK) {
    // All the input fits into the unfinished frame. That is success for the caller, whose size
    // rightly stays as it was.
    if (result == TSI_INCOMPLETE_DATA) result = TSI_OK;
    return result;
  }

  // The frame is full: hand out as much as fits.
  if (frame->draining) {
    result = drain_fake_frame_to_output(&protected_output_frames, saved_output_size,
                                        num_bytes_written, frame);
    if (result == TSI_INCOMPLETE_DATA) result = TSI_OK;
  }
  return result;
}

// Closes the frame under construction at its present length and sends it. The caller repeats the
// call with fresh room until *still_pending_size is 0.
tsi_result fake_protector_protect_flush(tsi_frame_protector *self,
                                        unsigned char *protected_output_frames,
                                        size_t *protected_output_frames_size,
                                        size_t *still_pending_size) {
  tsi_result result = TSI_OK;
  tsi_fake_frame_protector *impl = reinterpret_cast<tsi_fake_frame_protector *>(self);
  fake_frame *frame = &impl->out_frame;
  if (!frame->draining) {
    // Nothing accumulated since the last frame: nothing to close.
    if (frame->bytes == nullptr || frame->position == 0) {
      *protected_output_frames_size = 0;
      *still_pending_size = 0;
      return TSI_OK;
    }
    // With 100 payload bytes collected, position is 104, so frame_size drops from the full limit
    // to 104. The header must be rewritten to match, or the peer would wait for bytes that never
    // come.
    frame->frame_size = frame->position;
    frame->position = 0;
    frame->draining = 1;
    store32_little_endian(static_cast<uint32_t>(frame->frame_size), frame->bytes);
  }
  // A finished drain resets the frame, which makes the pending size below 0 - 0; otherwise it is
  // what did not fit.
  result = drain_fake_frame(protected_output_frames, protected_output_frames_size, frame);
  if (result == TSI_INCOMPLETE_DATA) result = TSI_OK;
  *still_pending_size = frame->frame_size - frame->position;
  return result;
}

// The reverse of fake_protector_protect: gathers one frame from the input and hands out its
// payload without the header. Nothing is handed out before the whole frame is in. At most one
// frame is completed per call, so the caller passes the unconsumed input again; payload that found
// no room can be fetched with a call that has no input.
tsi_result fake_protector_unprotect(tsi_frame_protector *self,
                                    const unsigned char *protected_frames_bytes,
                                    size_t *protected_frames_bytes_size,
                                    unsigned char *unprotected_bytes,
                                    size_t *unprotected_bytes_size) {
  tsi_result result = TSI_OK;
  tsi_fake_frame_protector *impl = reinterpret_cast<tsi_fake_frame_protector *>(self);
  fake_frame *frame = &impl->in_frame;
  size_t saved_output_size = *unprotected_bytes_size;
  size_t *num_bytes_written = unprotected_bytes_size;
  *num_bytes_written = 0;

  // The payload left of a completed frame goes out first.
  if (frame->draining) {
    if (frame->position == 0) frame->position = kFrameHeaderSize;
    result =
        drain_fake_frame_to_output(&unprotected_bytes, saved_output_size, num_bytes_written, frame);
    if (result != TSI_OK) {
      // No room for the rest of the old payload, so no new input may be taken: in_frame is still
      // occupied.
      if (result == TSI_INCOMPLETE_DATA) {
        *protected_frames_bytes_size = 0;
        result = TSI_OK;
      }
      return result;
    }
  }

  result = fill_frame_from_bytes(protected_frames_bytes, protected_frames_bytes_size, frame);
  if (result != TSI_OK) {
    if (result == TSI_INCOMPLETE_DATA) result = TSI_OK;
    return result;
  }

  // A frame completed: its payload goes out as far as it fits.
  frame->position = kFrameHeaderSize;
  result =
      drain_fake_frame_to_output(&unprotected_bytes, saved_output_size, num_bytes_written, frame);
  if (result == TSI_INCOMPLETE_DATA) result = TSI_OK;
  return result;
}

// The frames' buffers go first, as the pointers to them live in the record freed last.
void fake_protector_destroy(tsi_frame_protector *self) {
  tsi_fake_frame_protector *impl = reinterpret_cast<tsi_fake_frame_protector *>(self);
  destruct_fake_frame(&impl->in_frame);
  destruct_fake_frame(&impl->out_frame);
  free(self);
}

constexpr tsi_frame_protector_vtable kFrameProtectorVtable = {
    fake_protector_protect,
    fake_protector_protect_flush,
    fake_protector_unprotect,
    fake_protector_destroy,
};

/* --- Handshaker --- */

const char *side_name(const tsi_fake_handshaker *impl) {
  return impl->is_client ? "Client" : "Server";
}

// Frames this side's next message if none is on its way, then writes as much as fits. When the
// room is too small it returns TSI_INCOMPLETE_DATA, unlike the protector, and the next call goes
// on with the same frame. Yields zero bytes while it is the peer's turn or once the handshake is
// done.
tsi_result fake_handshaker_get_bytes_to_send_to_peer(tsi_handshaker *self, unsigned char *bytes,
                                                     size_t *bytes_size) {
  tsi_fake_handshaker *impl = reinterpret_cast<tsi_fake_handshaker *>(self);
  tsi_result result = TSI_OK;
  if (impl->awaiting_message || impl->result == TSI_OK) {
    *bytes_size = 0;
    return TSI_OK;
  }
  if (!impl->outgoing.draining) {
    // The message in between belongs to the peer. The client goes 0, 2, 4; the server goes 1, 3
    // and then 5, which is cut to 4 below.
    int next_message_to_send = impl->next_message + 2;
    const char *msg_string = tsi_fake_handshake_message_to_string(impl->next_message);
    result = bytes_to_frame(reinterpret_cast<const unsigned char *>(msg_string), strlen(msg_string),
                            &impl->outgoing);
    if (result != TSI_OK) return result;
    if (next_message_to_send > TSI_FAKE_HANDSHAKE_MESSAGE_MAX) {
      next_message_to_send = TSI_FAKE_HANDSHAKE_MESSAGE_MAX;
    }
    if (tracing()) {
      zup_log(ZUP_INFO, "%s prepared %s.", side_name(impl),
              tsi_fake_handshake_message_to_string(impl->next_message));
    }
    impl->next_message = next_message_to_send;
  }
  result = drain_fake_frame(bytes, bytes_size, &impl->outgoing);
  if (result != TSI_OK) return result;
  // The server speaks last and is done once its bytes are out. The client also reaches 4 after
  // sending its second message, but still has to wait for the server's answer.
  if (!impl->is_client && impl->next_message == TSI_FAKE_HANDSHAKE_MESSAGE_MAX) {
    // The server's last message is out.
    if (tracing()) zup_log(ZUP_INFO, "Server is done.");
    impl->result = TSI_OK;
  } else {
    impl->awaiting_message = 1;
  }
  return TSI_OK;
}

// Takes in one message from the peer and passes the turn back. Bytes beyond the frame are not
// consumed: *bytes_size tells how many were, and the surplus may already be protected data.
// Consumes nothing when it is not the peer's turn.
tsi_result fake_handshaker_process_bytes_from_peer(tsi_handshaker *self, const unsigned char *bytes,
                                                   size_t *bytes_size) {
  tsi_result result = TSI_OK;
  tsi_fake_handshaker *impl = reinterpret_cast<tsi_fake_handshaker *>(self);
  // The peer's message has the number just below ours: a client about to send 2 is due 1, and one
  // with nothing left to send (4) is due 3.
  int expected_msg = impl->next_message - 1;
  int received_msg = 0;
  if (!impl->awaiting_message || impl->result == TSI_OK) {
    *bytes_size = 0;
    return TSI_OK;
  }
  result = fill_frame_from_bytes(bytes, bytes_size, &impl->incoming);
  if (result != TSI_OK) {
    // Only a corrupt frame marks the handshake as failed. With incomplete data the result stays in
    // progress and the caller comes back with more bytes.
    if (result == TSI_DATA_CORRUPTED) impl->result = result;
    return result;
  }

  result = tsi_fake_handshake_message_from_string(impl->incoming.bytes + kFrameHeaderSize,
                                                  impl->incoming.frame_size - kFrameHeaderSize,
                                                  &received_msg);
  if (result != TSI_OK) {
    impl->result = result;
    return result;
  }
  if (received_msg != expected_msg) {
    zup_log(ZUP_ERROR, "Invalid received message (%s instead of %s)",
            tsi_fake_handshake_message_to_string(received_msg),
            tsi_fake_handshake_message_to_string(expected_msg));
  }
  if (tracing()) {
    zup_log(ZUP_INFO, "%s received %s.", side_name(impl),
            tsi_fake_handshake_message_to_string(received_msg));
  }
  // Without this the frame would still count as draining, and the next message would be refused
  // with TSI_INTERNAL_ERROR.
  reset_fake_frame(&impl->incoming);
  impl->awaiting_message = 0;
  // Only the client can finish here: the server still has its last message to send at this point
  // and ends in fake_handshaker_get_bytes_to_send_to_peer.
  if (impl->next_message == TSI_FAKE_HANDSHAKE_MESSAGE_MAX) {
    if (tracing()) zup_log(ZUP_INFO, "%s is done.", side_name(impl));
    impl->result = TSI_OK;
  }
  return TSI_OK;
}

tsi_result fake_handshaker_get_result(tsi_handshaker *self) {
  return reinterpret_cast<tsi_fake_handshaker *>(self)->result;
}

// The peer has a single property, the certificate type, and it does not depend on the handshake's
// state. If that property cannot be built, the half-made peer is destructed here, so the caller
// has nothing to clean up.
tsi_result fake_handshaker_extract_peer(tsi_handshaker * /*self*/, tsi_peer *peer) {
  tsi_result result = tsi_construct_peer(1, peer);
  if (result != TSI_OK) return result;
  result = tsi_construct_string_peer_property_from_cstring(
      TSI_CERTIFICATE_TYPE_PEER_PROPERTY, TSI_FAKE_CERTIFICATE_TYPE, &peer->properties[0]);
  if (result != TSI_OK) tsi_peer_destruct(peer);
  return result;
}

tsi_result fake_handshaker_create_frame_protector(tsi_handshaker * /*self*/,
                                                  size_t *max_protected_frame_size,
                                                  tsi_frame_protector **protector) {
  *protector = tsi_create_fake_protector(max_protected_frame_size);
  // The creator returns null only when allocation fails, hence this one error code.
  if (*protector == nullptr) return TSI_OUT_OF_RESOURCES;
  return TSI_OK;
}

void fake_handshaker_destroy(tsi_handshaker *self) {
  tsi_fake_handshaker *impl = reinterpret_cast<tsi_fake_handshaker *>(self);
  destruct_fake_frame(&impl->incoming);
  destruct_fake_frame(&impl->outgoing);
  free(self);
}

// Filled by position, so the order has to follow the fields of tsi_handshaker_vtable.
constexpr tsi_handshaker_vtable kHandshakerVtable = {
    fake_handshaker_get_bytes_to_send_to_peer,
    fake_handshaker_process_bytes_from_peer,
    fake_handshaker_get_result,
    fake_handshaker_extract_peer,
    fake_handshaker_create_frame_protector,
    fake_handshaker_destroy,
};

}  // namespace

// Returns null when memory runs out. The two sides differ only in their starting point: the client
// begins with message 0 to send, the server waits for it and answers with message 1. The caller
// owns the result and releases it through the vtable's destroy entry.
tsi_handshaker *tsi_create_fake_handshaker(int is_client) {
  tsi_fake_handshaker *impl = static_cast<tsi_fake_handshaker *>(calloc(1, sizeof(*impl)));
  if (impl == nullptr) return nullptr;
  impl->base.vtable = &kHandshakerVtable;
  impl->is_client = is_client;
  impl->result = TSI_HANDSHAKE_IN_PROGRESS;
  if (is_client) {
    impl->next_message = TSI_FAKE_CLIENT_INIT;
    impl->awaiting_message = 0;
  } else {
    impl->next_message = TSI_FAKE_SERVER_INIT;
    impl->awaiting_message = 1;
  }
  return &impl->base;
}

// A null size selects the default of 16384, and other values are brought into range without an
// error: 0 becomes 5, and 32 MiB becomes 16 MiB.
tsi_frame_protector *tsi_create_fake_protector(size_t *max_protected_frame_size) {
  tsi_fake_frame_protector *impl =
      static_cast<tsi_fake_frame_protector *>(calloc(1, sizeof(*impl)));
  if (impl == nullptr) return nullptr;
  size_t frame_limit = max_protected_frame_size == nullptr ? kDefaultMaxProtectedFrameSize
                                                           : *max_protected_frame_size;
  // A frame must carry payload, and its peer must accept it.
  if (frame_limit < kMinProtectedFrameSize) frame_limit = kMinProtectedFrameSize;
  // The bound matters on this side too, because fake_protector_protect passes its own header
  // through fill_frame_from_bytes, which rejects larger sizes.
  if (frame_limit > kMaxFakeFrameSize) frame_limit = kMaxFakeFrameSize;
  impl->frame_limit = frame_limit;
  impl->base.vtable = &kFrameProtectorVtable;
  return &impl->base;
}
