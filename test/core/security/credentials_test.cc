/*
 * Checks call, channel and server credentials through small fakes whose vtables either do nothing,
 * always fail or record what they were handed. Requests go through ask, which passes record_answer
 * as the callback and blocks on the event in Answer until it has run, so one path serves answers
 * given inline and answers from the executor thread. Ownership is tested throughout: tests drop
 * their own references early and go on using the object through whatever else must still hold it.
 * The fixture starts the executor before each test and stops it afterwards.
 */
#include "src/core/security/credentials.h"

#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <kest/support/sync.h>
#include <kest/support/time.h>

#include "src/core/iomgr/executor.h"
#include "test/core/util/alloc_counter.h"
#include "test/core/util/log_capture.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

std::string str(zup_slice s) {
  return std::string(reinterpret_cast<const char *>(ZUP_SLICE_START_PTR(s)), ZUP_SLICE_LENGTH(s));
}

// What one get_request_metadata produced; the event is set when the answer arrives.
struct Answer {
  zup_event done;
  Entries entries;
  // Starts as an error, so a test that sees KEST_CREDENTIALS_OK knows the callback really ran and
  // stored it.
  kest_credentials_status status = KEST_CREDENTIALS_ERROR;
  int calls = 0;
  Answer() { zup_event_init(&done); }
};

// Copies every key and value into strings, so the entries stay readable after the callback
// returns. Entries are appended and calls is counted, so a second answer to the same request would
// show up in both.
void record_answer(kest_exec_ctx *, void *user_data, kest_credentials_md *md, size_t num_md,
                   kest_credentials_status status) {
  auto *a = static_cast<Answer *>(user_data);
  for (size_t i = 0; i < num_md; i++) a->entries.emplace_back(str(md[i].key), str(md[i].value));
  a->status = status;
  a->calls++;
  // Set last: the waiting thread reads the other fields as soon as the event is set, and the
  // answer may come from another thread.
  zup_event_set(&a->done, a);
}

kest_auth_metadata_context no_context() {
  kest_auth_metadata_context ctx;
  memset(&ctx, 0, sizeof(ctx));
  return ctx;
}

// Asks creds and waits (bounded) for the answer.
Answer *ask(kest_call_credentials *creds, Answer *a) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  // No pollset is passed, so this helper suits credentials that answer inline or from the
  // executor, not ones that need this thread to poll for network traffic.
  kest_call_credentials_get_request_metadata(&exec_ctx, creds, nullptr, no_context(), record_answer,
                                             a);
  // Finished before the wait, since this thread can do nothing more for work tied to exec_ctx once
  // it blocks on the event.
  kest_exec_ctx_finish(&exec_ctx);
  // The event carries the Answer pointer given by record_answer, so a null result can only mean
  // that ten seconds passed without an answer.
  EXPECT_NE(zup_event_wait(&a->done, zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC),
                                                  zup_time_from_seconds(10, ZUP_TIMESPAN))),
            nullptr);
  return a;
}

// Call credentials that always fail, counting how often they are asked.
struct failing_creds {
  // Must stay the first member: failing_get casts the base pointer back to the whole record.
  kest_call_credentials base;
  // Borrowed from the test, which must keep the counter alive while the credentials can still be
  // asked.
  int *asked;
};

void failing_get(kest_exec_ctx *exec_ctx, kest_call_credentials *creds, kest_pollset *,
                 kest_auth_metadata_context, kest_credentials_metadata_cb cb, void *user_data) {
  (*reinterpret_cast<failing_creds *>(creds)->asked)++;
  // Answers inline, before get_request_metadata returns, with no entries at all.
  cb(exec_ctx, user_data, nullptr, 0, KEST_CREDENTIALS_ERROR);
}

const kest_call_credentials_vtable failing_vtable = {nullptr, failing_get};

// The caller owns the reference it gets back. Several credentials may share one counter, which
// then holds the sum of their requests.
kest_call_credentials *failing_creds_create(int *asked) {
  auto *c = static_cast<failing_creds *>(zup_malloc(sizeof(failing_creds)));
  kest_call_credentials_init(&c->base, &failing_vtable, "Failing");
  c->asked = asked;
  return &c->base;
}

// Server credentials with neither a destruct nor a connector slot.
const kest_server_credentials_vtable plain_server_vtable = {nullptr, nullptr};

