/*
 * Drives channel and call stacks through three small filters and checks their layout, lifetime and
 * the path of operations. The top filter forwards, the middle one swaps in its own completion
 * closure, and the bottom one ends the chain and queues completions on the execution context. The
 * filters write what they see into globals that SetUp clears, so the tests can compare whole event
 * sequences. The fixture's build() must come before anything that uses its channel or call, and
 * release() drops the references so that the destroy closures run and free the memory.
 */
#include "src/core/channel/channel_stack.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kest/support/alloc.h>
#include <kest/support/string_util.h>

#include "test/core/util/log_capture.h"

namespace {

// What the filters saw, in order.
std::vector<std::string> g_events;
// The argument records are copied as they come in, but the pointers in them are not followed, so
// tests can compare addresses and nothing behind them.
std::vector<kest_channel_element_args> g_channel_init_args;
std::vector<kest_call_element_args> g_call_init_args;
// The last stream op each of the lower two filters was given, copied.
kest_transport_stream_op g_middle_seen;
// Each filter saves the op before changing or forwarding it, so the two records show how it
// differs from one level to the next.
kest_transport_stream_op g_bottom_seen;

void event(const char *filter, const char *what) {
  g_events.push_back(std::string(filter) + " " + what);
}

void init_channel_event(const char *filter, kest_channel_element_args *args) {
  g_channel_init_args.push_back(*args);
  g_events.push_back(std::string("init_channel ") + filter + " first=" +
                     std::to_string(args->is_first) + " last=" + std::to_string(args->is_last));
}

void init_call_event(const char *filter, const kest_call_element_args *args) {
  g_call_init_args.push_back(*args);
  // The two parts are swapped on purpose of the wording: life-cycle events read "init_call top",
  // while operations read "top op".
  event("init_call", filter);
}

// "top": odd sizes, and everything passed on through the stack's helpers.
constexpr size_t kTopChannelSize = 3;
constexpr size_t kTopCallSize = 5;

void top_stream_op(kest_exec_ctx *exec_ctx, kest_call_element *elem, kest_transport_stream_op *op) {
  // Recorded before the op is passed on, so the events appear in the order in which the op travels
  // down.
  event("top", "op");
  kest_call_next_op(exec_ctx, elem, op);
}
void top_init_call(kest_exec_ctx *, kest_call_element *elem, const kest_call_element_args *args) {
  // Fills exactly the bytes the filter asked for. The destroy function finds them changed if a
  // neighbour's data overlaps them.
  memset(elem->call_data, 'T', kTopCallSize);
  init_call_event("top", args);
}
void top_destroy_call(kest_exec_ctx *, kest_call_element *elem) {
  EXPECT_EQ(memcmp(elem->call_data, "TTTTT", kTopCallSize), 0);
  event("destroy_call", "top");
}
void top_init_channel(kest_exec_ctx *, kest_channel_element *elem,
                      kest_channel_element_args *args) {
  memset(elem->channel_data, 't', kTopChannelSize);
  init_channel_event("top", args);
}
void top_destroy_channel(kest_exec_ctx *, kest_channel_element *elem) {
  EXPECT_EQ(memcmp(elem->channel_data, "ttt", kTopChannelSize), 0);
  event("destroy_channel", "top");
}

// The pollset entry ignores the call, so "top" leaves no set_pollset event. Transport ops and peer
// queries use the stack's forwarding helpers directly and leave no event for this filter either.
const kest_channel_filter kTopFilter = {
    top_stream_op,
    kest_channel_next_op,
    kTopCallSize,
    top_init_call,
    kest_call_stack_ignore_set_pollset,
    top_destroy_call,
    kTopChannelSize,
    top_init_channel,
    top_destroy_channel,
    kest_call_next_get_peer,
    "top",
};

// "middle": reads a channel argument, and watches completions on their way up.
struct MiddleChannel {
  // Holds the value of the "test.middle" argument, or -1 when there is none.
  int configured;
  // An odd length again: 4 + 13 = 17 bytes, padded to 20, take 32 in the stack.
  char tag[13];
};
struct MiddleCall {
  kest_closure on_done;
  // There is one slot per call, so a second op with a completion would overwrite the closure of a
  // first one that is still pending.
  kest_closure *saved_on_complete;
  kest_pollset *pollset;
  char tag[3];
};

void middle_on_done(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *calld = static_cast<MiddleCall *>(arg);
  event("middle", success ? "done 1" : "done 0");
  // Calls the saved closure directly instead of queueing it, so the caller's event follows this
  // one within the same flush.
  calld->saved_on_complete->cb(exec_ctx, calld->saved_on_complete->arg, success);
}

void middle_stream_op(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                      kest_transport_stream_op *op) {
  event("middle", "op");
  // The copy is taken before the swap below, so it still holds the closure the caller passed in.
  g_middle_seen = *op;
  auto *calld = static_cast<MiddleCall *>(elem->call_data);
  // An op without a completion, such as a cancellation, goes down with the field still null, so
  // the filter adds no completion of its own.
  if (op->on_complete != nullptr) {
    calld->saved_on_complete = op->on_complete;
    op->on_complete = &calld->on_done;
  }
  kest_call_next_op(exec_ctx, elem, op);
}
void middle_init_call(kest_exec_ctx *, kest_call_element *elem,
                      const kest_call_element_args *args) {
  auto *calld = static_cast<MiddleCall *>(elem->call_data);
  // The closure lives in the call data and gets that data as its argument, so the call must not be
  // destroyed while an op is pending.
  kest_closure_init(&calld->on_done, middle_on_done, calld);
  calld->saved_on_complete = nullptr;
  calld->pollset = nullptr;
  memset(calld->tag, 'M', sizeof(calld->tag));
  init_call_event("middle", args);
}
void middle_set_pollset(kest_exec_ctx *, kest_call_element *elem, kest_pollset *pollset) {
  static_cast<MiddleCall *>(elem->call_data)->pollset = pollset;
  event("middle", "set_pollset");
}
void middle_destroy_call(kest_exec_ctx *, kest_call_element *elem) {
  EXPECT_EQ(memcmp(static_cast<MiddleCall *>(elem->call_data)->tag, "MMM", 3), 0);
  event("destroy_call", "middle");
}
void middle_init_channel(kest_exec_ctx *, kest_channel_element *elem,
                         kest_channel_element_args *args) {
  auto *chand = static_cast<MiddleChannel *>(elem->channel_data);
  chand->configured = -1;
  // A null argument list skips the loop and leaves -1. There is no break, so with several matching
  // integer entries the last one counts.
  for (size_t i = 0; args->channel_args != nullptr && i < args->channel_args->num_args; i++) {
    const kest_arg &arg = args->channel_args->args[i];
    if (arg.type == KEST_ARG_INTEGER && strcmp(arg.key, "test.middle") == 0) {
      chand->configured = arg.value.integer;
    }
  }
  memset(chand->tag, 'm', sizeof(chand->tag));
  init_channel_event("middle", args);
}
void middle_destroy_channel(kest_exec_ctx *, kest_channel_element *elem) {
  EXPECT_EQ(memcmp(static_cast<MiddleChannel *>(elem->channel_data)->tag, "mmmmmmmmmmmmm", 13), 0);
  event("destroy_channel", "middle");
}

// Only stream ops and the life-cycle functions are the filter's own; transport ops and peer
// queries pass through it unrecorded.
const kest_channel_filter kMiddleFilter = {
    middle_stream_op,
    kest_channel_next_op,
    sizeof(MiddleCall),
    middle_init_call,
    middle_set_pollset,
    middle_destroy_call,
    sizeof(MiddleChannel),
    middle_init_channel,
    middle_destroy_channel,
    kest_call_next_get_peer,
    "middle",
};

// "bottom": the last element, which handles everything itself, with no channel data.
struct BottomCall {
  // Counts the stream ops that reached the bottom of this call.
  int ops;
};

void bottom_stream_op(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                      kest_transport_stream_op *op) {
  event("bottom", "op");
  g_bottom_seen = *op;
  static_cast<BottomCall *>(elem->call_data)->ops++;
  // Queued, not called: the completion runs at the next flush or finish of the execution context,
  // after the function that started the op has returned.
  if (op->on_complete != nullptr) kest_exec_ctx_enqueue(exec_ctx, op->on_complete, true, nullptr);
}
void bottom_transport_op(kest_exec_ctx *exec_ctx, kest_channel_element *, kest_transport_op *op) {
  event("bottom", "transport op");
  if (op->on_consumed != nullptr) kest_exec_ctx_enqueue(exec_ctx, op->on_consumed, true, nullptr);
}
void bottom_init_call(kest_exec_ctx *, kest_call_element *elem,
                      const kest_call_element_args *args) {
  static_cast<BottomCall *>(elem->call_data)->ops = 0;
  init_call_event("bottom", args);
}
void bottom_set_pollset(kest_exec_ctx *, kest_call_element *, kest_pollset *) {
  event("bottom", "set_pollset");
}
void bottom_destroy_call(kest_exec_ctx *, kest_call_element *) { event("destroy_call", "bottom"); }
// The filter asks for 0 bytes of channel data, so neither this function nor its destroy
// counterpart may touch channel_data.
void bottom_init_channel(kest_exec_ctx *, kest_channel_element *, kest_channel_element_args *args) {
  init_channel_event("bottom", args);
}
void bottom_destroy_channel(kest_exec_ctx *, kest_channel_element *) {
  event("destroy_channel", "bottom");
}
char *bottom_get_peer(kest_exec_ctx *, kest_call_element *) {
  // Returns a new string on each call, which the caller frees with zup_free.
  return zup_strdup("ipv4:127.0.0.1:12345");
}

const kest_channel_filter kBottomFilter = {
    bottom_stream_op,
    bottom_transport_op,
    sizeof(BottomCall),
    bottom_init_call,
    bottom_set_pollset,
    bottom_destroy_call,
    0,
    bottom_init_channel,
    bottom_destroy_channel,
    bottom_get_peer,
    "bottom",
};

// Rounds up to a multiple of 16: 5 gives 20 / 16 * 16 = 16, 17 gives 32, and 0 and 16 stay as they
// are.
constexpr size_t round16(size_t x) { return (x + 15) / 16 * 16; }

// The stacks' header size, worked out here apart from the code under test.
constexpr size_t kHeader = round16(sizeof(kest_channel_stack));

// The second address must not lie before the first, because the difference is returned unsigned.
size_t offset(const void *from, const void *to) {
  return static_cast<size_t>(static_cast<const char *>(to) - static_cast<const char *>(from));
}

// An owner record with its channel stack after it in one block, freed by the stack's
// destroy closure, as channels own theirs.
struct Owner {
  // Set by build() and checked by the destroy closure, to show that the closure got the owner it
  // was registered with.
  int magic;
};
// Rounding the owner's size keeps the stack behind it on a 16-byte boundary whenever the block
// itself starts on one.
constexpr size_t kOwnerSize = round16(sizeof(Owner));

void destroy_channel(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *owner = static_cast<Owner *>(arg);
  EXPECT_EQ(owner->magic, 0x5eed);
  // The stack lies inside the owner's block, so its elements are destroyed first and the block is
  // freed last, with a single free.
  kest_channel_stack_destroy(exec_ctx, reinterpret_cast<kest_channel_stack *>(
                                           reinterpret_cast<char *>(owner) + kOwnerSize));
  event("channel", success ? "freed 1" : "freed 0");
  zup_free(owner);
}

// A call stack is the start of its own block, so the closure argument serves both as the stack to
// destroy and as the memory to free.
void destroy_call(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *call_stack = static_cast<kest_call_stack *>(arg);
  kest_call_stack_destroy(exec_ctx, call_stack);
  event("call", success ? "freed 1" : "freed 0");
  zup_free(call_stack);
}

void caller_done(kest_exec_ctx *, void *arg, bool success) {
  // Counts its runs through the argument, so a test can tell a completion that came once from one
  // that came twice or not at all.
  ++*static_cast<int *>(arg);
  event("caller", success ? "done 1" : "done 0");
}

class ChannelStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The records are globals shared by all tests in the process, so what an earlier test left
    // would upset the comparisons.
    g_events.clear();
    g_channel_init_args.clear();
    g_call_init_args.clear();
    memset(&g_middle_seen, 0, sizeof(g_middle_seen));
    memset(&g_bottom_seen, 0, sizeof(g_bottom_seen));
  }

  // Builds the three-filter channel and a call on it.
  void build() {
    args_.push_back(kest_arg{KEST_ARG_INTEGER, const_cast<char *>("test.middle"), {}});
    args_.back().value.integer = 7;
    // Points into the vector, so args_ must not grow once this is set.
    channel_args_ = {args_.size(), args_.data()};
    const size_t size = kest_channel_stack_size(filters_, 3);
    // One block holds the owner and the stack; the 3 must match the count given to the init call
    // below.
    owner_ = static_cast<Owner *>(zup_malloc(kOwnerSize + size));
    owner_->magic = 0x5eed;
    channel_ =
        reinterpret_cast<kest_channel_stack *>(reinterpret_cast<char *>(owner_) + kOwnerSize);
    // The stack starts with one reference. When it is dropped, destroy_channel receives owner_,
    // the start of the block, not the stack.
    kest_channel_stack_init(&exec_ctx_, 1, destroy_channel, owner_, filters_, 3, &channel_args_,
                            "CLIENT_CHANNEL", channel_);
    // The size of a call is only known once the channel stack is initialized, so the channel has
    // to be built first.
    call_ = static_cast<kest_call_stack *>(zup_malloc(channel_->call_stack_size));
    kest_call_stack_init(&exec_ctx_, channel_, 1, destroy_call, call_, context(), &server_data_,
                         call_);
  }

  // Drops the owners' references: each stack is destroyed by its closure, once the
  // execution context runs it.
  void release() {
    // The call goes first because its elements point at the channel's data. The closures run in
    // the order they were queued, so the call is freed before the channel.
    kest_stream_unref(&exec_ctx_, &call_->refcount);
    kest_stream_unref(&exec_ctx_, &channel_->refcount);
    // Runs the queued closures. After this, channel_, call_ and owner_ still hold their old
    // addresses, but the memory is gone.
    kest_exec_ctx_finish(&exec_ctx_);
  }

  kest_call_context_element *context() {
    return reinterpret_cast<kest_call_context_element *>(&context_storage_);
  }

  kest_call_element *call_elem(size_t i) { return kest_call_stack_element(call_, i); }

  // Listed from top to bottom: index 0 receives stream ops first and index 2 ends the chain.
  const kest_channel_filter *filters_[3] = {&kTopFilter, &kMiddleFilter, &kBottomFilter};
  std::vector<kest_arg> args_;
  kest_channel_args channel_args_;
  Owner *owner_ = nullptr;
  kest_channel_stack *channel_ = nullptr;
  kest_call_stack *call_ = nullptr;
  kest_exec_ctx exec_ctx_ = KEST_EXEC_CTX_INIT;
  int server_data_ = 0;
  // Stands in for the call's context slots: only its address travels.
  void *context_storage_[4] = {};
};

