#include "src/core/transport/chttp2/huffman_decoder.h"

#include <array>

#include "src/core/transport/chttp2/huffsyms.h"

namespace {

// The code tree has 257 leaves and therefore 256 inner nodes; node 0 is the
// root. A child below 256 is an inner node, 256 + s is the leaf of symbol s.
constexpr uint16_t kNoChild = 0xffff;
constexpr int kInnerNodes = 256;

struct Tree {
  uint16_t child[kInnerNodes][2];
};

constexpr Tree BuildTree() {
  Tree t{};
  for (auto &c : t.child) c[0] = c[1] = kNoChild;
  int next = 1;
  for (int sym = 0; sym <= KEST_CHTTP2_HUFFMAN_EOS; sym++) {
    const auto [bits, length] = kest_chttp2_huffsyms[sym];
    int node = 0;
    for (int i = static_cast<int>(length) - 1; i > 0; i--) {
      const int bit = (bits >> i) & 1;
      if (t.child[node][bit] == kNoChild) t.child[node][bit] = static_cast<uint16_t>(next++);
      node = t.child[node][bit];
    }
    t.child[node][bits & 1] = static_cast<uint16_t>(256 + sym);
  }
  return t;
}

constexpr uint8_t kEmit = 1;
constexpr uint8_t kFail = 2;

struct Step {
  uint8_t next;
  uint8_t flags;
  uint8_t sym;
};

struct Tables {
  Step step[kInnerNodes][16];
  // Nodes where a string may end: the root and the first seven nodes on the
  // all-ones path, that is a padding of at most 7 bits of EOS.
  bool accept[kInnerNodes];
};

constexpr Tables BuildTables() {
  constexpr Tree tree = BuildTree();
  Tables t{};
  for (int state = 0; state < kInnerNodes; state++) {
    for (int nibble = 0; nibble < 16; nibble++) {
      int node = state;
      Step s{0, 0, 0};
      for (int i = 3; i >= 0; i--) {
        const int c = tree.child[node][(nibble >> i) & 1];
        if (c < 256) {
          node = c;
          continue;
        }
        if (c - 256 == KEST_CHTTP2_HUFFMAN_EOS) {
          s.flags |= kFail;
          break;
        }
        // No code is shorter than 5 bits, so a nibble completes at most one.
        s.flags |= kEmit;
        s.sym = static_cast<uint8_t>(c - 256);
        node = 0;
      }
      s.next = static_cast<uint8_t>(node);
      t.step[state][nibble] = s;
    }
  }
  int node = 0;
  t.accept[0] = true;
  for (int depth = 1; depth <= 7; depth++) {
    node = tree.child[node][1];
    t.accept[node] = true;
  }
  return t;
}

constexpr Tables kTables = BuildTables();

}  // namespace

ptrdiff_t kest_chttp2_huff_decode(int16_t *state, const uint8_t *in, size_t length, uint8_t *out) {
  uint8_t *const out_start = out;
  uint8_t s = static_cast<uint8_t>(*state);
  for (size_t i = 0; i < length; i++) {
    const Step hi = kTables.step[s][in[i] >> 4];
    const Step lo = kTables.step[hi.next][in[i] & 0xf];
    if ((hi.flags | lo.flags) & kFail) return -1;
    *out = hi.sym;
    out += hi.flags & kEmit;
    *out = lo.sym;
    out += lo.flags & kEmit;
    s = lo.next;
  }
  *state = s;
  return out - out_start;
}

int kest_chttp2_huff_decode_end(int16_t state) {
  return kTables.accept[static_cast<uint8_t>(state)] ? 1 : 0;
}
