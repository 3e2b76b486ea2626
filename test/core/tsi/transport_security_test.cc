/*
 * Exercises the handshaker, frame protector and peer helpers through the common tsi entry points,
 * with the fake implementations as concrete objects. The tests share no state. They cover how
 * results are named, how peers and their properties are built and torn down, and how missing
 * pointers are answered. The last one runs a full handshake while a scoped counter watches the
 * replaceable allocation functions.
 */
#include "src/core/tsi/transport_security.h"

#include <string.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "src/core/tsi/fake_transport_security.h"
#include "test/core/util/alloc_counter.h"
#include "test/core/util/tsi_util.h"

namespace {

// Every result is named by its own identifier; values outside the enumeration are
// "UNKNOWN".
TEST(TsiResultTest, Names) {
// Stringizing the argument takes the expected text from the identifier itself, so a row cannot
// pair a result with a misspelt name.
#define KEST_TSI_RESULT(r) \
  { r, #r }
  const struct {
    tsi_result result;
    const char *name;
  } results[] = {
      KEST_TSI_RESULT(TSI_OK),
      KEST_TSI_RESULT(TSI_UNKNOWN_ERROR),
      KEST_TSI_RESULT(TSI_INVALID_ARGUMENT),
      KEST_TSI_RESULT(TSI_PERMISSION_DENIED),
      KEST_TSI_RESULT(TSI_INCOMPLETE_DATA),
      KEST_TSI_RESULT(TSI_FAILED_PRECONDITION),
      KEST_TSI_RESULT(TSI_UNIMPLEMENTED),
      KEST_TSI_RESULT(TSI_INTERNAL_ERROR),
      KEST_TSI_RESULT(TSI_DATA_CORRUPTED),
      KEST_TSI_RESULT(TSI_NOT_FOUND),
      KEST_TSI_RESULT(TSI_PROTOCOL_FAILURE),
      KEST_TSI_RESULT(TSI_HANDSHAKE_IN_PROGRESS),
      KEST_TSI_RESULT(TSI_OUT_OF_RESOURCES),
  };
#undef KEST_TSI_RESULT
  // Tracks the largest listed value, so the check past the end needs no hard-coded number.
  int highest = 0;
  for (const auto &r : results) {
    EXPECT_STREQ(tsi_result_to_string(r.result), r.name);
    highest = std::max(highest, static_cast<int>(r.result));
  }
  // One past the largest listed value. If a named result is later added right after it, this check
  // fails until the table gets a row for it.
  EXPECT_STREQ(tsi_result_to_string(static_cast<tsi_result>(highest + 1)), "UNKNOWN");
  EXPECT_STREQ(tsi_result_to_string(static_cast<tsi_result>(-1)), "UNKNOWN");
}

// Walks one peer through the empty, partly filled and destroyed states, then handles a single
// property outside a peer. The order matters: the second construction reuses the struct that the
// first destruction released.
TEST(TsiPeerTest, ConstructAndDestruct) {
  tsi_peer_destruct(nullptr);

  tsi_peer peer;
  // Zero properties is a valid request and yields a null array, not an error.
  ASSERT_EQ(tsi_construct_peer(0, &peer), TSI_OK);
  EXPECT_EQ(peer.properties, nullptr);
  EXPECT_EQ(peer.property_count, 0u);
  tsi_peer_destruct(&peer);

  ASSERT_EQ(tsi_construct_peer(3, &peer), TSI_OK);
  ASSERT_EQ(peer.property_count, 3u);
  // A slot nobody has filled yet must already read as empty, so a peer can be destroyed before all
  // its properties are set.
  EXPECT_EQ(peer.properties[2].name, nullptr);
  ASSERT_EQ(tsi_construct_string_peer_property_from_cstring("a", "value", &peer.properties[0]),
            TSI_OK);
  EXPECT_STREQ(peer.properties[0].name, "a");
  EXPECT_EQ(peer.properties[0].value.length, 5u);  // no terminator
  EXPECT_EQ(kest_test::PropertyValue(peer.properties[0]), "value");
  // The explicit length of 3 keeps the byte after the embedded NUL. The expected string needs its
  // length too, because building it from the bare literal would stop after "x".
  ASSERT_EQ(tsi_construct_string_peer_property("b", "x\0y", 3, &peer.properties[1]), TSI_OK);
  EXPECT_EQ(kest_test::PropertyValue(peer.properties[1]), std::string("x\0y", 3));
  // Without a name and with length 0, construction succeeds and both pointers stay null.
  ASSERT_EQ(tsi_construct_allocated_string_peer_property(nullptr, 0, &peer.properties[2]), TSI_OK);
  EXPECT_EQ(peer.properties[2].name, nullptr);
  EXPECT_EQ(peer.properties[2].value.data, nullptr);
  // Destroying the peer also resets it: the array pointer and the count are checked to be cleared,
  // not left dangling.
  tsi_peer_destruct(&peer);
  EXPECT_EQ(peer.properties, nullptr);
  EXPECT_EQ(peer.property_count, 0u);

  tsi_peer_property property = tsi_init_peer_property();
  // Only a length is passed, so the value is a fresh buffer for the caller to fill. Its 4 bytes
  // are expected to start as zeros.
  ASSERT_EQ(tsi_construct_allocated_string_peer_property("n", 4, &property), TSI_OK);
  EXPECT_EQ(memcmp(property.value.data, "\0\0\0\0", 4), 0);
  tsi_peer_property_destruct(&property);
  EXPECT_EQ(property.name, nullptr);
  EXPECT_EQ(property.value.length, 0u);

  EXPECT_EQ(tsi_strdup(nullptr), nullptr);
  char *copy = tsi_strdup("text");
  EXPECT_STREQ(copy, "text");
  // The copy belongs to the caller and is released with the plain C free.
  free(copy);
}

// Each refused call has a required pointer missing, first the object itself and then its arguments
// in turn. The destroy functions differ: they accept null and do nothing that the test has to
// check.
TEST(TsiDispatchTest, NullArgumentsAreRefused) {
  unsigned char buffer[8];
  size_t size = sizeof(buffer);
  size_t pending = 0;
  tsi_peer peer;
  tsi_frame_protector *protector = nullptr;
  tsi_handshaker_destroy(nullptr);
  tsi_frame_protector_destroy(nullptr);
  EXPECT_EQ(tsi_handshaker_get_bytes_to_send_to_peer(nullptr, buffer, &size), TSI_INVALID_ARGUMENT);
  EXPECT_EQ(tsi_handshaker_process_bytes_from_peer(nullptr, buffer, &size), TSI_INVALID_ARGUMENT);
  EXPECT_EQ(tsi_handshaker_get_result(nullptr), TSI_INVALID_ARGUMENT);
  EXPECT_EQ(tsi_handshaker_extract_peer(nullptr, &peer), TSI_INVALID_ARGUMENT);
  EXPECT_EQ(tsi_handshaker_create_frame_protector(nullptr, nullptr, &protector),
            TSI_INVALID_ARGUMENT);

  // With a real handshaker in place, a refusal can only be due to the null argument and not to the
  // object.
  tsi_handshaker *handshaker = tsi_create_fake_handshaker(1);
  EXPECT_EQ(tsi_handshaker_get_bytes_to_send_to_peer(handshaker, nullptr, &size),
            TSI_INVALID_ARGUMENT);
  EXPECT_EQ(tsi_handshaker_get_bytes_to_send_to_peer(handshaker, buffer, nullptr),
            TSI_INVALID_ARGUMENT);
  EXPECT_EQ(tsi_handshaker_process_bytes_from_peer(handshaker, nullptr, &size),
            TSI_INVALID_ARGUMENT);
  EXPECT_EQ(tsi_handshaker_extract_peer(handshaker, nullptr), TSI_INVALID_ARGUMENT);
  tsi_handshaker_destroy(handshaker);

  tsi_frame_protector *p = tsi_create_fake_protector(nullptr);
  // Input and output share one buffer and one size here, which does not matter because the call is
  // expected to be refused for its null pointer.
  EXPECT_EQ(tsi_frame_protector_protect(p, buffer, &size, buffer, nullptr), TSI_INVALID_ARGUMENT);
  EXPECT_EQ(tsi_frame_protector_protect(p, nullptr, &size, buffer, &size), TSI_INVALID_ARGUMENT);
  EXPECT_EQ(tsi_frame_protector_unprotect(p, buffer, nullptr, buffer, &size), TSI_INVALID_ARGUMENT);
  EXPECT_EQ(tsi_frame_protector_unprotect(nullptr, buffer, &size, buffer, &size),
            TSI_INVALID_ARGUMENT);
  EXPECT_EQ(tsi_frame_protector_protect_flush(p, nullptr, &size, &pending), TSI_INVALID_ARGUMENT);
  EXPECT_EQ(tsi_frame_protector_protect_flush(p, buffer, &size, nullptr), TSI_INVALID_ARGUMENT);
  // Both kinds read the room from the size: a missing one is refused, not dereferenced.
  EXPECT_EQ(tsi_frame_protector_protect_flush(p, buffer, nullptr, &pending), TSI_INVALID_ARGUMENT);
  tsi_frame_protector_destroy(p);
}

// Runs creation, handshake, peer extraction and destruction under the counter and expects no call
// to reach the replaceable malloc or realloc.
TEST(TsiAllocationTest, UsesTheCRuntimeHeapOnly) {
  // Installed before the handshakers are created, so that their own allocations would be counted
  // as well.
  kest_test::ScopedAllocCounter counter;
  tsi_handshaker *client = tsi_create_fake_handshaker(1);
  tsi_handshaker *server = tsi_create_fake_handshaker(0);
  ASSERT_EQ(kest_test::RunHandshake(client, server, 5).client, TSI_OK);
  tsi_peer peer;
  ASSERT_EQ(tsi_handshaker_extract_peer(client, &peer), TSI_OK);
  tsi_peer_destruct(&peer);
  tsi_handshaker_destroy(client);
  tsi_handshaker_destroy(server);
  // Read after everything is destroyed, so teardown is covered too. A realloc from null counts as
  // a malloc, so it would show up here.
  EXPECT_EQ(counter.mallocs(), 0u);
  EXPECT_EQ(counter.reallocs(), 0u);
}

}  // namespace