// For stacks that a test destroys and frees itself, without dropping the reference.
void ignore_destroy(kest_exec_ctx *, void *, bool) {}

size_t per_word_size(size_t x86_64, size_t x86) { return sizeof(void *) == 8 ? x86_64 : x86; }

TEST_F(ChannelStackTest, SizesForBothWordSizes) {
  // x86-64: headers of 48 and 40 bytes (both take 48), elements of 16 and 24 bytes.
  // 32-bit x86: headers of 24 and 20 bytes (both take 32), elements of 8 and 12 bytes.
  const int w = sizeof(void *) == 8 ? 0 : 1;
  EXPECT_EQ(sizeof(kest_channel_stack), per_word_size(48, 24));
  EXPECT_EQ(sizeof(kest_call_stack), per_word_size(40, 20));
  EXPECT_EQ(sizeof(kest_channel_element), per_word_size(16, 8));
  EXPECT_EQ(sizeof(kest_call_element), per_word_size(24, 12));
  struct Case {
    size_t count;            // "top" filters: 3 bytes of channel data, 5 of call data
    size_t channel_size[2];  // {x86-64, 32-bit x86}
    size_t call_size[2];
  };
  // Each sum is header, elements, data. Three filters on x86-64: the channel takes 48 + 3 * 16 + 3
  // * 16 = 144. The call's elements take 3 * 24 = 72, rounded to 80, so the call needs 48 + 80 +
  // 48 = 176.
  const Case cases[] = {
      {1, {48 + 16 + 16, 32 + 16 + 16}, {48 + 32 + 16, 32 + 16 + 16}},
      {2, {48 + 32 + 32, 32 + 16 + 32}, {48 + 48 + 32, 32 + 32 + 32}},
      {3, {48 + 48 + 48, 32 + 32 + 48}, {48 + 80 + 48, 32 + 48 + 48}},
  };
  // Using one filter several times is fine here, since each element gets its own data area.
  const kest_channel_filter *tops[3] = {&kTopFilter, &kTopFilter, &kTopFilter};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.count);
    const size_t size = kest_channel_stack_size(tops, c.count);
    EXPECT_EQ(size, c.channel_size[w]);
    auto *stack = static_cast<kest_channel_stack *>(zup_malloc(size));
    kest_channel_stack_init(&exec_ctx_, 1, ignore_destroy, nullptr, tops, c.count, nullptr,
                            "CLIENT_CHANNEL", stack);
    EXPECT_EQ(stack->call_stack_size, c.call_size[w]);
    // Destroying ends the elements but does not free the block, so the test frees it afterwards.
    kest_channel_stack_destroy(&exec_ctx_, stack);
    zup_free(stack);
  }
  kest_exec_ctx_finish(&exec_ctx_);
}

