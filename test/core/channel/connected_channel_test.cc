/*
 * Checks that the connected channel filter, last in its stack, hands stream ops, channel ops,
 * pollsets and peer queries to the transport bound to it. A fake transport logs its calls in order
 * and marks its stream block, while a top filter marks its own call data, so an overlap in the
 * call stack's memory shows up. The order of steps matters: init the channel, bind the transport,
 * then allocate calls, since binding enlarges the call stack. Teardown runs the other way, call
 * first, then channel, which also destroys the transport.
 */
#include "src/core/channel/connected_channel.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kest/support/alloc.h>
#include <kest/support/string_util.h>

#include "src/core/channel/channel_stack.h"
#include "test/core/util/alloc_counter.h"

namespace {

// A fake transport that records each call; its stream block is filled with a marker.
constexpr size_t kStreamSize = 40;

struct FakeTransport {
  // Has to stay first, because fake() casts the transport pointer back to FakeTransport.
  kest_transport base;
  std::vector<std::string> events;
  // One entry for each callback that is given a stream, so the test can check that they all got
  // the same block.
  std::vector<void *> streams;
  kest_stream_refcount *refcount = nullptr;
  const void *server_data = nullptr;
  kest_transport_stream_op *last_op = nullptr;
  kest_transport_op *last_transport_op = nullptr;
  kest_pollset *pollset = nullptr;
  bool destroyed = false;
};

FakeTransport *fake(kest_transport *t) { return reinterpret_cast<FakeTransport *>(t); }

int fake_init_stream(kest_exec_ctx *, kest_transport *self, kest_stream *stream,
                     kest_stream_refcount *refcount, const void *server_data) {
  FakeTransport *t = fake(self);
  // Fills the whole block; fake_destroy_stream looks for the same bytes at the end of the call's
  // life.
  memset(stream, 'S', kStreamSize);
  t->events.push_back("init_stream");
  t->streams.push_back(stream);
  t->refcount = refcount;
  t->server_data = server_data;
  return 0;
}
void fake_set_pollset(kest_exec_ctx *, kest_transport *self, kest_stream *stream,
                      kest_pollset *pollset) {
  fake(self)->events.push_back("set_pollset");
  fake(self)->streams.push_back(stream);
  fake(self)->pollset = pollset;
}
// Records the op and does not complete it. The test's op is zeroed and has no closure, so nothing
// waits for one.
void fake_perform_stream_op(kest_exec_ctx *, kest_transport *self, kest_stream *stream,
                            kest_transport_stream_op *op) {
  fake(self)->events.push_back("perform_stream_op");
  fake(self)->streams.push_back(stream);
  fake(self)->last_op = op;
}
void fake_perform_op(kest_exec_ctx *, kest_transport *self, kest_transport_op *op) {
  fake(self)->events.push_back("perform_op");
  fake(self)->last_transport_op = op;
}
void fake_destroy_stream(kest_exec_ctx *, kest_transport *self, kest_stream *stream) {
  // The block must be intact: nothing else in the call stack overlaps it.
  for (size_t i = 0; i < kStreamSize; i++) EXPECT_EQ(reinterpret_cast<char *>(stream)[i], 'S');
  fake(self)->events.push_back("destroy_stream");
  fake(self)->streams.push_back(stream);
}
void fake_destroy(kest_exec_ctx *, kest_transport *self) {
  fake(self)->events.push_back("destroy");
  fake(self)->destroyed = true;
}
char *fake_get_peer(kest_exec_ctx *, kest_transport *self) {
  fake(self)->events.push_back("get_peer");
  // A heap copy, because the caller owns the result and releases it with zup_free.
  return zup_strdup("ipv4:127.0.0.1:1");
}

// The first entry is the stream size, the amount by which binding enlarges call_stack_size.
const kest_transport_vtable kFakeVtable = {
    kStreamSize,     fake_init_stream,    fake_set_pollset, fake_perform_stream_op,
    fake_perform_op, fake_destroy_stream, fake_destroy,     fake_get_peer,
};

// A top filter whose call data is written in full, to catch overlap with the stream.
constexpr size_t kTopCallSize = 24;
void top_init_call(kest_exec_ctx *, kest_call_element *elem, const kest_call_element_args *) {
  memset(elem->call_data, 'T', kTopCallSize);
}
void top_destroy_call(kest_exec_ctx *, kest_call_element *) {}
void top_init_channel(kest_exec_ctx *, kest_channel_element *, kest_channel_element_args *) {}
void top_destroy_channel(kest_exec_ctx *, kest_channel_element *) {}
// Hands the op on unchanged, so the same op pointer is expected at the transport.
void top_stream_op(kest_exec_ctx *exec_ctx, kest_call_element *elem, kest_transport_stream_op *op) {
  kest_call_next_op(exec_ctx, elem, op);
}
// Asks for kTopCallSize bytes of call data, all of which top_init_call fills, and for no channel
// data.
const kest_channel_filter kTopFilter = {
    top_stream_op,
    kest_channel_next_op,
    kTopCallSize,
    top_init_call,
    kest_call_stack_ignore_set_pollset,
    top_destroy_call,
    0,
    top_init_channel,
    top_destroy_channel,
    kest_call_next_get_peer,
    "top",
};

void noop_destroy(kest_exec_ctx *, void *, bool) {}

TEST(ConnectedChannelTest, PassesEverythingToTheBoundTransport) {
  FakeTransport transport;
  transport.base.vtable = &kFakeVtable;
  const kest_channel_filter *filters[] = {&kTopFilter, &kest_connected_channel_filter};
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  auto *channel =
      static_cast<kest_channel_stack *>(zup_malloc(kest_channel_stack_size(filters, 2)));
  kest_channel_stack_init(&exec_ctx, 1, noop_destroy, nullptr, filters, 2, nullptr, "test",
                          channel);
  size_t before = channel->call_stack_size;
  // Has to come before a call is allocated. Binding adds the transport's 40 stream bytes to
  // call_stack_size, and a block of the earlier size would have no room for the stream.
  kest_connected_channel_bind_transport(channel, &transport.base);
  EXPECT_EQ(channel->call_stack_size, before + kStreamSize);

  auto *call = static_cast<kest_call_stack *>(zup_malloc(channel->call_stack_size));
  int server_data = 7;
  kest_call_stack_init(&exec_ctx, channel, 1, noop_destroy, nullptr, nullptr, &server_data, call);
  kest_call_element *bottom = kest_call_stack_element(call, 1);
  kest_stream *stream = kest_connected_channel_get_stream(bottom);
  // The stream lies inside the call stack, after the connected element's data.
  EXPECT_GE(reinterpret_cast<char *>(stream), static_cast<char *>(bottom->call_data));
  // Together with the check above, this bounds the stream on both sides: its 40 bytes start no
  // earlier than the connected element's call data and end within the allocated block.
  EXPECT_LE(reinterpret_cast<char *>(stream) + kStreamSize,
            reinterpret_cast<char *>(call) + channel->call_stack_size);
  // The transport is given the call's own reference count and not a separate one for the stream.
  EXPECT_EQ(transport.refcount, &call->refcount);
  EXPECT_EQ(transport.server_data, &server_data);

  kest_transport_stream_op op = {};
  kest_call_element *top = kest_call_stack_element(call, 0);
  top->filter->start_transport_stream_op(&exec_ctx, top, &op);
  EXPECT_EQ(transport.last_op, &op);

  // Any address will do here: the fake transport stores the pollset pointer for comparison and
  // does not read through it.
  auto *pollset = reinterpret_cast<kest_pollset *>(&server_data);
  kest_call_stack_set_pollset(&exec_ctx, call, pollset);
  EXPECT_EQ(transport.pollset, pollset);

  kest_transport_op top_op = {};
  kest_channel_element *ctop = kest_channel_stack_element(channel, 0);
  // A channel op enters at the top too, and kTopFilter's kest_channel_next_op entry passes it
  // down.
  ctop->filter->start_transport_op(&exec_ctx, ctop, &top_op);
  EXPECT_EQ(transport.last_transport_op, &top_op);

  char *peer = top->filter->get_peer(&exec_ctx, top);
  EXPECT_STREQ(peer, "ipv4:127.0.0.1:1");
  zup_free(peer);

  // The top's data stays intact around the stream's use.
  EXPECT_EQ(std::string(static_cast<char *>(top->call_data), kTopCallSize),
            std::string(kTopCallSize, 'T'));
  // Destroying the call releases the stream, which still needs the transport. The transport goes
  // with the channel stack, so it is alive after this line and gone after the next destroy.
  kest_call_stack_destroy(&exec_ctx, call);
  EXPECT_FALSE(transport.destroyed);
  kest_channel_stack_destroy(&exec_ctx, channel);
  EXPECT_TRUE(transport.destroyed);
  kest_exec_ctx_finish(&exec_ctx);

  // The events follow the order of the steps above and hold nothing else, so a repeated or an
  // extra call into the transport would fail here.
  EXPECT_EQ(transport.events,
            (std::vector<std::string>{"init_stream", "perform_stream_op", "set_pollset",
                                      "perform_op", "get_peer", "destroy_stream", "destroy"}));
  for (void *s : transport.streams) EXPECT_EQ(s, stream);
  // Both blocks belong to the test, as noop_destroy frees nothing. They are released after the
  // exec_ctx is finished, so queued work could still use them.
  zup_free(call);
  zup_free(channel);
}

TEST(ConnectedChannelTest, AnUnboundStackIsDestroyedWithoutATransport) {
  const kest_channel_filter *filters[] = {&kTopFilter, &kest_connected_channel_filter};
  // Created before the channel's block is allocated, so that block is the one allocation
  // outstanding below.
  kest_test::ScopedAllocCounter counter;
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  auto *channel =
      static_cast<kest_channel_stack *>(zup_malloc(kest_channel_stack_size(filters, 2)));
  kest_channel_stack_init(&exec_ctx, 1, noop_destroy, nullptr, filters, 2, nullptr, "test",
                          channel);
  EXPECT_EQ(counter.outstanding(), 1);
  kest_channel_stack_destroy(&exec_ctx, channel);
  kest_exec_ctx_finish(&exec_ctx);
  // No transport to release, and the stack's block belongs to its owner.
  EXPECT_EQ(counter.frees(), 0u);
  EXPECT_EQ(counter.outstanding(), 1);
  zup_free(channel);
  // Still one allocation in total, so neither init nor destroy took memory of its own.
  EXPECT_EQ(counter.mallocs(), 1u);
  EXPECT_EQ(counter.outstanding(), 0);
}

TEST(ConnectedChannelDeathTest, BindingTwiceOrElsewhereAsserts) {
  FakeTransport transport;
  transport.base.vtable = &kFakeVtable;
  const kest_channel_filter *filters[] = {&kTopFilter, &kest_connected_channel_filter};
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  auto *channel =
      static_cast<kest_channel_stack *>(zup_malloc(kest_channel_stack_size(filters, 2)));
  kest_channel_stack_init(&exec_ctx, 1, noop_destroy, nullptr, filters, 2, nullptr, "test",
                          channel);
  kest_connected_channel_bind_transport(channel, &transport.base);
  // A death test runs its statement in a child process. The parent's channel therefore remains
  // bound once and can be destroyed normally afterwards.
  EXPECT_DEATH(kest_connected_channel_bind_transport(channel, &transport.base),
               "cd->transport == NULL");
  kest_channel_stack_destroy(&exec_ctx, channel);
  kest_exec_ctx_finish(&exec_ctx);
  zup_free(channel);

  // Not last: channel init refuses.
  const kest_channel_filter *wrong[] = {&kest_connected_channel_filter, &kTopFilter};
  // The parent allocates this block but does not initialise it, since init runs in the child
  // alone. It is therefore freed without a kest_channel_stack_destroy.
  auto *other = static_cast<kest_channel_stack *>(zup_malloc(kest_channel_stack_size(wrong, 2)));
  // Wraps the init and its exec_ctx in one callable, which keeps the EXPECT_DEATH statement short.
  auto init_wrong = [&] {
    kest_exec_ctx ctx = KEST_EXEC_CTX_INIT;
    kest_channel_stack_init(&ctx, 1, noop_destroy, nullptr, wrong, 2, nullptr, "test", other);
  };
  EXPECT_DEATH(init_wrong(), "args->is_last");
  zup_free(other);
}

}  // namespace
