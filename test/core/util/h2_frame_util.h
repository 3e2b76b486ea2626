#ifndef KEST_TEST_CORE_UTIL_H2_FRAME_UTIL_H
#define KEST_TEST_CORE_UTIL_H2_FRAME_UTIL_H

// Bytes of HTTP/2 frames for tests that play the peer of a transport.

#include <cstdint>
#include <string>

namespace kest_test {

// Big-endian, as frame headers and payload fields carry it.
inline std::string u32(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
  return s;
}

inline uint32_t get_u32(const std::string &s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
         uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}

inline std::string frame(uint8_t type, uint8_t flags, uint32_t stream_id,
                         const std::string &payload) {
  uint32_t len = static_cast<uint32_t>(payload.size());
  std::string f{static_cast<char>(len >> 16), static_cast<char>(len >> 8), static_cast<char>(len),
                static_cast<char>(type), static_cast<char>(flags)};
  return f + u32(stream_id) + payload;
}

// An HPACK literal field without indexing, new name; name and value below 127 bytes.
inline std::string literal(const std::string &name, const std::string &value) {
  return std::string(1, '\0') + static_cast<char>(name.size()) + name +
         static_cast<char>(value.size()) + value;
}

}  // namespace kest_test

#endif