TEST_F(ChannelStackTest, SizesAndDataPlacement) {
  build();
  const size_t channel_data_sizes[3] = {round16(kTopChannelSize), round16(sizeof(MiddleChannel)),
                                        0};
  const size_t call_data_sizes[3] = {round16(kTopCallSize), round16(sizeof(MiddleCall)),
                                     round16(sizeof(BottomCall))};
  // The element array is rounded as a whole, not element by element: three call elements on x86-64
  // take 72 bytes and are padded once, to 80.
  const size_t channel_elems = round16(3 * sizeof(kest_channel_element));
  const size_t call_elems = round16(3 * sizeof(kest_call_element));
  EXPECT_EQ(kest_channel_stack_size(filters_, 3),
            kHeader + channel_elems + channel_data_sizes[0] + channel_data_sizes[1]);
  EXPECT_EQ(channel_->count, 3u);
  EXPECT_EQ(channel_->call_stack_size,
            kHeader + call_elems + call_data_sizes[0] + call_data_sizes[1] + call_data_sizes[2]);
  EXPECT_EQ(call_->count, 3u);

  // The cursors follow where the next data area should start. On x86-64 the channel's goes 96,
  // 112, 144, and stays at 144 because the bottom filter has no channel data.
  size_t channel_cursor = kHeader + channel_elems;
  size_t call_cursor = kHeader + call_elems;
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(filters_[i]->name);
    kest_channel_element *ce = kest_channel_stack_element(channel_, i);
    kest_call_element *e = call_elem(i);
    EXPECT_EQ(offset(channel_, ce), kHeader + i * sizeof(kest_channel_element));
    EXPECT_EQ(offset(call_, e), kHeader + i * sizeof(kest_call_element));
    EXPECT_EQ(ce->filter, filters_[i]);
    EXPECT_EQ(e->filter, filters_[i]);
    // A call element shares the channel data of the element at the same index, while its call data
    // is its own.
    EXPECT_EQ(e->channel_data, ce->channel_data);
    EXPECT_EQ(offset(channel_, ce->channel_data), channel_cursor);
    EXPECT_EQ(offset(call_, e->call_data), call_cursor);
    EXPECT_EQ(offset(channel_, ce->channel_data) % 16, 0u);
    EXPECT_EQ(offset(call_, e->call_data) % 16, 0u);
    channel_cursor += channel_data_sizes[i];
    call_cursor += call_data_sizes[i];
  }
  // The data-less last element points at the end of its stack.
  EXPECT_EQ(channel_cursor, kest_channel_stack_size(filters_, 3));
  EXPECT_EQ(call_cursor, channel_->call_stack_size);

  EXPECT_EQ(kest_channel_stack_last_element(channel_), kest_channel_stack_element(channel_, 2));
  // The two from_top functions undo the lookup of element 0, so they hold for the first element
  // only.
  EXPECT_EQ(kest_channel_stack_from_top_element(kest_channel_stack_element(channel_, 0)), channel_);
  EXPECT_EQ(kest_call_stack_from_top_element(call_elem(0)), call_);
  EXPECT_EQ(static_cast<MiddleChannel *>(kest_channel_stack_element(channel_, 1)->channel_data)
                ->configured,
            7);
  release();
}