kest_server_credentials *plain_server_creds_create() {
  auto *c = static_cast<kest_server_credentials *>(zup_malloc(sizeof(kest_server_credentials)));
  kest_server_credentials_init(c, &plain_server_vtable, "Plain");
  return c;
}

// Each test joins the executor's worker at its end, so that no answer is still being
// freed on it when the next test counts allocations.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override { kest_executor_init(); }
  void TearDown() override { kest_executor_shutdown(); }
};

TEST_F(CredentialsTest, CompositeFlattensOneLevelAndAnswersInListOrder) {
  kest_call_credentials *a = kest_md_only_test_credentials_create("a", "1", 0);
  kest_call_credentials *b = kest_md_only_test_credentials_create("b", "2", 1);
  kest_call_credentials *c = kest_md_only_test_credentials_create("c", "3", 0);
  // bc is itself a composite, so adding a must copy its two members into the new list: three
  // entries, not a followed by a nested composite.
  kest_call_credentials *bc = kest_composite_call_credentials_create(b, c, nullptr);
  kest_call_credentials *abc = kest_composite_call_credentials_create(a, bc, nullptr);
  const kest_call_credentials_array *inner = kest_composite_call_credentials_get_credentials(abc);
  ASSERT_EQ(inner->num_creds, 3u);
  EXPECT_EQ(inner->creds_array[0], a);
  EXPECT_EQ(inner->creds_array[1], b);
  EXPECT_EQ(inner->creds_array[2], c);
  // From here on only abc keeps the parts alive; the request below would fail if it had not taken
  // its own references.
  for (auto *creds : {a, b, c, bc}) kest_call_credentials_release(creds);

  // b answers from the executor thread; the order still holds.
  Answer answer;
  ask(abc, &answer);
  EXPECT_EQ(answer.status, KEST_CREDENTIALS_OK);
  EXPECT_EQ(answer.entries, (Entries{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(answer.calls, 1);
  kest_call_credentials_release(abc);
}

TEST_F(CredentialsTest, CompositeStopsAtTheFirstFailure) {
  int asked = 0;
  kest_call_credentials *a = kest_md_only_test_credentials_create("a", "1", 0);
  kest_call_credentials *bad = failing_creds_create(&asked);
  kest_call_credentials *last = failing_creds_create(&asked);
  kest_call_credentials *ab = kest_composite_call_credentials_create(a, bad, nullptr);
  // Flattens to a, bad, last. The request gets an entry from a, then bad fails and raises asked to
  // 1; last shares the counter, so a 2 would mean that it was asked too.
  kest_call_credentials *all = kest_composite_call_credentials_create(ab, last, nullptr);
  Answer answer;
  ask(all, &answer);
  EXPECT_EQ(answer.status, KEST_CREDENTIALS_ERROR);
  // The entry already collected from a must not be delivered along with the error.
  EXPECT_TRUE(answer.entries.empty());
  EXPECT_EQ(asked, 1);
  for (auto *creds : {a, bad, last, ab, all}) kest_call_credentials_release(creds);
}

TEST_F(CredentialsTest, NullCredentialsAnswerAtOnceWithNothing) {
  Answer answer;
  ask(nullptr, &answer);
  EXPECT_EQ(answer.status, KEST_CREDENTIALS_OK);
  EXPECT_TRUE(answer.entries.empty());
}

TEST_F(CredentialsTest, ContainsType) {
  int asked = 0;
  kest_call_credentials *oauth = kest_md_only_test_credentials_create("k", "v", 0);
  kest_call_credentials *other = failing_creds_create(&asked);
  kest_call_credentials *both = kest_composite_call_credentials_create(other, oauth, nullptr);
  // Starts non-null so that the null expected for a plain match below proves the call wrote it.
  kest_call_credentials *composite = oauth;  // overwritten by every call below

  EXPECT_EQ(kest_credentials_contains_type(both, KEST_CALL_CREDENTIALS_TYPE_OAUTH2, &composite),
            oauth);
  // The match was found inside a composite, so the out parameter names that composite, while the
  // return value is the member itself.
  EXPECT_EQ(composite, both);
  EXPECT_EQ(kest_credentials_contains_type(oauth, KEST_CALL_CREDENTIALS_TYPE_OAUTH2, &composite),
            oauth);
  EXPECT_EQ(composite, nullptr);
  // Asking for the composite type matches the outer credentials, not one of the members. The out
  // parameter may be null.
  EXPECT_EQ(kest_credentials_contains_type(both, KEST_CALL_CREDENTIALS_TYPE_COMPOSITE, nullptr),
            both);
  EXPECT_EQ(kest_credentials_contains_type(oauth, KEST_CALL_CREDENTIALS_TYPE_IAM, nullptr),
            nullptr);
  EXPECT_EQ(kest_credentials_contains_type(both, KEST_CALL_CREDENTIALS_TYPE_IAM, nullptr), nullptr);
  for (auto *creds : {oauth, other, both}) kest_call_credentials_release(creds);
}

TEST_F(CredentialsTest, MetadataStoreGrowsAndHoldsItsOwnReferences) {
  // Created before the store, so that every allocation made from here on has to be returned by the
  // last check.
  kest_test::ScopedAllocCounter counter;
  kest_credentials_md_store *store = kest_credentials_md_store_create(0);
  EXPECT_EQ(store->entries, nullptr);
  // Both strings are long enough to need storage of their own, which makes a missing or surplus
  // reference visible in the allocation count.
  zup_slice key = zup_slice_from_copied_string("key-that-is-not-inlined-anywhere");
  zup_slice value = zup_slice_from_copied_string("value-that-is-not-inlined-either");
  for (int i = 0; i < 5; i++) kest_credentials_md_store_add(store, key, value);
  kest_credentials_md_store_add_cstrings(store, "k", "v");
  // The store now has to live on its own references; the values read back below would otherwise be
  // gone.
  zup_slice_unref(key);
  zup_slice_unref(value);
  ASSERT_EQ(store->num_entries, 6u);
  // The store began with room for nothing. Six entries in eight slots show that it grows ahead of
  // need rather than by one slot per entry.
  EXPECT_EQ(store->allocated, 8u);
  EXPECT_EQ(str(store->entries[4].value), "value-that-is-not-inlined-either");
  EXPECT_EQ(str(store->entries[5].key), "k");
  kest_credentials_md_store_add(nullptr, key, value);  // ignored
  kest_credentials_md_store_add_cstrings(nullptr, "k", "v");
  EXPECT_EQ(kest_credentials_md_store_ref(store), store);
  // Gives back the extra reference taken just above, so the store and its entries must survive
  // this call and go with the next one.
  kest_credentials_md_store_unref(store);
  EXPECT_EQ(str(store->entries[0].key), "key-that-is-not-inlined-anywhere");
  kest_credentials_md_store_unref(store);
  kest_credentials_md_store_unref(nullptr);
  EXPECT_EQ(counter.outstanding(), 0);
}

// A processor state that counts its destruction.
void count_destroy(void *state) { (*static_cast<int *>(state))++; }

TEST_F(CredentialsTest, ProcessorIsDestroyedWhenReplacedAndWithTheCredentials) {
  int first = 0, second = 0;
  kest_server_credentials *creds = plain_server_creds_create();
  kest_server_credentials_set_auth_metadata_processor(creds, {nullptr, count_destroy, &first});
  kest_server_credentials_set_auth_metadata_processor(creds, {nullptr, count_destroy, &second});
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  // With null credentials the processor is not taken over: its destroy function does not run, so
  // first is still 1 at the end.
  kest_server_credentials_set_auth_metadata_processor(nullptr, {nullptr, count_destroy, &first});
  kest_server_credentials_release(creds);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST_F(CredentialsTest, ServerCredentialsArgument) {
  kest_server_credentials *creds = plain_server_creds_create();
  kest_arg wrong;
  memset(&wrong, 0, sizeof(wrong));
  wrong.type = KEST_ARG_INTEGER;
  wrong.key = const_cast<char *>(KEST_SERVER_CREDENTIALS_ARG);
  // The entry of the wrong type comes first under the same key, so the lookup has to log it and
  // carry on to reach the real credentials.
  kest_arg args_in[2] = {wrong, kest_server_credentials_to_arg(creds)};
  kest_channel_args *args = kest_channel_args_copy_and_add(nullptr, args_in, 2);
  kest_server_credentials_release(creds);  // the list holds its own reference
  {
    kest_test::ScopedLogCapture log;
    EXPECT_EQ(kest_find_server_credentials_in_args(args), creds);
    EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "Invalid type 1 for arg kest.server_credentials"),
              1u);
  }
  EXPECT_EQ(kest_find_server_credentials_in_args(nullptr), nullptr);
  kest_channel_args_destroy(args);
}

TEST_F(CredentialsTest, ServerCredentialsWithoutConnectorSlotFail) {
  kest_test::ScopedLogCapture log;
  kest_security_connector *sc = nullptr;
  kest_server_credentials *creds = plain_server_creds_create();
  // Null credentials and credentials without the slot take the same way out, which is why the
  // message is counted twice below.
  EXPECT_EQ(kest_server_credentials_create_security_connector(nullptr, &sc), KEST_SECURITY_ERROR);
  EXPECT_EQ(kest_server_credentials_create_security_connector(creds, &sc), KEST_SECURITY_ERROR);
  EXPECT_EQ(log.count(ZUP_LOG_SEVERITY_ERROR, "Server credentials cannot create security context."),
            2u);
  kest_server_credentials_release(creds);
}

// Channel credentials that remember the call credentials they were given.
struct recording_channel_creds {
  kest_channel_credentials base;
  // An owned reference or null; recording_create replaces it and recording_destruct drops it.
  kest_call_credentials *seen;
};

kest_security_status recording_create(kest_channel_credentials *creds,
                                      kest_call_credentials *call_creds, const char *,
                                      const kest_channel_args *,
                                      kest_channel_security_connector **sc, kest_channel_args **) {
  auto *c = reinterpret_cast<recording_channel_creds *>(creds);
  // Drops what an earlier call stored, so that only the credentials of the latest call are kept.
  kest_call_credentials_unref(c->seen);
  c->seen = kest_call_credentials_ref(call_creds);
  *sc = nullptr;
  // Reports success although no connector is made: the test looks only at which call credentials
  // arrived.
  return KEST_SECURITY_OK;
}

void recording_destruct(kest_channel_credentials *creds) {
  kest_call_credentials_unref(reinterpret_cast<recording_channel_creds *>(creds)->seen);
}

const kest_channel_credentials_vtable recording_vtable = {recording_destruct, recording_create};

TEST_F(CredentialsTest, CompositeChannelCredentialsHandTheirCallCredentialsOn) {
  auto *inner = static_cast<recording_channel_creds *>(zup_malloc(sizeof(recording_channel_creds)));
  kest_channel_credentials_init(&inner->base, &recording_vtable, "Recording");
  // Has to be set before the first connector call, because recording_create releases the old value
  // before storing a new one.
  inner->seen = nullptr;
  kest_call_credentials *own = kest_md_only_test_credentials_create("own", "1", 0);
  kest_call_credentials *extra = kest_md_only_test_credentials_create("extra", "2", 0);
  kest_channel_credentials *composite =
      kest_composite_channel_credentials_create(&inner->base, own, nullptr);
  EXPECT_STREQ(composite->type, "Recording");

  kest_channel_security_connector *sc = nullptr;
  // A marker that must never be followed. recording_create leaves this argument alone, so the null
  // seen afterwards has to come from the core call.
  kest_channel_args *new_args = reinterpret_cast<kest_channel_args *>(1);
  EXPECT_EQ(
      kest_channel_credentials_create_security_connector(composite, "t", nullptr, &sc, &new_args),
      KEST_SECURITY_OK);
  EXPECT_EQ(new_args, nullptr);
  // This entry point takes no call credentials, so the composite passes on its own unchanged
  // instead of wrapping them in a list.
  EXPECT_EQ(inner->seen, own);

  // With call credentials of the caller's, the inner kind gets both, own ones first.
  EXPECT_EQ(
      composite->vtable->create_security_connector(composite, extra, "t", nullptr, &sc, &new_args),
      KEST_SECURITY_OK);
  ASSERT_STREQ(inner->seen->type, KEST_CALL_CREDENTIALS_TYPE_COMPOSITE);
  Answer answer;
  ask(inner->seen, &answer);
  EXPECT_EQ(answer.entries, (Entries{{"own", "1"}, {"extra", "2"}}));

  EXPECT_EQ(
      kest_channel_credentials_create_security_connector(nullptr, "t", nullptr, &sc, &new_args),
      KEST_SECURITY_ERROR);
  kest_call_credentials_release(own);
  kest_call_credentials_release(extra);
  // The composite still holds the inner credentials, so releasing them first is fine; the last
  // release then ends both.
  kest_channel_credentials_release(&inner->base);
  kest_channel_credentials_release(composite);
}

}  // namespace
