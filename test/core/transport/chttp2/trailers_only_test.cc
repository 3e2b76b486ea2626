// The hand-built trailers-only block, decoded by a standard HPACK decoder (Python's
// hpack and hyperframe) that is then reused for a second block, as a peer's would be.

#include "src/core/transport/chttp2/trailers_only.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Decodes the frames in `wire` with one HPACK decoder; prints, per header block,
// "frames=<types> flags=<flags> name=value|name=value...", and the decoder's dynamic
// table size after all blocks.
constexpr const char *kDecoder = R"PY(
import sys
from hyperframe.frame import Frame
from hpack import Decoder
data = bytes.fromhex(sys.stdin.read().strip())
dec = Decoder()
dec.max_allowed_table_size = 4096
block = b''
types = []
flags = []
while data:
    f, length = Frame.parse_frame_header(data[:9])
    f.parse_body(memoryview(data[9:9 + length]))
    data = data[9 + length:]
    types.append(type(f).__name__)
    flags.append(','.join(sorted(f.flags)))
    block += f.data
    if 'END_HEADERS' in f.flags:
        hs = dec.decode(block, raw=True)
        print('frames=%s flags=%s %s' % ('+'.join(types), '|'.join(flags),
              '|'.join('%s=%s' % (k.decode(), v.decode()) for k, v in hs)))
        block = b''
        types = []
        flags = []
print('table=%d' % len(dec.header_table.dynamic_entries))
)PY";

// Passes the wire bytes as hex text through a temporary file to the script above and returns what
// it prints. Both files must stay until the child has exited.
std::string decode_with_python(const std::vector<uint8_t> &wire) {
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char script[] = "/tmp/kest_trailers_only_XXXXXX";
  int fd = mkstemp(script);
  EXPECT_GE(fd, 0);
  FILE *f = fdopen(fd, "w");
  fputs(kDecoder, f);
  // Closes the descriptor from mkstemp too, as fdopen took it over, and flushes the script to disk
  // before Python opens it.
  fclose(f);
  std::string hex;
  // Two hex digits and the terminator.
  char buf[3];
  for (uint8_t b : wire) {
    snprintf(buf, sizeof(buf), "%02x", b);
    hex += buf;
  }
  char in_path[] = "/tmp/kest_trailers_only_in_XXXXXX";
  int in_fd = mkstemp(in_path);
  EXPECT_GE(in_fd, 0);
  FILE *in = fdopen(in_fd, "w");
  fputs(hex.c_str(), in);
  fclose(in);
  // Standard error is merged in, so a Python traceback or a missing module shows up in the failed
  // comparison.
  std::string cmd = std::string("/usr/bin/python3 ") + script + " < " + in_path + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  // Longer lines would arrive in pieces and be joined again by the append, so this size does not
  // limit the message length.
  char line[65536];
  while (fgets(line, sizeof(line), p) != nullptr) out += line;
  // Waits for Python to end; only then can its files be removed.
  pclose(p);
  unlink(script);
  unlink(in_path);
  return out;
}

// A null msg is passed as a null pointer with length 0, which means no message field at all, as
// the second block below shows.
std::vector<uint8_t> build(uint32_t id, int status, const std::string *msg, int with_headers,
                           uint32_t max_frame = 16384) {
  std::vector<uint8_t> out;
  kest_chttp2_encode_trailers_only(
      id, status, msg ? reinterpret_cast<const uint8_t *>(msg->data()) : nullptr,
      msg ? msg->size() : 0, with_headers, "application/kest", max_frame, &out);
  return out;
}

TEST(TrailersOnlyTest, StandardDecoderReadsItAndKeepsAnEmptyTable) {
  std::string msg = "no such method";
  std::vector<uint8_t> wire = build(1, 12, &msg, 1);
  std::vector<uint8_t> second = build(3, 5, nullptr, 0);
  // Both blocks go through one decoder in a single run. Had the first block added an entry to the
  // dynamic table, the final table count would not be 0.
  wire.insert(wire.end(), second.begin(), second.end());
  EXPECT_EQ(
      "frames=HeadersFrame flags=END_HEADERS,END_STREAM "
      ":status=200|content-type=application/kest|kest-status=12|kest-message=no such method\n"
      "frames=HeadersFrame flags=END_HEADERS,END_STREAM kest-status=5\n"
      "table=0\n",
      decode_with_python(wire));
}

TEST(TrailersOnlyTest, LongMessageSpansContinuationsAndLosesLineBreaks) {
  std::string msg(40000, 'm');
  // CR, LF and NUL each have to come out as one space, so the length is unchanged. The NUL also
  // shows that the length comes from msg->size() and not from a terminator.
  msg[10] = '\r';
  msg[11] = '\n';
  msg[12] = '\0';
  std::vector<uint8_t> wire = build(7, 2, &msg, 0);
  std::string want = msg;
  want[10] = want[11] = want[12] = ' ';
  // 40000 bytes exceed two frames of 16384 (32768) but fit in three. END_STREAM belongs on the
  // HEADERS frame, the middle frame carries no flag, and END_HEADERS is on the last one alone.
  EXPECT_EQ(
      "frames=HeadersFrame+ContinuationFrame+ContinuationFrame flags=END_STREAM||END_HEADERS "
      "kest-status=2|kest-message=" +
          want + "\ntable=0\n",
      decode_with_python(wire));
  // Every frame within the limit.
  size_t pos = 0;
  while (pos < wire.size()) {
    // The frame length is the first three bytes, high byte first, and leaves out the 9-byte frame
    // header, hence the 9 + len step.
    uint32_t len = (uint32_t{wire[pos]} << 16) | (uint32_t{wire[pos + 1]} << 8) | wire[pos + 2];
    EXPECT_LE(len, 16384u);
    pos += 9 + len;
  }
  // Landing exactly on the end shows that the last frame is neither cut short nor followed by
  // stray bytes.
  EXPECT_EQ(pos, wire.size());
}

}  // namespace