TEST_F(ChannelStackTest, ElementsAreBuiltAndDestroyedInOrder) {
  build();
  // Only the address matters: the middle filter stores it, the others ignore it, and no filter
  // here reads through it.
  kest_pollset *pollset = reinterpret_cast<kest_pollset *>(&server_data_);
  kest_call_stack_set_pollset(&exec_ctx_, call_, pollset);
  EXPECT_EQ(static_cast<MiddleCall *>(call_elem(1)->call_data)->pollset, pollset);
  release();
  // Destruction runs from top to bottom like construction, not in reverse. The call's elements are
  // all destroyed before the first channel element, and "top" has no set_pollset line because it
  // ignores that call.
  EXPECT_EQ(g_events, (std::vector<std::string>{
                          "init_channel top first=1 last=0",
                          "init_channel middle first=0 last=0",
                          "init_channel bottom first=0 last=1",
                          "init_call top",
                          "init_call middle",
                          "init_call bottom",
                          "middle set_pollset",
                          "bottom set_pollset",
                          "destroy_call top",
                          "destroy_call middle",
                          "destroy_call bottom",
                          "call freed 1",
                          "destroy_channel top",
                          "destroy_channel middle",
                          "destroy_channel bottom",
                          "channel freed 1",
                      }));
  ASSERT_EQ(g_channel_init_args.size(), 3u);
  for (const kest_channel_element_args &args : g_channel_init_args) {
    // Only the addresses are compared, since release() has already freed the stacks.
    EXPECT_EQ(args.channel_stack, channel_);
    EXPECT_EQ(args.channel_args, &channel_args_);
  }
  ASSERT_EQ(g_call_init_args.size(), 3u);
  for (const kest_call_element_args &args : g_call_init_args) {
    EXPECT_EQ(args.call_stack, call_);
    EXPECT_EQ(args.server_transport_data, &server_data_);
    EXPECT_EQ(args.context, context());
  }
}

