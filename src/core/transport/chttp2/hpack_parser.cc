/*
 * Decodes HPACK header blocks that may arrive cut at any byte. The parse loop calls the function
 * in p->state; a step returns the position it reached, or null on failure. The first byte of a
 * representation selects a handler through kFirstByte, and longer forms set and_then to their
 * remaining steps, which NextStep runs one by one. Finished elements enter the dynamic table if
 * the representation asks for it, then go to header_callback. A failure moves the parser to
 * ParseError, where it stays. Callers set the callback for each frame and call end_header_block
 * after the block's last byte.
 */
#include "src/core/transport/chttp2/hpack_parser.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <kest/kest.h>
#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/transport/chttp2/huffman_decoder.h"

namespace {

using State = kest_chttp2_hpack_parser_state;
using Parser = kest_chttp2_hpack_parser;

// Value that marks the per-frame flags as unset between frames.
constexpr uint8_t kFlagUnset = 0xde;
// RFC 7541 allows at most two size updates before the first field (a
// decrease to evict and an increase to the final size).
constexpr uint8_t kMaxSizeUpdatesPerBlock = 2;
// Bytes of the priority fields of a HEADERS frame with PRIORITY.
constexpr uint8_t kPriorityBytes = 5;
// First capacity of a string buffer; it then doubles as needed.
constexpr uint32_t kMinStringCapacity = 64;
// Huffman octets decoded per step of a binary value before base64 decoding.
constexpr size_t kHuffmanChunk = 256;

// Installed between frames, so a header decoded with no callback set hits the unreachable check
// rather than a stale pointer.
void PlaceholderCallback(void *, kest_mdelem *) { ZUP_UNREACHABLE_CODE(return ); }

// Null is the failure signal; the parse loop turns it into the ParseError state.
const uint8_t *Fail(Parser *) { return nullptr; }

// A refusal for size rather than coding: the peer gets ENHANCE_YOUR_CALM, not
// COMPRESSION_ERROR, so the frame layer must be able to tell the two apart.
const uint8_t *FailAtCap(Parser *p) {
  p->stopped_at_cap = 1;
  return nullptr;
}

// A marker more than a step: the entry points compare the state with it and return before it would
// be called.
const uint8_t *ParseError(Parser *, const uint8_t *, const uint8_t *) { return nullptr; }

// The verdict of a failed parser, the same on every later call.
kest_chttp2_parse_error FailedResult(const Parser *p) {
  if (p->stopped_at_cap) {
    return kest_chttp2_connection_error(KEST_CHTTP2_ENHANCE_YOUR_CALM, "header block too large");
  }
  return kest_chttp2_connection_error(KEST_CHTTP2_COMPRESSION_ERROR, "hpack decoding error");
}

const uint8_t *BeginRepresentation(Parser *p, const uint8_t *cur, const uint8_t *end);

// Runs the next step of the current representation.
const uint8_t *NextStep(Parser *p, const uint8_t *cur, const uint8_t *end) {
  // The pointer moves past a step before that step runs, so a nested NextStep call finds the
  // following one.
  p->state = *p->and_then++;
  return p->state(p, cur, end);
}

const uint8_t *Done(Parser *p, const uint8_t *cur) {
  p->state = BeginRepresentation;
  return cur;
}

// Hands an element to the callback once it fits the block's decoded cap.
const uint8_t *Emit(Parser *p, kest_mdelem *md, const uint8_t *cur) {
  // The sum is 64 bits wide so that it cannot wrap before the comparison. Fields are charged their
  // table entry size even if they are not added to the table.
  const uint64_t total = uint64_t{p->block_decoded_bytes} + kest_chttp2_hptbl_entry_size(md);
  if (total > KEST_CHTTP2_HPACK_MAX_HEADER_LIST_SIZE) {
    zup_log(ZUP_ERROR, "hpack header list exceeds %u decoded bytes",
            KEST_CHTTP2_HPACK_MAX_HEADER_LIST_SIZE);
    // The element's reference is owned here: it is dropped on refusal and otherwise passed on with
    // the callback.
    kest_mdelem_unref(md);
    return FailAtCap(p);
  }
  p->block_decoded_bytes = static_cast<uint32_t>(total);
  p->header_callback(p->header_callback_arg, md);
  return Done(p, cur);
}

kest_mdelem *LookupOrLog(Parser *p) {
  kest_mdelem *md = kest_chttp2_hptbl_lookup(&p->table, p->index);
  if (md == nullptr) zup_log(ZUP_ERROR, "Invalid HPACK index received: %d", p->index);
  return md;
}

kest_mdstr *TakeString(kest_chttp2_hpack_parser_string *s) {
  kest_mdstr *str = kest_mdstr_from_buffer(s->bytes, s->length);
  // Only the length is reset; the memory stays for the next string.
  s->length = 0;
  return str;
}

// Adds to the table (incremental indexing) and emits.
const uint8_t *AddAndEmit(Parser *p, kest_mdelem *md, const uint8_t *cur) {
  if (!kest_chttp2_hptbl_add(&p->table, md)) {
    kest_mdelem_unref(md);
    return Fail(p);
  }
  return Emit(p, md, cur);
}

// ---- Integers (RFC 7541 section 5.1) ----

const uint8_t *ParseInt(Parser *p, const uint8_t *cur, const uint8_t *end) {
  // Groups of 7 bits arrive least significant first and add to the prefix maximum. A 5-bit prefix
  // of 31 followed by 0xe1 0x1f gives 31 + 97 + (31 << 7) = 4096. The partial sum and the group
  // count live in the parser, so the integer can resume in the next piece.
  while (cur != end) {
    const uint8_t b = *cur++;
    bool more = (b & 0x80) != 0;
    if (p->int_bytes < 4) {
      p->int_value += uint64_t{b & 0x7fu} << (7 * p->int_bytes);
      p->int_bytes++;
    } else if (p->int_bytes == 4) {
      // This group starts at bit 28. A group of 16 or more overflows by itself and 15 may do so
      // through the lower bits; comparing the 64-bit sum catches both.
      const uint64_t value = p->int_value + (uint64_t{b & 0x7fu} << 28);
      if (value > UINT32_MAX) {
        zup_log(ZUP_ERROR,
                "integer overflow in hpack integer decoding: have 0x%08x, got byte 0x%02x "
                "on byte 5",
                static_cast<uint32_t>(p->int_value), b);
        return Fail(p);
      }
      p->int_value = value;
      p->int_bytes++;
    } else if (b != 0x00 && b != 0x80) {
      // Only zero groups may follow the fifth byte: anything else overflows.
      zup_log(ZUP_ERROR,
              "integer overflow in hpack integer decoding: have 0x%08x, got byte 0x%02x "
              "sometime after byte 5",
              static_cast<uint32_t>(p->int_value), b);
      return Fail(p);
    }
    if (!more) {
      *p->int_target = static_cast<uint32_t>(p->int_value);
      // The follow-up may run with cur equal to end, so it must check before it reads a byte.
      return p->after_int(p, cur, end);
    }
  }
  p->state = ParseInt;
  return end;
}

// Starts an integer whose prefix was all ones (prefix_max).
const uint8_t *BeginInt(Parser *p, const uint8_t *cur, const uint8_t *end, uint32_t *target,
                        uint32_t prefix_max, State after) {
  p->int_target = target;
  p->int_value = prefix_max;
  p->int_bytes = 0;
  p->after_int = after;
  // Stored before the test for input, so that a piece ending right after the prefix resumes in
  // ParseInt.
  p->state = ParseInt;
  if (cur == end) return end;
  return ParseInt(p, cur, end);
}

// ---- Strings (RFC 7541 section 5.2) ----

constexpr std::array<uint8_t, 256> kBase64Inverse = [] {
  std::array<uint8_t, 256> t{};
  // 0xff marks bytes outside the alphabet and 0xfe the padding sign; AppendBase64 rejects the
  // first and skips the second.
  t.fill(0xff);
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; i++) t[static_cast<uint8_t>(alphabet[i])] = i;
  t['='] = 0xfe;
  return t;
}();

