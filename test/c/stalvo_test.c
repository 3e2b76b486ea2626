/* The stats interface through C: the feature mask, the no-op operations and a tag set
   encoded and decoded, linked against the shared library alone. */
#include <kest/stalvo.h>

#include <stdio.h>
#include <string.h>

#include "check.h"

/* The mask belongs to the whole process, so this function ends with a shutdown, and the functions
   that main calls after it start with the mask at 0. */
static void feature_mask(void) {
  CHECK(stalvo_supported() == 0);
  CHECK(stalvo_enabled() == 0);
  CHECK(stalvo_initialize(1) == 0);
  CHECK(stalvo_enabled() == 1);
  CHECK(stalvo_initialize(2) == 1); /* already on: nothing changes */
  CHECK(stalvo_enabled() == 1);
  stalvo_shutdown();
  CHECK(stalvo_enabled() == 0);
  CHECK(stalvo_initialize(0) == 0); /* stores 0: still off, so a later one succeeds */
  CHECK(stalvo_enabled() == 0);
  /* A mask with several bits is stored as given: 6 reads back as 6, not as a plain on flag of 1. */
  CHECK(stalvo_initialize(6) == 0);
  CHECK(stalvo_enabled() == 6);
  stalvo_shutdown();
  CHECK(stalvo_enabled() == 0);
}

static void operations(void) {
  zup_timespec start = stalvo_start_rpc_op_timestamp();
  char buf[16];
  CHECK(start.clock_type == ZUP_CLOCK_MONOTONIC);
  CHECK(stalvo_start_client_rpc_op(NULL, "/m", "peer", 1, &start) == NULL);
  CHECK(stalvo_start_server_rpc_op(NULL, "/m", 1, &start) == NULL);
  CHECK(stalvo_start_op(NULL, "family", "name", 1) == NULL);
  stalvo_end_op(NULL, 0);
  stalvo_set_trace_mask(7);
  /* The 7 set just above is dropped, so the mask still reads 0. */
  CHECK(stalvo_trace_mask() == 0);
  stalvo_trace_print(NULL, 0, "text", 4);
  CHECK(stalvo_context_serialize(NULL, buf, sizeof(buf)) == NULL);
  CHECK(stalvo_context_tag_set(NULL) == NULL);
  CHECK(stalvo_get_trace_record(NULL) == 0);
  stalvo_record_values(NULL, NULL, 0);
  stalvo_set_rpc_client_peer(NULL, "peer");
  CHECK(stalvo_trace_scan_start(1) == 0);
  stalvo_trace_scan_end();
  CHECK(stalvo_view_create(1, NULL, NULL, 0) == NULL);
  stalvo_view_delete(NULL);
  CHECK(stalvo_view_metric(NULL) == 0);
  CHECK(stalvo_view_naggregations(NULL) == 0);
  CHECK(stalvo_view_tags(NULL) == NULL);
  CHECK(stalvo_view_aggregrations(NULL) == NULL);
  CHECK(stalvo_view_get_data(NULL) == NULL);
  stalvo_view_reset(NULL);
}

static void tag_set_round_trip(void) {
  static const unsigned char want[] = {0,   4, 3,   1, 2, 1, STALVO_TAG_PROPAGATE,
                                       'k', 0, 'v', 0, 4, 3, 0};
  stalvo_tag in[2];
  const stalvo_tag_set_create_status *status = NULL;
  stalvo_tag_set *set;
  stalvo_tag_set *decoded;
  stalvo_tag out;
  stalvo_tag_set_iterator it;
  char buf[64];
  /* Both sizes start at 99, so an encoder that failed to write one of them could not pass the
     checks for 10 and 4. */
  size_t print_size = 99, bin_size = 99;
  char *bin;
  in[0].key = "k";
  in[0].value = "v";
  in[0].value_len = 1;
  in[0].flags = STALVO_TAG_PROPAGATE;
  in[1].key = "x";
  in[1].value = "y";
  in[1].value_len = 1;
  in[1].flags = 0;
  set = stalvo_tag_set_create(NULL, in, 2, &status);
  /* The status handed out by create is the very record the set returns later, so it is read while
     the set is alive and is not released here. */
  CHECK(status == stalvo_tag_set_get_create_status(set));
  CHECK(status->n_propagated_tags == 1 && status->n_local_tags == 1 && status->n_added_tags == 2);
  bin = stalvo_tag_set_encode(set, buf, sizeof(buf), &print_size, &bin_size);
  CHECK(bin == buf + 10);
  CHECK(print_size == 10 && bin_size == 4);
  /* One comparison covers both parts, because the binary part starts right behind the printable
     one: 10 + 4 bytes make the 14 in want. */
  CHECK(memcmp(buf, want, sizeof(want)) == 0);
  decoded = stalvo_tag_set_decode(buf, print_size, bin, bin_size);
  stalvo_tag_set_initialize_iterator(decoded, &it);
  CHECK(stalvo_tag_set_next_tag(&it, &out) == 1);
  /* The value is compared by length and first byte, since value_len counts 1 for "v" and so leaves
     out a terminator. */
  CHECK(strcmp(out.key, "k") == 0 && out.value_len == 1 && out.value[0] == 'v');
  /* A result of 0 ends the iteration: of the two tags put in, only the propagated one came
     through. */
  CHECK(stalvo_tag_set_next_tag(&it, &out) == 0);
  CHECK(stalvo_tag_set_get_tag_by_key(decoded, "x", &out) == 0); /* local: not sent */
  /* The decoded set is separate from the one it was encoded from, so each needs its own destroy. */
  stalvo_tag_set_destroy(decoded);
  stalvo_tag_set_destroy(set);
}

int main(void) {
  feature_mask();
  operations();
  tag_set_round_trip();
  return check_finish();
}