TEST_F(ChannelStackTest, StacksLastUntilTheirLastReference) {
  build();
  // The count goes from 1 to 2 and back to 1, so the flush finds no destroy closure to run and the
  // last event is still the init of the bottom element.
  kest_stream_ref(&call_->refcount);
  kest_stream_unref(&exec_ctx_, &call_->refcount);
  kest_exec_ctx_flush(&exec_ctx_);
  EXPECT_EQ(g_events.back(), "init_call bottom");
  // The last unref only schedules the destroy closure.
  kest_stream_unref(&exec_ctx_, &call_->refcount);
  EXPECT_EQ(g_events.back(), "init_call bottom");
  kest_exec_ctx_flush(&exec_ctx_);
  EXPECT_EQ(g_events.back(), "call freed 1");
  kest_stream_unref(&exec_ctx_, &channel_->refcount);
  kest_exec_ctx_finish(&exec_ctx_);
  EXPECT_EQ(g_events.back(), "channel freed 1");
}

TEST_F(ChannelStackTest, OneFilterIsFirstAndLast) {
  const kest_channel_filter *one[] = {&kBottomFilter};
  const size_t size = kest_channel_stack_size(one, 1);
  // With a single filter that has no channel data, only the header and the rounded element remain:
  // 48 + 16 = 64 on x86-64.
  EXPECT_EQ(size, kHeader + round16(sizeof(kest_channel_element)));
  auto *stack = static_cast<kest_channel_stack *>(zup_malloc(size));
  // No destroy closure is given because the reference is never dropped: the test destroys the
  // stack directly.
  kest_channel_stack_init(&exec_ctx_, 1, nullptr, nullptr, one, 1, nullptr, "SERVER_CHANNEL",
                          stack);
  EXPECT_EQ(stack->call_stack_size,
            kHeader + round16(sizeof(kest_call_element)) + round16(sizeof(BottomCall)));
  EXPECT_EQ(kest_channel_stack_last_element(stack), kest_channel_stack_element(stack, 0));
  kest_channel_stack_destroy(&exec_ctx_, stack);
  zup_free(stack);
  EXPECT_EQ(g_events, (std::vector<std::string>{"init_channel bottom first=1 last=1",
                                                "destroy_channel bottom"}));
  ASSERT_EQ(g_channel_init_args.size(), 1u);
  EXPECT_EQ(g_channel_init_args[0].channel_args, nullptr);
}

