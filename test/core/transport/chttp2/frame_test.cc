// The frame parsers against the http2-frame-test-case corpus, whole and one byte at a
// time, plus the cases the corpus lacks.

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kest/support/alloc.h>
#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>

#include "src/core/transport/chttp2/alpn.h"
#include "src/core/transport/chttp2/frame.h"
#include "src/core/transport/chttp2/frame_data.h"
#include "src/core/transport/chttp2/frame_goaway.h"
#include "src/core/transport/chttp2/frame_ping.h"
#include "src/core/transport/chttp2/frame_rst_stream.h"
#include "src/core/transport/chttp2/frame_settings.h"
#include "src/core/transport/chttp2/frame_window_update.h"
#include "test/core/util/http2_frame_corpus.h"

namespace {

using frame_corpus::Case;

// kSkipped covers two situations: a frame the read path passes over without parsing its payload,
// and a payload that parsed without error but is shorter than its header announced.
enum class Outcome { kParsed, kSkipped, kStreamError, kConnectionError };

const char *outcome_name(Outcome o) {
  switch (o) {
    case Outcome::kParsed: return "parsed";
    case Outcome::kSkipped: return "skipped";
    case Outcome::kStreamError: return "stream error";
    case Outcome::kConnectionError: return "connection error";
  }
  return "?";
}

// What one frame parsed to.
struct Parsed {
  // The default stands only if nothing goes wrong. parse_frame overwrites it on an early return,
  // or at the end from the parser's error.
  Outcome outcome = Outcome::kParsed;
  kest_chttp2_frame_header header{};
  std::string content;      // DATA data, header block fragment
  // What these mean depends on header.type, so check the type before reading them. Frame types
  // that don't use them leave them at 0.
  uint32_t u1 = 0, u2 = 0;  // goaway: last stream id, error code; rst_stream/window_update: u1
  std::string opaque;       // ping opaque data, goaway debug data
  uint8_t ack = 0;
  // Indexed directly by setting id. It stays all zero unless a SETTINGS frame on stream 0 was
  // parsed, because parse_frame fills in the defaults only then.
  uint32_t settings[KEST_CHTTP2_NUM_SETTINGS] = {};
  bool settings_complete = false;
};

// Never yields kSkipped: a parser can only accept or refuse, and skipping is decided by
// parse_frame.
Outcome from(kest_chttp2_parse_error e) {
  if (!kest_chttp2_parse_failed(e)) return Outcome::kParsed;
  return e.stream_only ? Outcome::kStreamError : Outcome::kConnectionError;
}

// The expected errors carry no reason text. The tests compare them with parser errors that do have
// one, such as "HTTP2 settings error", so they depend on equality ignoring the reason.
const kest_chttp2_parse_error kStreamProtocolError =
    kest_chttp2_stream_error(KEST_CHTTP2_PROTOCOL_ERROR, nullptr);
const kest_chttp2_parse_error kProtocolError =
    kest_chttp2_connection_error(KEST_CHTTP2_PROTOCOL_ERROR, nullptr);
const kest_chttp2_parse_error kFrameSizeError =
    kest_chttp2_connection_error(KEST_CHTTP2_FRAME_SIZE_ERROR, nullptr);

// Splits [begin, end) into pieces of `step` bytes (0: one piece) and calls
// f(cur, end, is_last) for each, stopping at the first error.
template <typename F>
kest_chttp2_parse_error feed(const uint8_t *begin, const uint8_t *end, size_t step, F f) {
  // An empty range still gets one call with is_last set. The loop would make no call at all, and a
  // parser would then never see the end of an empty SETTINGS ACK or of an empty DATA frame with
  // END_STREAM.
  if (begin == end) return f(begin, end, 1);
  while (begin != end) {
    // Step 0 needs its own branch, since a minimum with 0 would give empty pieces and the loop
    // would never advance. With step 7, a range of 17 bytes is cut into 7, 7 and 3.
    size_t n = step == 0 ? static_cast<size_t>(end - begin)
                         : std::min(step, static_cast<size_t>(end - begin));
    // is_last means the end of the range passed in, not the end of the length announced in the
    // header. The two differ when parse_frame is handed a truncated payload.
    kest_chttp2_parse_error e = f(begin, begin + n, begin + n == end);
    if (kest_chttp2_parse_failed(e)) return e;
    begin += n;
  }
  return KEST_CHTTP2_PARSE_OK;
}

// Parses one frame as the transport's read path does, deciding as it does which frames
// are refused and which skipped. A stream is taken to be known when its id is not 0.
Parsed parse_frame(const std::vector<uint8_t> &wire, size_t step) {
  Parsed out;
  // The decoder reads a full header from a bare pointer, so a shorter wire must be turned away
  // before the call. The header in the result then stays zeroed.
  if (wire.size() < KEST_CHTTP2_FRAME_HEADER_SIZE) {
    out.outcome = Outcome::kConnectionError;
    return out;
  }
  out.header = kest_chttp2_frame_header_decode(wire.data());
  const kest_chttp2_frame_header &h = out.header;
  const uint8_t *p = wire.data() + KEST_CHTTP2_FRAME_HEADER_SIZE;
  const uint8_t *e = wire.data() + wire.size();
  // A payload shorter than announced: the rest has not arrived; parse what there is.
  if (static_cast<size_t>(e - p) > h.length) e = p + h.length;
  // Computed after the clipping above, so bytes beyond the announced length neither reach the
  // parser nor make the frame count as incomplete. It is false only when bytes are missing.
  bool complete = static_cast<size_t>(e - p) == h.length;
  kest_chttp2_parse_error err = KEST_CHTTP2_PARSE_OK;
  switch (h.type) {
    case KEST_CHTTP2_FRAME_DATA:
    case KEST_CHTTP2_FRAME_HEADER:
    case KEST_CHTTP2_FRAME_CONTINUATION: {
      // Checked before any parsing, so a padding error in a frame on stream 0 would go unnoticed
      // and the result would be kSkipped.
      if (h.stream_id == 0) {
        out.outcome = Outcome::kSkipped;  // no such stream
        return out;
      }
      kest_chttp2_frame_payload pl;
      // CONTINUATION has no PADDED flag in HTTP/2, so that bit is ignored there instead of having
      // the first byte taken for a pad length.
      bool padded = h.type != KEST_CHTTP2_FRAME_CONTINUATION && (h.flags & KEST_CHTTP2_FLAG_PADDED);
      // The priority fields ahead of a header block take 5 bytes: 4 for the stream dependency with
      // its exclusive bit and 1 for the weight. They must not end up in the content compared with
      // the corpus fragment.
      uint32_t skip =
          h.type == KEST_CHTTP2_FRAME_HEADER && (h.flags & KEST_CHTTP2_FLAG_HAS_PRIORITY) ? 5 : 0;
      // DATA goes through the plain payload reader here, not through kest_chttp2_data_parser. That
      // parser expects length-prefixed messages inside the payload, which this path does not
      // require; run_frames exercises it separately.
      err = kest_chttp2_frame_payload_begin(&pl, h.length, padded, skip);
      if (err == KEST_CHTTP2_PARSE_OK) {
        err = feed(p, e, step, [&](const uint8_t *c, const uint8_t *end, int) {
          // The call moves c and end so that they enclose just the content bytes of this piece,
          // which may be none. Both are the lambda's own copies, so narrowing them does not
          // disturb the position feed keeps.
          kest_chttp2_parse_error r = kest_chttp2_frame_payload_next(&pl, &c, &end);
          out.content.append(reinterpret_cast<const char *>(c), static_cast<size_t>(end - c));
          return r;
        });
      }
      break;
    }
    case KEST_CHTTP2_FRAME_RST_STREAM: {
      if (h.stream_id == 0) {
        out.outcome = Outcome::kSkipped;
        return out;
      }
      kest_chttp2_rst_stream_parser rp;
      err = kest_chttp2_rst_stream_parser_begin_frame(&rp, h.length, h.flags);
      if (err == KEST_CHTTP2_PARSE_OK) {
        err = feed(p, e, step, [&](const uint8_t *c, const uint8_t *end, int last) {
          return kest_chttp2_rst_stream_parser_parse(&rp, c, end, last);
        });
        // Read after feeding because the code can arrive in several pieces: with step 1 its four
        // bytes come in four separate calls.
        out.u1 = kest_chttp2_rst_stream_parser_reason(&rp);
      }
      break;
    }
    case KEST_CHTTP2_FRAME_SETTINGS: {
      // The stream id has to be checked here, since begin_frame receives just the length, the
      // flags and the settings array.
      if (h.stream_id != 0) {
        err = kProtocolError;
        break;
      }
      // SETTINGS carries changes, not a full set, so the array must hold the starting values
      // before the parser sees it. Ids absent from the frame keep their defaults, which is what
      // check_normal expects.
      for (int i = 0; i < KEST_CHTTP2_NUM_SETTINGS; i++) {
        out.settings[i] = kest_chttp2_settings_parameters[i].default_value;
      }
      kest_chttp2_settings_parser sp;
      err = kest_chttp2_settings_parser_begin_frame(&sp, h.length, h.flags, out.settings);
      if (err == KEST_CHTTP2_PARSE_OK) {
        err = feed(p, e, step, [&](const uint8_t *c, const uint8_t *end, int last) {
          return kest_chttp2_settings_parser_parse(&sp, c, end, last);
        });
      }
      out.ack = sp.ack;
      out.settings_complete = sp.complete;
      break;
    }
    case KEST_CHTTP2_FRAME_PING: {
      kest_chttp2_ping_parser pp;
      err = kest_chttp2_ping_parser_begin_frame(&pp, h.length, h.flags);
      if (err == KEST_CHTTP2_PARSE_OK) {
        err = feed(p, e, step, [&](const uint8_t *c, const uint8_t *end, int last) {
          return kest_chttp2_ping_parser_parse(&pp, c, end, last);
        });
        // The opaque data has a fixed size of 8 bytes and begin_frame refuses other lengths, so
        // the constant is right whenever this line is reached.
        out.opaque.assign(reinterpret_cast<const char *>(pp.opaque_8bytes), 8);
        out.ack = pp.is_ack;
      }
      break;
    }
    case KEST_CHTTP2_FRAME_GOAWAY: {
      kest_chttp2_goaway_parser gp;
      // Init comes before begin_frame because a GOAWAY parser owns a heap buffer for debug data,
      // and begin_frame releases one left from an earlier frame. The destroy below runs on the
      // refused path too.
      kest_chttp2_goaway_parser_init(&gp);
      err = kest_chttp2_goaway_parser_begin_frame(&gp, h.length, h.flags);
      if (err == KEST_CHTTP2_PARSE_OK) {
        err = feed(p, e, step, [&](const uint8_t *c, const uint8_t *end, int last) {
          return kest_chttp2_goaway_parser_parse(&gp, c, end, last);
        });
        out.u1 = gp.last_stream_id;
        out.u2 = gp.error_code;
        uint32_t len;
        // Taking the buffer passes its ownership to this function, hence the zup_free once it is
        // copied. The destroy that follows then no longer deals with it.
        uint8_t *debug = kest_chttp2_goaway_parser_take_debug(&gp, &len);
        out.opaque.assign(reinterpret_cast<const char *>(debug), len);
        zup_free(debug);
      }
      kest_chttp2_goaway_parser_destroy(&gp);
      break;
    }
    case KEST_CHTTP2_FRAME_WINDOW_UPDATE: {
      kest_chttp2_window_update_parser wp;
      err = kest_chttp2_window_update_parser_begin_frame(&wp, h.length, h.flags);
      if (err == KEST_CHTTP2_PARSE_OK) {
        err = feed(p, e, step, [&](const uint8_t *c, const uint8_t *end, int last) {
          return kest_chttp2_window_update_parser_parse(&wp, c, end, last);
        });
        out.u1 = wp.amount;
      }
      break;
    }
    // The decoded header is still returned, so check_normal can compare length, type, flags and
    // stream id even for types whose payload is not read.
    default:
      out.outcome = Outcome::kSkipped;  // PRIORITY, PUSH_PROMISE and unknown types
      return out;
  }
  out.outcome = from(err);
  // Errors take precedence: a short payload that already failed stays an error. A DATA frame on
  // stream 1 that announces 10 bytes but has 4, and parses without error, ends as kSkipped.
  if (out.outcome == Outcome::kParsed && !complete) out.outcome = Outcome::kSkipped;
  return out;
}

std::string bytes_of(const frame_corpus::Json &j) { return j.str; }

// Uses EXPECT throughout, so one run reports every field that differs. The switch follows the type
// that was parsed, not the one in the corpus; a disagreement between them is caught by the type
// comparison first.
void check_normal(const Case &c, const Parsed &got) {
  const frame_corpus::Json &f = c.frame;
  const frame_corpus::Json &pl = f["frame_payload"];
  EXPECT_EQ(f["length"].integer(), got.header.length);
  EXPECT_EQ(f["type"].integer(), got.header.type);
  EXPECT_EQ(f["flags"].integer(), got.header.flags);
  EXPECT_EQ(f["stream_identifier"].integer(), got.header.stream_id);
  switch (got.header.type) {
    case KEST_CHTTP2_FRAME_DATA:
      EXPECT_EQ(Outcome::kParsed, got.outcome);
      EXPECT_EQ(bytes_of(pl["data"]), got.content);
      break;
    case KEST_CHTTP2_FRAME_HEADER:
    case KEST_CHTTP2_FRAME_CONTINUATION:
      EXPECT_EQ(Outcome::kParsed, got.outcome);
      EXPECT_EQ(bytes_of(pl["header_block_fragment"]), got.content);
      break;
    case KEST_CHTTP2_FRAME_RST_STREAM:
      EXPECT_EQ(Outcome::kParsed, got.outcome);
      EXPECT_EQ(pl["error_code"].integer(), got.u1);
      break;
    case KEST_CHTTP2_FRAME_SETTINGS: {
      EXPECT_EQ(Outcome::kParsed, got.outcome);
      // FrameShapeErrors shows that an ACK leaves complete false, so this holds for SETTINGS
      // frames that carry values, not for acknowledgements.
      EXPECT_TRUE(got.settings_complete);
      // The expectation is built the same way as the parse: defaults first, then the corpus pairs
      // of id and value. The id is used as an index, so it must be below KEST_CHTTP2_NUM_SETTINGS.
      uint32_t want[KEST_CHTTP2_NUM_SETTINGS];
      for (int i = 0; i < KEST_CHTTP2_NUM_SETTINGS; i++)
        want[i] = kest_chttp2_settings_parameters[i].default_value;
      for (const auto &pair : pl["settings"].arr)
        want[pair.arr[0].integer()] = static_cast<uint32_t>(pair.arr[1].integer());
      for (int i = 0; i < KEST_CHTTP2_NUM_SETTINGS; i++)
        EXPECT_EQ(want[i], got.settings[i]) << "setting " << i;
      break;
    }
    case KEST_CHTTP2_FRAME_PING:
      EXPECT_EQ(Outcome::kParsed, got.outcome);
      EXPECT_EQ(bytes_of(pl["opaque_data"]), got.opaque);
      // ACK is bit 0 of the flags. Both sides are reduced to a bool, so the exact nonzero value
      // the parser stores does not matter.
      EXPECT_EQ((f["flags"].integer() & 1) != 0, got.ack != 0);
      break;
    case KEST_CHTTP2_FRAME_GOAWAY:
      EXPECT_EQ(Outcome::kParsed, got.outcome);
      EXPECT_EQ(pl["last_stream_id"].integer(), got.u1);
      EXPECT_EQ(pl["error_code"].integer(), got.u2);
      EXPECT_EQ(bytes_of(pl["additional_debug_data"]), got.opaque);
      break;
    case KEST_CHTTP2_FRAME_WINDOW_UPDATE:
      EXPECT_EQ(Outcome::kParsed, got.outcome);
      EXPECT_EQ(pl["window_size_increment"].integer(), got.u1);
      break;
    default:
      // PRIORITY and PUSH_PROMISE are not types this transport handles.
      EXPECT_EQ(Outcome::kSkipped, got.outcome);
  }
}

// How the transport treats each error case of the corpus: RFC 7540 makes them all errors,
// but the transport only refuses what it must; the rest it skips or accepts without harm.
const std::map<std::string, Outcome> kErrorOutcomes = {
    {"data-frame-padding.json", Outcome::kConnectionError},
    {"data-frame-size.json", Outcome::kSkipped},  // frames above MAX_FRAME_SIZE are accepted
    {"data-frame-stream.json", Outcome::kSkipped},
    {"goaway-frame-size.json", Outcome::kConnectionError},
    {"goaway-frame-stream.json", Outcome::kParsed},  // the stream id is not examined
    {"headers-frame-padding.json", Outcome::kConnectionError},
    {"headers-frame-stream.json", Outcome::kSkipped},
    {"ping-frame-size.json", Outcome::kConnectionError},
    {"ping-frame-stream.json", Outcome::kParsed},  // the stream id is not examined
    {"priority-frame-size.json", Outcome::kSkipped},
    {"priority-frame-stream.json", Outcome::kSkipped},
    {"push_promise-frame-padding.json", Outcome::kSkipped},
    {"push_promise-frame-promised_stream-odd.json", Outcome::kSkipped},
    {"push_promise-frame-promised_stream-zero.json", Outcome::kSkipped},
    {"push_promise-frame-stream.json", Outcome::kSkipped},
    {"rst_stream-frame-size.json", Outcome::kConnectionError},
    {"rst_stream-frame-stream.json", Outcome::kSkipped},
    {"settings-frame-ack-size.json", Outcome::kConnectionError},
    {"settings-frame-size.json", Outcome::kConnectionError},
    {"settings-frame-stream.json", Outcome::kConnectionError},
    {"window_update-frame-increment.json", Outcome::kConnectionError},
    {"window_update-frame-size.json", Outcome::kConnectionError},
};

TEST(FrameCorpusTest, EveryCaseWholeAndByteByByte) {
  std::vector<Case> cases = frame_corpus::load_all();
  // Without a lower bound, a corpus that failed to load would leave the loop nothing to do and the
  // test would pass having checked nothing.
  ASSERT_GE(cases.size(), 30u);
  int normal = 0;
  for (const Case &c : cases) {
    for (size_t step : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(c.name + (step ? " (byte at a time)" : ""));
      Parsed got = parse_frame(c.wire, step);
      if (c.error.is_null()) {
        check_normal(c, got);
      } else {
        // Drops the directory part, so "x/y.json" becomes "y.json". If the name has no slash, find
        // returns npos, adding 1 wraps to 0, and the whole name is kept.
        std::string file = c.name.substr(c.name.find('/') + 1);
        auto it = kErrorOutcomes.find(file);
        // Has to be an ASSERT, as the next line dereferences the iterator. It also means that a
        // new error case in the corpus needs an entry in kErrorOutcomes before this test passes.
        ASSERT_NE(it, kErrorOutcomes.end()) << "no expectation for " << file;
        // Compares the names instead of the enum values so that a failure prints "skipped" or
        // "parsed" rather than a number.
        EXPECT_STREQ(outcome_name(it->second), outcome_name(got.outcome));
        // What we refuse, the corpus also calls an error: our code must be among its codes.
        if (got.outcome == Outcome::kConnectionError) {
          EXPECT_FALSE(c.error.arr.empty());
        }
      }
    }
    // Placed outside the step loop so that a case counts once, although it is parsed twice.
    if (c.error.is_null()) normal++;
  }
  EXPECT_GE(normal, 12);
}

// Consumes the slice: the bytes are copied out before the reference is dropped. This lets a
// writer's result be passed in directly without a leak, but the caller must not use the slice
// afterwards.
std::vector<uint8_t> bytes(zup_slice s) {
  std::vector<uint8_t> out(ZUP_SLICE_START_PTR(s), ZUP_SLICE_END_PTR(s));
  zup_slice_unref(s);
  return out;
}

// Unlike the slice overload, this one just reads. The caller still owns the buffer and has to
// destroy it. Slice boundaries vanish in the result, so the tests don't depend on how a writer
// splits its output.
std::vector<uint8_t> bytes(zup_slice_buffer *sb) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < sb->count; i++) {
    out.insert(out.end(), ZUP_SLICE_START_PTR(sb->slices[i]), ZUP_SLICE_END_PTR(sb->slices[i]));
  }
  return out;
}