// Makes room for `more` bytes after the target's contents (and a NUL),
// growing geometrically.
uint8_t *Reserve(kest_chttp2_hpack_parser_string *s, size_t more) {
  const uint64_t needed = uint64_t{s->length} + more + 1;
  if (needed > s->capacity) {
    uint64_t capacity = std::max<uint64_t>(kMinStringCapacity, s->capacity);
    while (capacity < needed) capacity *= 2;
    // Growth may move the buffer, so callers must take their write position from the return value
    // and not keep an older pointer.
    s->bytes = static_cast<uint8_t *>(zup_realloc(s->bytes, capacity));
    s->capacity = static_cast<uint32_t>(capacity);
  }
  return s->bytes + s->length;
}

// The field being decoded must still fit the block's decoded cap; checked
// after every append, so buffers never hold much more than the cap.
bool WithinDecodedCap(Parser *p) {
  // The entry overhead is included because Emit will charge it too. With an indexed key, key_buf
  // is empty and the key's length is counted only in Emit.
  const uint64_t pending = uint64_t{p->block_decoded_bytes} + p->key_buf.length +
                           p->value_buf.length + KEST_CHTTP2_HPACK_ENTRY_OVERHEAD;
  if (pending <= KEST_CHTTP2_HPACK_MAX_HEADER_LIST_SIZE) return true;
  p->stopped_at_cap = 1;
  zup_log(ZUP_ERROR, "hpack header list exceeds %u decoded bytes",
          KEST_CHTTP2_HPACK_MAX_HEADER_LIST_SIZE);
  return false;
}