TEST_F(ChannelStackTest, StreamOpGoesDownAndItsCompletionComesUp) {
  build();
  int done = 0;
  kest_closure on_complete;
  kest_closure_init(&on_complete, caller_done, &done);
  kest_metadata_batch trailers;
  kest_transport_stream_op op;
  // Zeroing the op marks the fields that are not set below as absent, which the filters rely on
  // when they test on_complete for null.
  memset(&op, 0, sizeof(op));
  op.recv_trailing_metadata = &trailers;
  op.on_complete = &on_complete;
  op.context = context();

  kest_call_element *top = call_elem(0);
  // The op is started through the top element's own filter. kest_call_next_op would begin one
  // element further down and leave "top" out.
  top->filter->start_transport_stream_op(&exec_ctx_, top, &op);
  // Nothing comes up inside the call that started it.
  EXPECT_EQ(done, 0);
  EXPECT_EQ(g_middle_seen.on_complete, &on_complete);
  // The middle filter put its own closure in the op on the way down.
  auto *middle = static_cast<MiddleCall *>(call_elem(1)->call_data);
  // The closure's address lies inside the middle element's call data, so the bottom filter
  // completes the op to the middle one and not straight to the caller.
  EXPECT_EQ(g_bottom_seen.on_complete, &middle->on_done);
  EXPECT_EQ(g_bottom_seen.recv_trailing_metadata, &trailers);
  EXPECT_EQ(g_bottom_seen.context, context());
  // The queue holds one closure, the middle filter's; running it also calls caller_done, which is
  // why done becomes 1 in this flush.
  kest_exec_ctx_flush(&exec_ctx_);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(static_cast<BottomCall *>(call_elem(2)->call_data)->ops, 1);
  EXPECT_EQ(g_events, (std::vector<std::string>{
                          "init_channel top first=1 last=0",
                          "init_channel middle first=0 last=0",
                          "init_channel bottom first=0 last=1",
                          "init_call top",
                          "init_call middle",
                          "init_call bottom",
                          "top op",
                          "middle op",
                          "bottom op",
                          "middle done 1",
                          "caller done 1",
                      }));
  release();
}