// What our writers produce for a parsed frame; empty when we have no writer for it.
std::vector<uint8_t> write_like(const Case &c, const Parsed &got) {
  const frame_corpus::Json &pl = c.frame["frame_payload"];
  const kest_chttp2_frame_header &h = got.header;
  switch (h.type) {
    case KEST_CHTTP2_FRAME_RST_STREAM:
      return bytes(kest_chttp2_rst_stream_create(h.stream_id, got.u1));
    case KEST_CHTTP2_FRAME_PING:
      // The writer gets a pointer without a length, so got.opaque must hold the 8 bytes that
      // parse_frame stores for an accepted PING.
      return bytes(
          kest_chttp2_ping_create(got.ack, reinterpret_cast<const uint8_t *>(got.opaque.data())));
    case KEST_CHTTP2_FRAME_WINDOW_UPDATE:
      return bytes(kest_chttp2_window_update_create(h.stream_id, got.u1));
    case KEST_CHTTP2_FRAME_SETTINGS: {
      // The defaults serve as the previously sent values, and the force mask below is 0. The
      // output can therefore equal the corpus wire only if that frame lists nothing but values
      // that differ from the defaults, in the order the writer uses.
      uint32_t old[KEST_CHTTP2_NUM_SETTINGS];
      for (int i = 0; i < KEST_CHTTP2_NUM_SETTINGS; i++)
        old[i] = kest_chttp2_settings_parameters[i].default_value;
      if (got.ack) return bytes(kest_chttp2_settings_ack_create());
      std::vector<uint8_t> out =
          bytes(kest_chttp2_settings_create(old, got.settings, 0, KEST_CHTTP2_NUM_SETTINGS));
      // The writer also records what it sent by updating old, so after the call both arrays must
      // be identical.
      EXPECT_EQ(0, memcmp(old, got.settings, sizeof(old)));
      return out;
    }
    case KEST_CHTTP2_FRAME_GOAWAY: {
      zup_slice_buffer sb;
      zup_slice_buffer_init(&sb);
      kest_chttp2_goaway_append(
          got.u1, got.u2, zup_slice_from_copied_buffer(got.opaque.data(), got.opaque.size()), &sb);
      std::vector<uint8_t> out = bytes(&sb);
      zup_slice_buffer_destroy(&sb);
      return out;
    }
    case KEST_CHTTP2_FRAME_DATA: {
      zup_slice_buffer in, out;
      zup_slice_buffer_init(&in);
      zup_slice_buffer_init(&out);
      zup_slice_buffer_add(&in,
                           zup_slice_from_copied_buffer(got.content.data(), got.content.size()));
      // Of the flags, just END_STREAM is passed on. PADDED must be dropped because the content was
      // already stripped of padding and its size is what goes into the frame length; unpadded_wire
      // adjusts the expected side to match.
      kest_chttp2_encode_data(h.stream_id, &in, static_cast<uint32_t>(got.content.size()),
                              h.flags & KEST_CHTTP2_DATA_FLAG_END_STREAM, &out);
      std::vector<uint8_t> res = bytes(&out);
      zup_slice_buffer_destroy(&in);
      zup_slice_buffer_destroy(&out);
      (void)pl;
      return res;
    }
  }
  // Reached for HEADERS, CONTINUATION and the types that are skipped. Even a frame without payload
  // has a header, so an empty vector cannot be mistaken for written output.
  return {};
}