bool AppendBase64(Parser *p, const uint8_t *in, size_t n) {
  kest_chttp2_hpack_parser_string *s = p->string_target;
  // Up to three characters may be pending from an earlier call and complete one more group than n
  // / 4. With 3 pending and n = 5, 8 characters make 6 bytes, exactly the 5 / 4 * 3 + 3 reserved.
  uint8_t *out = Reserve(s, n / 4 * 3 + 3);
  for (size_t i = 0; i < n; i++) {
    const uint8_t v = kBase64Inverse[in[i]];
    if (v == 0xfe) continue;  // "=" is ignored wherever it occurs
    if (v == 0xff) {
      zup_log(ZUP_ERROR, "illegal base64 character 0x%02x", in[i]);
      return false;
    }
    // base64_state is 1 plus the number of characters held in the current group, because 0 means
    // no base64 decoding. The first character lands at bit 18, the fourth at bit 0.
    const int position = p->base64_state - 1;
    p->base64_bits |= uint32_t{v} << (18 - 6 * position);
    if (p->base64_state < 4) {
      p->base64_state++;
      continue;
    }
    *out++ = static_cast<uint8_t>(p->base64_bits >> 16);
    *out++ = static_cast<uint8_t>(p->base64_bits >> 8);
    *out++ = static_cast<uint8_t>(p->base64_bits);
    p->base64_bits = 0;
    p->base64_state = 1;
  }
  s->length = static_cast<uint32_t>(out - s->bytes);
  return WithinDecodedCap(p);
}

// Passes decoded (non-Huffman) octets to the base64 stage or the buffer.
bool AppendDecoded(Parser *p, const uint8_t *in, size_t n) {
  if (p->base64_state != 0) return AppendBase64(p, in, n);
  kest_chttp2_hpack_parser_string *s = p->string_target;
  memcpy(Reserve(s, n), in, n);
  s->length += static_cast<uint32_t>(n);
  return WithinDecodedCap(p);
}

bool AppendHuffman(Parser *p, const uint8_t *in, size_t n) {
  if (p->base64_state == 0) {
    kest_chttp2_hpack_parser_string *s = p->string_target;
    uint8_t *out = Reserve(s, n * KEST_CHTTP2_HUFF_MAX_OUTPUT_PER_OCTET);
    // huff_state carries an unfinished code over to the next call, since a code may span two
    // pieces of input.
    const ptrdiff_t written = kest_chttp2_huff_decode(&p->huff_state, in, n, out);
    if (written < 0) {
      zup_log(ZUP_ERROR, "hpack string holds the Huffman end-of-string code");
      return false;
    }
    s->length += static_cast<uint32_t>(written);
    return WithinDecodedCap(p);
  }
  uint8_t chunk[kHuffmanChunk * KEST_CHTTP2_HUFF_MAX_OUTPUT_PER_OCTET];
  // Working in chunks bounds the stack buffer. Each chunk goes straight through the base64 stage,
  // so the encoded text is never stored as a whole.
  while (n > 0) {
    const size_t take = std::min(n, kHuffmanChunk);
    const ptrdiff_t written = kest_chttp2_huff_decode(&p->huff_state, in, take, chunk);
    if (written < 0) {
      zup_log(ZUP_ERROR, "hpack string holds the Huffman end-of-string code");
      return false;
    }
    if (!AppendBase64(p, chunk, static_cast<size_t>(written))) return false;
    in += take;
    n -= take;
  }
  return true;
}

