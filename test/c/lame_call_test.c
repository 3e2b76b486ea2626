/* A call driven from C: the op records, the error codes and the status reach a C caller
   laid out as the library sees them. */
#include <kest/kest.h>

#include <string.h>

#include "check.h"

static zup_timespec five_seconds_from_now(void) {
  /* Bounds each wait, so a lost event fails a check instead of hanging the test. */
  return zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_seconds(5, ZUP_TIMESPAN));
}

int main(void) {
  kest_completion_queue *cq;
  kest_channel *channel;
  kest_call *call;
  kest_op ops[2];
  kest_metadata_array trailing;
  kest_status_code code = KEST_STATUS_OK;
  char *details = NULL;
  size_t capacity = 0;
  kest_event ev;

  kest_init();
  cq = kest_completion_queue_create(NULL);
  channel = kest_lame_client_channel_create("c-target", KEST_STATUS_UNAVAILABLE, "from C");
  call = kest_channel_create_call(channel, NULL, 0, cq, "/c/Method", NULL,
                                  zup_inf_future(ZUP_CLOCK_REALTIME), NULL);
  kest_metadata_array_init(&trailing);
  /* Zeroes the flags and whatever else the records hold, so only the fields assigned below carry
     values. */
  memset(ops, 0, sizeof(ops));
  ops[0].op = KEST_OP_SEND_CLOSE_FROM_CLIENT;
  ops[0].flags = 1;
  /* The close operation must refuse this flag. Tag 1 must not reach the queue either: the first
     event read below has to carry tag 2. */
  CHECK(kest_call_start_batch(call, ops, 1, (void *)1, NULL) == KEST_CALL_ERROR_INVALID_FLAGS);
  ops[0].flags = 0;
  ops[1].op = KEST_OP_RECV_STATUS_ON_CLIENT;
  /* The library writes through these pointers, so the locals must stay alive until the batch's
     event has arrived. */
  ops[1].data.recv_status_on_client.trailing_metadata = &trailing;
  ops[1].data.recv_status_on_client.status = &code;
  ops[1].data.recv_status_on_client.status_details = &details;
  ops[1].data.recv_status_on_client.status_details_capacity = &capacity;
  CHECK(kest_call_start_batch(call, ops, 2, (void *)2, NULL) == KEST_CALL_OK);
  ev = kest_completion_queue_next(cq, five_seconds_from_now(), NULL);
  CHECK(ev.type == KEST_OP_COMPLETE && ev.tag == (void *)2 && ev.success == 1);
  /* code started as KEST_STATUS_OK, so this value shows that the status was really written. */
  CHECK(code == KEST_STATUS_UNAVAILABLE);
  CHECK(details != NULL && strcmp(details, "from C") == 0);
  CHECK(strcmp(kest_version_string(), "0.13.0.0") == 0);

  /* details started as NULL with capacity 0; the buffer now there came from the library and is the
     caller's to free. */
  zup_free(details);
  kest_metadata_array_destroy(&trailing);
  kest_call_destroy(call);
  kest_channel_destroy(channel);
  kest_completion_queue_shutdown(cq);
  ev = kest_completion_queue_next(cq, five_seconds_from_now(), NULL);
  /* The queue is drained to its shutdown event before it is destroyed. */
  CHECK(ev.type == KEST_QUEUE_SHUTDOWN);
  kest_completion_queue_destroy(cq);
  kest_shutdown();
  return check_finish();
}