// The corpus wire of a frame as we would send it: without padding (we never pad).
std::vector<uint8_t> unpadded_wire(const Case &c, const Parsed &got) {
  // Only padded DATA needs rebuilding. With 11 content bytes and 6 of padding the corpus length is
  // 1 + 11 + 6 = 18; the rebuilt header says 11, and flags 0x9 become 0x1.
  if (got.header.type != KEST_CHTTP2_FRAME_DATA || !(got.header.flags & KEST_CHTTP2_FLAG_PADDED))
    return c.wire;
  std::vector<uint8_t> out(KEST_CHTTP2_FRAME_HEADER_SIZE);
  kest_chttp2_frame_header_encode(
      out.data(), static_cast<uint32_t>(got.content.size()), got.header.type,
      static_cast<uint8_t>(got.header.flags & ~KEST_CHTTP2_FLAG_PADDED), got.header.stream_id);
  out.insert(out.end(), got.content.begin(), got.content.end());
  return out;
}

TEST(FrameCorpusTest, WritersMatchTheWire) {
  int written = 0;
  for (const Case &c : frame_corpus::load_all()) {
    if (!c.error.is_null()) continue;
    SCOPED_TRACE(c.name);
    Parsed got = parse_frame(c.wire, 0);
    std::vector<uint8_t> ours = write_like(c, got);
    // Skipped frames do not add to written, so the count after the loop shows whether a writer
    // silently dropped out of the comparison.
    if (ours.empty()) continue;
    written++;
    EXPECT_EQ(unpadded_wire(c, got), ours);
  }
  // An exact count, which holds as long as the corpus has one normal case for each type with a
  // writer. Adding another such case means raising this number.
  EXPECT_EQ(6, written);  // RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, DATA
}