bool FinishString(Parser *p) {
  // Leftover Huffman bits can be judged as padding only here, at the real end of the string.
  if (p->is_huffman && !kest_chttp2_huff_decode_end(p->huff_state)) {
    zup_log(ZUP_ERROR, "hpack string has invalid Huffman padding");
    return false;
  }
  kest_chttp2_hpack_parser_string *s = p->string_target;
  if (p->base64_state != 0) {
    uint8_t *out = Reserve(s, 2);
    // The case is the number of characters left in an unfinished group. Two carry 12 bits for one
    // byte, three carry 18 bits for two bytes, and one has too few for any. Unused low bits must
    // be zero: "QQ" gives 0x410000 and thus the byte 0x41.
    switch (p->base64_state - 1) {
      case 0: break;
      case 1: zup_log(ZUP_ERROR, "illegal base64 encoding"); return false;
      case 2:
        if (p->base64_bits & 0xffff) {
          zup_log(ZUP_ERROR, "trailing bits in base64 encoding: 0x%04x", p->base64_bits & 0xffff);
          return false;
        }
        *out++ = static_cast<uint8_t>(p->base64_bits >> 16);
        break;
      case 3:
        if (p->base64_bits & 0xff) {
          zup_log(ZUP_ERROR, "trailing bits in base64 encoding: 0x%02x", p->base64_bits & 0xff);
          return false;
        }
        *out++ = static_cast<uint8_t>(p->base64_bits >> 16);
        *out++ = static_cast<uint8_t>(p->base64_bits >> 8);
        break;
    }
    // The length must be current before the terminating NUL is written just past it; the NUL
    // itself is not counted.
    s->length = static_cast<uint32_t>(out - s->bytes);
  }
  *Reserve(s, 0) = 0;
  return WithinDecodedCap(p);
}

const uint8_t *ParseStringBody(Parser *p, const uint8_t *cur, const uint8_t *end) {
  const size_t available = static_cast<size_t>(end - cur);
  const size_t remaining = p->string_length - p->strgot;
  const size_t take = std::min(available, remaining);
  if (take > 0) {
    const bool ok = p->is_huffman ? AppendHuffman(p, cur, take) : AppendDecoded(p, cur, take);
    if (!ok) return Fail(p);
    p->strgot += static_cast<uint32_t>(take);
    cur += take;
  }
  // An empty string, or one that ends exactly with the piece, gets past this test and is finished
  // at once, even though cur may equal end.
  if (p->strgot < p->string_length) {
    p->state = ParseStringBody;
    return end;
  }
  if (!FinishString(p)) return Fail(p);
  return NextStep(p, cur, end);
}

const uint8_t *BeginStringBody(Parser *p, const uint8_t *cur, const uint8_t *end) {
  // The string cannot fit the block: refuse now rather than buffer it.
  if (p->string_length > KEST_CHTTP2_HPACK_MAX_HEADER_BLOCK_BYTES) {
    zup_log(ZUP_ERROR, "hpack string of %u bytes exceeds the header block limit of %u",
            p->string_length, KEST_CHTTP2_HPACK_MAX_HEADER_BLOCK_BYTES);
    return FailAtCap(p);
  }
  // Reset here and not in ParseStringBody, which runs again for each further piece of the same
  // string.
  p->strgot = 0;
  p->huff_state = 0;
  p->base64_bits = 0;
  return ParseStringBody(p, cur, end);
}