TEST_F(ChannelStackTest, TransportOpAndPeerPassDown) {
  build();
  int consumed = 0;
  kest_closure on_consumed;
  kest_closure_init(&on_consumed, caller_done, &consumed);
  kest_transport_op op;
  memset(&op, 0, sizeof(op));
  op.on_consumed = &on_consumed;
  kest_channel_element *top = kest_channel_stack_element(channel_, 0);
  top->filter->start_transport_op(&exec_ctx_, top, &op);
  // The op started at the top, but the two filters above forward it with the stack's helper, so
  // the last event is the bottom's.
  EXPECT_EQ(g_events.back(), "bottom transport op");
  kest_exec_ctx_flush(&exec_ctx_);
  EXPECT_EQ(consumed, 1);

  for (size_t i = 0; i < 3; i++) {
    kest_call_element *e = call_elem(i);
    // Asked at any level, the answer comes from the bottom filter. Each query returns a new
    // string, so each one is freed.
    char *peer = e->filter->get_peer(&exec_ctx_, e);
    EXPECT_STREQ(peer, "ipv4:127.0.0.1:12345") << e->filter->name;
    zup_free(peer);
  }
  release();
}

// The op must carry the cancellation and nothing else.
void expect_cancel_only(const kest_transport_stream_op &op) {
  EXPECT_EQ(op.send_initial_metadata, nullptr);
  EXPECT_EQ(op.send_trailing_metadata, nullptr);
  EXPECT_EQ(op.send_message, nullptr);
  EXPECT_EQ(op.recv_initial_metadata, nullptr);
  EXPECT_EQ(op.recv_message, nullptr);
  EXPECT_EQ(op.recv_message_ready, nullptr);
  EXPECT_EQ(op.recv_trailing_metadata, nullptr);
  EXPECT_EQ(op.on_complete, nullptr);
  EXPECT_EQ(op.cancel_with_status, KEST_STATUS_CANCELLED);
  EXPECT_EQ(op.close_with_status, KEST_STATUS_OK);
  EXPECT_EQ(op.optional_close_message, nullptr);
  EXPECT_EQ(op.context, nullptr);
}