TEST(FrameWriterTest, SettingsOnlyChangedOrForced) {
  // The position in the array is the setting id. The two arrays differ at ids 2 and 3 only.
  uint32_t old[KEST_CHTTP2_NUM_SETTINGS] = {0, 4096, 1, 100, 65535, 16384, 1000};
  uint32_t now[KEST_CHTTP2_NUM_SETTINGS] = {0, 4096, 0, 0, 65535, 16384, 1000};
  // With no differences and nothing forced, the result is still a frame: a 9-byte header with
  // length 0, not an empty slice.
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 4, 0, 0, 0, 0, 0}),
            bytes(kest_chttp2_settings_create(old, old, 0, KEST_CHTTP2_NUM_SETTINGS)));
  // ENABLE_PUSH 0, MAX_CONCURRENT_STREAMS 0, INITIAL_WINDOW_SIZE 65535 (forced), in id order.
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 18, 4, 0, 0, 0, 0, 0, 0, 2, 0,    0,   0,
                                  0, 0, 3,  0, 0, 0, 0, 0, 4, 0, 0, 0xff, 0xff}),
            bytes(kest_chttp2_settings_create(old, now, 1u << 4, KEST_CHTTP2_NUM_SETTINGS)));
  // The values just sent must be written back to old; otherwise the next call would find the same
  // differences and send them again.
  EXPECT_EQ(0u, old[2]);
  EXPECT_EQ(0u, old[3]);
}