const uint8_t *ParseStringPrefix(Parser *p, const uint8_t *cur, const uint8_t *end) {
  if (cur == end) {
    // Resuming at the prefix avoids repeating the caller's setup of the target and base64_state.
    p->state = ParseStringPrefix;
    return end;
  }
  p->is_huffman = (*cur & 0x80) != 0;
  p->string_length = *cur & 0x7f;
  // All ones in the 7-bit prefix mean that the length continues in the next bytes; a smaller value
  // is the length itself.
  if (p->string_length == 0x7f) {
    return BeginInt(p, cur + 1, end, &p->string_length, 0x7f, BeginStringBody);
  }
  return BeginStringBody(p, cur + 1, end);
}

const uint8_t *ParseKeyString(Parser *p, const uint8_t *cur, const uint8_t *end) {
  p->key_buf.length = 0;
  p->base64_state = 0;
  p->string_target = &p->key_buf;
  return ParseStringPrefix(p, cur, end);
}

const uint8_t *ParseValueStringWithLiteralKey(Parser *p, const uint8_t *cur, const uint8_t *end) {
  // Runs only once the key is complete, because the key decides whether the value has to be
  // base64-decoded.
  p->value_buf.length = 0;
  p->base64_state =
      kest_is_binary_header(reinterpret_cast<const char *>(p->key_buf.bytes), p->key_buf.length)
          ? 1
          : 0;
  p->string_target = &p->value_buf;
  return ParseStringPrefix(p, cur, end);
}

const uint8_t *ParseValueStringWithIndexedKey(Parser *p, const uint8_t *cur, const uint8_t *end) {
  // A bad index fails before the value is buffered. ElementWithIndexedKey looks the index up again
  // and asserts success, which holds because nothing changes the table in between.
  kest_mdelem *md = LookupOrLog(p);
  if (md == nullptr) return Fail(p);
  const zup_slice key = md->key->slice;
  p->value_buf.length = 0;
  p->base64_state = kest_is_binary_header(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(key)),
                                          ZUP_SLICE_LENGTH(key))
                        ? 1
                        : 0;
  p->string_target = &p->value_buf;
  return ParseStringPrefix(p, cur, end);
}

// ---- Completing representations ----

const uint8_t *FinishIndexedField(Parser *p, const uint8_t *cur, const uint8_t *) {
  kest_mdelem *md = LookupOrLog(p);
  if (md == nullptr) return Fail(p);
  // The table keeps its own reference, so another one is taken for the callback.
  return Emit(p, kest_mdelem_ref(md), cur);
}

// The element of a key given as NUL-terminated text and the value buffer.
// Interning by text lets a known element be found without interning its
// value on its own; a key holding a NUL cannot be passed as text.
kest_mdelem *ElementFromKeyText(const char *key, kest_chttp2_hpack_parser_string *value) {
  kest_mdelem *md = kest_mdelem_from_string_and_buffer(key, value->bytes, value->length);
  value->length = 0;
  return md;
}

bool IsText(const uint8_t *bytes, size_t length) {
  return length == 0 || memchr(bytes, 0, length) == nullptr;
}

kest_mdelem *ElementWithIndexedKey(Parser *p) {
  kest_mdelem *md = kest_chttp2_hptbl_lookup(&p->table, p->index);
  ZUP_ASSERT(md != NULL);
  const zup_slice key = md->key->slice;
  if (kest_mdstr_is_static(md->key) || IsText(ZUP_SLICE_START_PTR(key), ZUP_SLICE_LENGTH(key))) {
    return ElementFromKeyText(kest_mdstr_as_c_string(md->key), &p->value_buf);
  }
  return kest_mdelem_from_metadata_strings(kest_mdstr_ref(md->key), TakeString(&p->value_buf));
}

kest_mdelem *ElementWithLiteralKey(Parser *p) {
  // FinishString ends every buffer with a NUL.
  if (IsText(p->key_buf.bytes, p->key_buf.length)) {
    // Clearing the length leaves the bytes in place, so the text passed below is still the whole
    // key up to its NUL.
    p->key_buf.length = 0;
    return ElementFromKeyText(reinterpret_cast<const char *>(p->key_buf.bytes), &p->value_buf);
  }
  kest_mdstr *key = TakeString(&p->key_buf);
  return kest_mdelem_from_metadata_strings(key, TakeString(&p->value_buf));
}