TEST_F(ChannelStackTest, SendCancelReachesTheNextElementOnly) {
  build();
  // Fill the seen records so that a zero left by memset in SetUp cannot pass for one.
  memset(&g_middle_seen, 0xff, sizeof(g_middle_seen));
  memset(&g_bottom_seen, 0xff, sizeof(g_bottom_seen));
  // The element passed in is the sender, so the op starts one below it: sending from "top" gives a
  // middle op and a bottom op.
  kest_call_element_send_cancel(&exec_ctx_, call_elem(0));
  EXPECT_EQ(g_events.back(), "bottom op");
  EXPECT_EQ(g_events[g_events.size() - 2], "middle op");
  {
    SCOPED_TRACE("middle");
    expect_cancel_only(g_middle_seen);
  }
  {
    SCOPED_TRACE("bottom");
    expect_cancel_only(g_bottom_seen);
  }

  g_events.clear();
  kest_call_element_send_cancel(&exec_ctx_, call_elem(1));
  // Sent from the middle element, the op reaches the bottom one only; the events were cleared
  // above so that nothing older shows.
  EXPECT_EQ(g_events, std::vector<std::string>{"bottom op"});
  expect_cancel_only(g_bottom_seen);
  // One op came from each of the two cancellations.
  EXPECT_EQ(static_cast<BottomCall *>(call_elem(2)->call_data)->ops, 2);
  kest_exec_ctx_flush(&exec_ctx_);
  release();
}

TEST_F(ChannelStackTest, LogOpNamesTheElement) {
  build();
  kest_transport_stream_op op;
  memset(&op, 0, sizeof(op));
  op.cancel_with_status = KEST_STATUS_CANCELLED;
  kest_call_element *middle = call_elem(1);
  char expected[128];
  // The prefix holds the filter's name and the element's own address, and the cancelled status is
  // printed as its number, 1.
  snprintf(expected, sizeof(expected), "OP[middle:%p]: CANCEL:1", static_cast<void *>(middle));
  {
    // The inner scope ends the capture before release(), so only the two log calls are recorded.
    kest_test::ScopedLogCapture capture;
    kest_call_log_op(ZUP_INFO, middle, &op);
    kest_call_log_op(ZUP_DEBUG, call_elem(2), &op);
    std::vector<kest_test::CapturedLog> lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].severity, ZUP_LOG_SEVERITY_INFO);
    EXPECT_EQ(lines[0].message, expected);
    EXPECT_EQ(lines[1].severity, ZUP_LOG_SEVERITY_DEBUG);
    // Searching backwards from position 0 can only match at the very start, so this tests the
    // prefix and leaves the address and the text for an empty op open.
    EXPECT_EQ(lines[1].message.rfind("OP[bottom:", 0), 0u);
  }
  EXPECT_EQ(kest_trace_channel, 0);  // off until switched on
  release();
}

}  // namespace