// --- the DATA parser's message framing -------------------------------------------

struct Messages {
  // Filled by end alone, so a message cut off by an error or by the end of the input never appears
  // here. The error cases of MessagePrefixCases rely on that.
  std::vector<std::string> done;
  std::string current;
  std::vector<uint32_t> flags;
  // Tracks the pairing of the callbacks: begin must not arrive while a message is open, and end
  // must not arrive without one.
  bool open = false;
  static void begin(void *u, uint32_t len, uint32_t flags) {
    auto *m = static_cast<Messages *>(u);
    EXPECT_FALSE(m->open);
    m->open = true;
    m->current.clear();
    m->current.reserve(len);
    m->flags.push_back(flags);
  }
  static void bytes(void *u, const uint8_t *b, const uint8_t *e) {
    static_cast<Messages *>(u)->current.append(reinterpret_cast<const char *>(b),
                                               static_cast<size_t>(e - b));
  }
  static void end(void *u) {
    auto *m = static_cast<Messages *>(u);
    EXPECT_TRUE(m->open);
    m->open = false;
    m->done.push_back(m->current);
  }
  // The returned table holds a pointer to this object, so the object must stay in place while a
  // parser uses the table. The callbacks are static because they get the object through that
  // pointer.
  kest_chttp2_data_events events() { return {this, begin, bytes, end}; }
};