const uint8_t *FinishLithdrIncidx(Parser *p, const uint8_t *cur, const uint8_t *) {
  return AddAndEmit(p, ElementWithIndexedKey(p), cur);
}

const uint8_t *FinishLithdrIncidxV(Parser *p, const uint8_t *cur, const uint8_t *) {
  return AddAndEmit(p, ElementWithLiteralKey(p), cur);
}

const uint8_t *FinishLithdrNotidx(Parser *p, const uint8_t *cur, const uint8_t *) {
  return Emit(p, ElementWithIndexedKey(p), cur);
}

const uint8_t *FinishLithdrNotidxV(Parser *p, const uint8_t *cur, const uint8_t *) {
  return Emit(p, ElementWithLiteralKey(p), cur);
}

const uint8_t *FinishMaxTableSize(Parser *p, const uint8_t *cur, const uint8_t *) {
  zup_log(ZUP_INFO, "MAX TABLE SIZE: %d", p->index);
  // A size the table refuses counts as a coding error, not as a stop at the cap.
  if (!kest_chttp2_hptbl_set_current_table_size(&p->table, p->index)) return Fail(p);
  return Done(p, cur);
}

// The remaining steps of each representation.
constexpr State kIndexedFieldX[] = {FinishIndexedField};
// Steps run from left to right through and_then. The last one must end the representation through
// Done or Emit, because nothing follows it in the array.
constexpr State kLithdrIncidx[] = {ParseValueStringWithIndexedKey, FinishLithdrIncidx};
constexpr State kLithdrIncidxV[] = {ParseValueStringWithLiteralKey, FinishLithdrIncidxV};
constexpr State kLithdrNotidx[] = {ParseValueStringWithIndexedKey, FinishLithdrNotidx};
constexpr State kLithdrNotidxV[] = {ParseValueStringWithLiteralKey, FinishLithdrNotidxV};
constexpr State kMaxTableSizeX[] = {FinishMaxTableSize};

// ---- First bytes (RFC 7541 section 6) ----

// Every field closes the window for size updates in this block.
void FieldSeen(Parser *p) { p->size_updates_left = 0; }

const uint8_t *IndexedField(Parser *p, const uint8_t *cur, const uint8_t *end) {
  FieldSeen(p);
  // The index is complete in this byte (0x82 means 2), so the field finishes without storing a
  // step.
  p->index = *cur & 0x7f;
  return FinishIndexedField(p, cur + 1, end);
}

const uint8_t *IndexedFieldX(Parser *p, const uint8_t *cur, const uint8_t *end) {
  FieldSeen(p);
  // Set before BeginInt, which may decode the whole integer and reach NextStep within the same
  // call.
  p->and_then = kIndexedFieldX;
  return BeginInt(p, cur + 1, end, &p->index, 0x7f, NextStep);
}

const uint8_t *LithdrIncidx(Parser *p, const uint8_t *cur, const uint8_t *end) {
  FieldSeen(p);
  // First bytes 0x41 to 0x7e carry the key indices 1 to 62 directly; the value string follows.
  p->index = *cur & 0x3f;
  p->and_then = kLithdrIncidx;
  return NextStep(p, cur + 1, end);
}

const uint8_t *LithdrIncidxX(Parser *p, const uint8_t *cur, const uint8_t *end) {
  FieldSeen(p);
  p->and_then = kLithdrIncidx;
  return BeginInt(p, cur + 1, end, &p->index, 0x3f, NextStep);
}

const uint8_t *LithdrIncidxV(Parser *p, const uint8_t *cur, const uint8_t *end) {
  FieldSeen(p);
  // Index 0 means that the key is sent as a string, so the key is parsed first and and_then begins
  // with the value.
  p->and_then = kLithdrIncidxV;
  return ParseKeyString(p, cur + 1, end);
}

// Never-indexed fields are decoded exactly like fields without indexing.
const uint8_t *LithdrNotidx(Parser *p, const uint8_t *cur, const uint8_t *end) {
  FieldSeen(p);
  // The mask also drops the never-indexed bit, so 0x05 and 0x15 both give index 5.
  p->index = *cur & 0x0f;
  p->and_then = kLithdrNotidx;
  return NextStep(p, cur + 1, end);
}