// Builds the 5-byte message prefix, one flag byte and a 32-bit big-endian length, and then the
// message. prefixed(0, "hello") gives 00 00 00 00 05 followed by the five letters, 10 bytes in
// all.
std::string prefixed(uint8_t flag, const std::string &msg) {
  std::string out;
  out += static_cast<char>(flag);
  uint32_t n = static_cast<uint32_t>(msg.size());
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((n >> s) & 0xff);
  return out + msg;
}

// Runs DATA frames (payload, flags) through one parser, each fed in pieces of `step`.
kest_chttp2_parse_error run_frames(Messages *m,
                                   const std::vector<std::pair<std::string, uint8_t>> &frames,
                                   size_t step) {
  // One parser serves all frames in the list, because a message, or even its prefix, may begin in
  // one DATA frame and end in a later one. A parser per frame would lose that state.
  kest_chttp2_data_parser p;
  kest_chttp2_data_parser_init(&p);
  kest_chttp2_data_events ev = m->events();
  for (const auto &f : frames) {
    kest_chttp2_parse_error e =
        kest_chttp2_data_parser_begin_frame(&p, f.second, static_cast<uint32_t>(f.first.size()));
    // Flags are checked when a frame begins, so an unsupported flag ends the run here, before the
    // payload is looked at.
    if (e != KEST_CHTTP2_PARSE_OK) return e;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(f.first.data());
    e = feed(b, b + f.first.size(), step, [&](const uint8_t *c, const uint8_t *end, int last) {
      return kest_chttp2_data_parser_parse(&p, &ev, c, end, last);
    });
    if (e != KEST_CHTTP2_PARSE_OK) return e;
  }
  return KEST_CHTTP2_PARSE_OK;
}

TEST(DataParserTest, MessagePrefixCases) {
  std::string big(40000, 'z');
  std::string two = prefixed(0, "hello") + prefixed(1, "world!");
  // 5 + 40000 bytes, cut below into 3, 20000 and 20002. The first cut falls inside the prefix, so
  // the length field has to be assembled across two frames.
  std::string spread = prefixed(0, big);
  // Payloads starting with NUL bytes are built with an explicit length, since a plain literal
  // would end at the first NUL. Flag 1 is END_STREAM and 0x9 is END_STREAM with PADDED. The
  // truncated case keeps 8 of 11 bytes: the prefix and 3 of 6 message bytes.
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, uint8_t>> frames;
    kest_chttp2_parse_error result;
    std::vector<std::string> messages;
  } cases[] = {
      {"two messages in one frame", {{two, 1}}, KEST_CHTTP2_PARSE_OK, {"hello", "world!"}},
      {"one message over three frames",
       {{spread.substr(0, 3), 0}, {spread.substr(3, 20000), 0}, {spread.substr(20003), 1}},
       KEST_CHTTP2_PARSE_OK,
       {big}},
      {"zero length at the end of a frame",
       {{prefixed(0, "ab") + prefixed(0, ""), 1}},
       KEST_CHTTP2_PARSE_OK,
       {"ab", ""}},
      {"flag byte 2", {{prefixed(2, "x"), 0}}, kStreamProtocolError, {}},
      {"truncated at END_STREAM",
       {{prefixed(0, "abcdef").substr(0, 8), 1}},
       kStreamProtocolError,
       {}},
      {"END_STREAM inside the prefix", {{std::string("\0\0", 2), 1}}, kStreamProtocolError, {}},
      {"prefix split, no END_STREAM yet", {{std::string("\0\0", 2), 0}}, KEST_CHTTP2_PARSE_OK, {}},
      {"empty frame with END_STREAM", {{"", 1}}, KEST_CHTTP2_PARSE_OK, {}},
      // PADDED: pad length 3, then the content, then 3 bytes of padding.
      {"padded",
       {{std::string("\x03", 1) + prefixed(0, "pad") + "PPP", 0x9}},
       KEST_CHTTP2_PARSE_OK,
       {"pad"}},
      {"unsupported flag", {{prefixed(0, "x"), 0x2}}, kStreamProtocolError, {}},
  };
  for (const Case &c : cases) {
    // Step 7 gives cuts that neither whole frames nor single bytes produce. For the 21 bytes of
    // two, the first cut comes after "he" and the second after 4 of the 5 bytes of the next
    // prefix.
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      Messages m;
      EXPECT_EQ(c.result, run_frames(&m, c.frames, step));
      // Checked for failing cases too, where the list is empty: the error must come without any
      // message having been delivered as complete.
      EXPECT_EQ(c.messages, m.done);
    }
  }
  Messages m;
  // Run without END_STREAM, so both messages have to be delivered as soon as their bytes are in,
  // not when the stream ends. Prefix byte 1 must reach begin as the compressed flag.
  run_frames(&m, {{two, 0}}, 0);
  EXPECT_EQ((std::vector<uint32_t>{0, KEST_CHTTP2_MESSAGE_FLAG_COMPRESSED}), m.flags);
}

// --- SETTINGS values -------------------------------------------------------------

std::string setting(uint16_t id, uint32_t value) {
  std::string s;
  s += static_cast<char>(id >> 8);
  s += static_cast<char>(id & 0xff);
  for (int sh = 24; sh >= 0; sh -= 8) s += static_cast<char>((value >> sh) & 0xff);
  return s;
}

struct SettingsRun {
  kest_chttp2_parse_error result;
  kest_chttp2_settings_parser p;
  uint32_t values[KEST_CHTTP2_NUM_SETTINGS];
};

// Parses the payload as a single frame without flags. Passing the values of an earlier run as
// start continues from them, as a second frame on the same connection would; with null the run
// starts from the defaults.
SettingsRun run_settings(const std::string &payload, const uint32_t *start = nullptr) {
  SettingsRun r;
  for (int i = 0; i < KEST_CHTTP2_NUM_SETTINGS; i++) {
    r.values[i] = start ? start[i] : kest_chttp2_settings_parameters[i].default_value;
  }
  r.result = kest_chttp2_settings_parser_begin_frame(&r.p, static_cast<uint32_t>(payload.size()), 0,
                                                     r.values);
  // A refused frame must not be parsed further. The caller then sees the refusal in result and the
  // starting values unchanged by any parse call.
  if (r.result != KEST_CHTTP2_PARSE_OK) return r;
  const uint8_t *b = reinterpret_cast<const uint8_t *>(payload.data());
  r.result = kest_chttp2_settings_parser_parse(&r.p, b, b + payload.size(), 1);
  return r;
}

TEST(SettingsParserTest, ValueRangesAndCodes) {
  // The rows sit on the edges of the allowed ranges: 0x7fffffff is the largest window, and
  // 16777216 is one above the largest frame size. An oversized MAX_HEADER_LIST_SIZE is not refused
  // but stored as 0x40000000, so stored can differ from value.
  struct Case {
    uint16_t id;
    uint32_t value;
    kest_chttp2_parse_error result;
    uint32_t stored;  // when accepted
  } cases[] = {
      {KEST_CHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x80000000u,
       kest_chttp2_connection_error(KEST_CHTTP2_FLOW_CONTROL_ERROR, nullptr), 0},
      {KEST_CHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff, KEST_CHTTP2_PARSE_OK, 0x7fffffff},
      {KEST_CHTTP2_SETTINGS_MAX_FRAME_SIZE, 100, kProtocolError, 0},
      {KEST_CHTTP2_SETTINGS_MAX_FRAME_SIZE, 16777216, kProtocolError, 0},
      {KEST_CHTTP2_SETTINGS_ENABLE_PUSH, 2, kProtocolError, 0},
      {KEST_CHTTP2_SETTINGS_HEADER_TABLE_SIZE, 0xffffffff, KEST_CHTTP2_PARSE_OK, 0xffffffff},
      {KEST_CHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 0x80000000u, KEST_CHTTP2_PARSE_OK, 0x40000000},
      {KEST_CHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 0, KEST_CHTTP2_PARSE_OK, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + "=" + std::to_string(c.value));
    SettingsRun r = run_settings(setting(c.id, c.value));
    EXPECT_EQ(c.result, r.result);
    if (c.result == KEST_CHTTP2_PARSE_OK) {
      EXPECT_TRUE(r.p.complete);
      EXPECT_EQ(c.stored, r.values[c.id]);
    } else {
      EXPECT_STREQ("HTTP2 settings error", r.result.reason);
      EXPECT_EQ(kest_chttp2_settings_parameters[c.id].default_value,
                r.values[c.id]);  // nothing applied
    }
  }
  // An unknown id is ignored; the frame is still acknowledged.
  SettingsRun r = run_settings(setting(9, 5) + setting(0, 1));
  EXPECT_EQ(KEST_CHTTP2_PARSE_OK, r.result);
  EXPECT_TRUE(r.p.complete);
}

TEST(SettingsParserTest, InitialWindowChangesAccumulate) {
  SettingsRun a = run_settings(setting(4, 100000));
  // The change is relative to the default window of 65535, so 100000 yields 34465.
  EXPECT_EQ(100000 - 65535, a.p.initial_window_update);
  // Two entries for the same id in one frame: 100000 to 200000 adds 100000, then 200000 to 50000
  // subtracts 150000. The sum is -50000, so the field must be signed, and it equals the last value
  // minus the starting one.
  SettingsRun b = run_settings(setting(4, 200000) + setting(4, 50000), a.values);
  EXPECT_EQ(200000 - 100000 + 50000 - 200000, b.p.initial_window_update);
  EXPECT_EQ(50000u, b.values[4]);
}