const uint8_t *LithdrNotidxX(Parser *p, const uint8_t *cur, const uint8_t *end) {
  FieldSeen(p);
  p->and_then = kLithdrNotidx;
  return BeginInt(p, cur + 1, end, &p->index, 0x0f, NextStep);
}

const uint8_t *LithdrNotidxV(Parser *p, const uint8_t *cur, const uint8_t *end) {
  FieldSeen(p);
  p->and_then = kLithdrNotidxV;
  return ParseKeyString(p, cur + 1, end);
}

bool TakeSizeUpdate(Parser *p) {
  // A field sets the counter to 0, so this one test enforces both the position and the number of
  // updates.
  if (p->size_updates_left == 0) {
    zup_log(ZUP_ERROR, "hpack table size update after a header field or more than %d in a block",
            kMaxSizeUpdatesPerBlock);
    return false;
  }
  p->size_updates_left--;
  return true;
}

const uint8_t *MaxTableSize(Parser *p, const uint8_t *cur, const uint8_t *end) {
  if (!TakeSizeUpdate(p)) return Fail(p);
  // Sizes up to 30 fit in this byte; 31 means continuation bytes and goes to MaxTableSizeX.
  p->index = *cur & 0x1f;
  return FinishMaxTableSize(p, cur + 1, end);
}

const uint8_t *MaxTableSizeX(Parser *p, const uint8_t *cur, const uint8_t *end) {
  if (!TakeSizeUpdate(p)) return Fail(p);
  p->and_then = kMaxTableSizeX;
  return BeginInt(p, cur + 1, end, &p->index, 0x1f, NextStep);
}

const uint8_t *IllegalOp(Parser *p, const uint8_t *cur, const uint8_t *) {
  // The table sends only 0x80 here, an indexed field with index 0, which HPACK forbids.
  zup_log(ZUP_DEBUG, "Illegal hpack op code %d", *cur);
  return Fail(p);
}

// Maps each possible first byte to its handler at compile time. Exact values are tested before the
// ranges that contain them: otherwise 0xff would match b > 0x80, and 0x7f would match b > 0x40.
constexpr std::array<State, 256> kFirstByte = [] {
  std::array<State, 256> t{};
  for (int b = 0; b < 256; b++) {
    State s;
    if (b == 0x80) {
      s = IllegalOp;
    } else if (b == 0xff) {
      s = IndexedFieldX;
    } else if (b > 0x80) {
      s = IndexedField;
    } else if (b == 0x40) {
      s = LithdrIncidxV;
    } else if (b == 0x7f) {
      s = LithdrIncidxX;
    } else if (b > 0x40) {
      s = LithdrIncidx;
    } else if (b == 0x3f) {
      s = MaxTableSizeX;
    } else if (b >= 0x20) {
      // Covers 0x20 to 0x3e, as 0x3f was taken by the branch before.
      s = MaxTableSize;
    } else if ((b & 0x0f) == 0x00) {
      s = LithdrNotidxV;  // 0x00, and 0x10 never indexed
    } else if ((b & 0x0f) == 0x0f) {
      s = LithdrNotidxX;
    } else {
      s = LithdrNotidx;
    }
    t[b] = s;
  }
  return t;
}();

const uint8_t *BeginRepresentation(Parser *p, const uint8_t *cur, const uint8_t *end) {
  // Reads a byte without checking for the end, so it may run only from the parse loop, which has
  // input left.
  return kFirstByte[*cur](p, cur, end);
}

const uint8_t *SkipPriority(Parser *p, const uint8_t *cur, const uint8_t *end) {
  // The priority fields may themselves be split between pieces, so the count left is kept in the
  // parser and the saved state returns with the last byte.
  const size_t take = std::min<size_t>(p->priority_bytes_left, static_cast<size_t>(end - cur));
  p->priority_bytes_left = static_cast<uint8_t>(p->priority_bytes_left - take);
  cur += take;
  if (p->priority_bytes_left == 0) p->state = p->state_after_priority;
  return cur;
}