TEST(SettingsParserTest, FrameShapeErrors) {
  uint32_t values[KEST_CHTTP2_NUM_SETTINGS] = {};
  kest_chttp2_settings_parser p;
  // The shapes tried are an ACK with a payload, a length that is not a multiple of 6, and a flag
  // other than ACK. All are refused from the header alone, before any payload arrives.
  EXPECT_EQ(kFrameSizeError,
            kest_chttp2_settings_parser_begin_frame(&p, 6, KEST_CHTTP2_FLAG_ACK, values));
  EXPECT_EQ(kFrameSizeError, kest_chttp2_settings_parser_begin_frame(&p, 7, 0, values));
  EXPECT_EQ(kProtocolError, kest_chttp2_settings_parser_begin_frame(&p, 6, 0x2, values));
  // The same parser is used again after three refusals, so begin_frame must set it up afresh each
  // time.
  EXPECT_EQ(KEST_CHTTP2_PARSE_OK,
            kest_chttp2_settings_parser_begin_frame(&p, 0, KEST_CHTTP2_FLAG_ACK, values));
  EXPECT_EQ(KEST_CHTTP2_PARSE_OK, kest_chttp2_settings_parser_parse(&p, nullptr, nullptr, 1));
  EXPECT_FALSE(p.complete);  // an ACK is not answered
}

TEST(FrameParserTest, PingAndWindowUpdateLimits) {
  kest_chttp2_ping_parser pp;
  EXPECT_EQ(kFrameSizeError, kest_chttp2_ping_parser_begin_frame(&pp, 7, 0));
  // An unknown flag on PING gives the same code as a wrong length, whereas SETTINGS answers an
  // unknown flag with a protocol error.
  EXPECT_EQ(kFrameSizeError, kest_chttp2_ping_parser_begin_frame(&pp, 8, 0x2));
  // 0 is not a valid increment. The other two have the top bit set; with that bit dropped,
  // 0xffffffff would be an acceptable 0x7fffffff, so its refusal shows that the bit takes part in
  // the check.
  for (uint32_t v : {0u, 0x80000000u, 0xffffffffu}) {
    kest_chttp2_window_update_parser wp;
    ASSERT_EQ(KEST_CHTTP2_PARSE_OK, kest_chttp2_window_update_parser_begin_frame(&wp, 4, 0));
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    EXPECT_EQ(kProtocolError, kest_chttp2_window_update_parser_parse(&wp, b, b + 4, 1)) << v;
  }
}

TEST(FrameParserTest, GoawayDebugDataIsCapped) {
  // The 8 zero bytes are the last stream id and the error code; debug data starts after them.
  std::string payload(8, '\0');
  payload += std::string(KEST_CHTTP2_MAX_GOAWAY_DEBUG_BYTES + 100, 'd');
  kest_chttp2_goaway_parser gp;
  kest_chttp2_goaway_parser_init(&gp);
  ASSERT_EQ(KEST_CHTTP2_PARSE_OK,
            kest_chttp2_goaway_parser_begin_frame(&gp, static_cast<uint32_t>(payload.size()), 0));
  const uint8_t *b = reinterpret_cast<const uint8_t *>(payload.data());
  // Debug data over the cap is dropped without an error: the frame parses, and the 100 extra bytes
  // are missing from the length checked below.
  EXPECT_EQ(KEST_CHTTP2_PARSE_OK, kest_chttp2_goaway_parser_parse(&gp, b, b + payload.size(), 1));
  uint32_t len;
  uint8_t *debug = kest_chttp2_goaway_parser_take_debug(&gp, &len);
  EXPECT_EQ(static_cast<uint32_t>(KEST_CHTTP2_MAX_GOAWAY_DEBUG_BYTES), len);
  zup_free(debug);
  // A second frame after a first whose buffer was not taken frees the old one.
  ASSERT_EQ(KEST_CHTTP2_PARSE_OK, kest_chttp2_goaway_parser_begin_frame(&gp, 10, 0));
  // The frames announce 2 and 4 bytes of debug data after the 8 fixed ones, and neither is parsed.
  // No expectation covers the release itself, so a leak here would show up only under a memory
  // checker.
  ASSERT_EQ(KEST_CHTTP2_PARSE_OK, kest_chttp2_goaway_parser_begin_frame(&gp, 12, 0));
  kest_chttp2_goaway_parser_destroy(&gp);
}

TEST(AlpnTest, OnlyExactH2) {
  EXPECT_EQ(1u, kest_chttp2_num_alpn_versions());
  EXPECT_STREQ("h2", kest_chttp2_get_alpn_version_index(0));
  // The length is an argument, so the match must cover both length and bytes. The refusals below
  // include a prefix of h2, a longer name that starts with it, and h2 with a counted trailing NUL,
  // which a C string comparison would accept.
  EXPECT_EQ(1, kest_chttp2_is_alpn_version_supported("h2", 2));
  EXPECT_EQ(0, kest_chttp2_is_alpn_version_supported("", 0));
  EXPECT_EQ(0, kest_chttp2_is_alpn_version_supported("h", 1));
  EXPECT_EQ(0, kest_chttp2_is_alpn_version_supported("h2c", 3));
  EXPECT_EQ(0, kest_chttp2_is_alpn_version_supported("h2\0", 3));
  EXPECT_EQ(0, kest_chttp2_is_alpn_version_supported("http/1.1", 8));
}

}  // namespace