void ResetFrameFlags(Parser *p) {
  p->header_callback = PlaceholderCallback;
  p->header_callback_arg = nullptr;
  p->ends_header_block = kFlagUnset;
  p->ends_stream = kFlagUnset;
}

}  // namespace

void kest_chttp2_hpack_parser_init(kest_chttp2_hpack_parser *p) {
  memset(p, 0, sizeof(*p));
  ResetFrameFlags(p);
  // Zeroed memory is not a usable parser: the state must point to a function, and the first block
  // needs its size updates.
  p->state = BeginRepresentation;
  p->size_updates_left = kMaxSizeUpdatesPerBlock;
  kest_chttp2_hptbl_init(&p->table);
}

void kest_chttp2_hpack_parser_destroy(kest_chttp2_hpack_parser *p) {
  kest_chttp2_hptbl_destroy(&p->table);
  zup_free(p->key_buf.bytes);
  zup_free(p->value_buf.bytes);
}

void kest_chttp2_hpack_parser_set_has_priority(kest_chttp2_hpack_parser *p) {
  // Replacing ParseError here would let a failed parser run again.
  if (p->state == ParseError) return;
  // To be called before the frame's payload is parsed, since the next five bytes given to the
  // parser are then skipped.
  p->state_after_priority = p->state;
  p->priority_bytes_left = kPriorityBytes;
  p->state = SkipPriority;
}

kest_chttp2_parse_error kest_chttp2_hpack_parser_parse(kest_chttp2_hpack_parser *p,
                                                       const uint8_t *begin, const uint8_t *end) {
  if (p->state == ParseError) return FailedResult(p);
  const size_t length = static_cast<size_t>(end - begin);
  // block_wire_bytes never exceeds the limit, so the subtraction cannot wrap. Priority bytes count
  // as well, and a piece that is too long is refused before any of it is decoded.
  if (length > KEST_CHTTP2_HPACK_MAX_HEADER_BLOCK_BYTES - p->block_wire_bytes) {
    zup_log(ZUP_ERROR, "hpack header block exceeds %u bytes",
            KEST_CHTTP2_HPACK_MAX_HEADER_BLOCK_BYTES);
    p->stopped_at_cap = 1;
    p->state = ParseError;
    return FailedResult(p);
  }
  p->block_wire_bytes += static_cast<uint32_t>(length);
  // Every state resumed here consumes at least one byte or fails, so the loop ends.
  while (begin != end) {
    // Most steps start a representation: a direct call there spares one
    // indirect branch per field.
    begin = p->state == BeginRepresentation ? BeginRepresentation(p, begin, end)
                                            : p->state(p, begin, end);
    if (begin == nullptr) {
      p->state = ParseError;
      return FailedResult(p);
    }
  }
  return KEST_CHTTP2_PARSE_OK;
}

int kest_chttp2_hpack_parser_is_at_boundary(const kest_chttp2_hpack_parser *p) {
  // Also 0 inside the priority fields and after a failure.
  return p->state == BeginRepresentation ? 1 : 0;
}

kest_chttp2_parse_error kest_chttp2_hpack_parser_end_header_block(kest_chttp2_hpack_parser *p) {
  // A block that stops inside an integer, a string or the priority fields is malformed, and the
  // failure is permanent like one found while parsing.
  if (p->state != BeginRepresentation) {
    if (p->state != ParseError) {
      zup_log(ZUP_ERROR, "end of header frame not aligned with a hpack record boundary");
    }
    p->state = ParseError;
    return FailedResult(p);
  }
  // The per-block budgets start over, while the dynamic table is kept, as HPACK shares it between
  // the blocks of a connection.
  p->size_updates_left = kMaxSizeUpdatesPerBlock;
  p->block_wire_bytes = 0;
  p->block_decoded_bytes = 0;
  return KEST_CHTTP2_PARSE_OK;
}

// Leaves the decoding state and block budgets alone, because a CONTINUATION frame may go on in the
// middle of a field. The callback must be set again before the next frame.
void kest_chttp2_hpack_parser_end_frame(kest_chttp2_hpack_parser *p) { ResetFrameFlags(p); }
