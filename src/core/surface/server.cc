// The server record, registration of queues and methods, and the request side:
// filing requests, routing matched calls to them, and publishing.

#include <limits.h>
#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/string_util.h>

#include "src/core/channel/compress_filter.h"
#include "src/core/debug/api_trace.h"
#include "src/core/stalvo/stalvo_filters.h"
#include "src/core/surface/call.h"
#include "src/core/surface/init.h"
#include "src/core/surface/server_internal.h"

namespace {

// Passing a null pointer to a %s format is undefined, so a visible text takes its place.
const char *or_null_text(const char *s) { return s != nullptr ? s : "(null)"; }

// entries is the server's full slot count, because all request ids could be waiting at the same
// matcher. The stack holds ids, which are indexes into server->requested_calls.
void matcher_init(kest_request_matcher *m, size_t entries) {
  m->pending_first = m->pending_last = nullptr;
  m->requests = zup_stack_lockfree_create(entries);
}

void matcher_destroy(kest_request_matcher *rm) {
  // Waiting requests must have been failed before the server goes; an id left here would be a
  // request whose event was never delivered.
  ZUP_ASSERT(zup_stack_lockfree_pop(rm->requests) == -1);
  zup_stack_lockfree_destroy(rm->requests);
}

// Runs when the last server reference is dropped. Each request event holds a reference until it
// has been taken, so no completion record inside requested_calls is still lent to a queue when the
// array is freed.
void server_delete(kest_server *server) {
  kest_channel_args_destroy(server->args);
  zup_mu_destroy(&server->state_mu);
  zup_mu_destroy(&server->queue_mu);
  zup_free(server->filters);
  while (kest_registered_method *rm = server->methods) {
    server->methods = rm->next;
    matcher_destroy(&rm->matcher);
    zup_free(rm->method);
    zup_free(rm->host);
    zup_free(rm);
  }
  for (size_t i = 0; i < server->completion_queue_count; i++) {
    // Gives back the reference taken by kest_server_register_completion_queue.
    kest_cq_internal_unref(server->completion_queues[i]);
  }
  matcher_destroy(&server->unregistered_matcher);
  zup_stack_lockfree_destroy(server->free_request_ids);
  zup_free(server->completion_queues);
  zup_free(server->cq_pollsets);
  zup_free(server->shutdown_waiters);
  zup_free(server->requested_calls);
  zup_free(server);
}

// Runs once the application has taken the request's event, and recycles the request. Its address
// tells where it came from: inside the slot array, the offset is the id to free, so
// requested_calls + 5 returns id 5; anywhere else it is a heap record that never got a slot. Only
// now may the slot be reused, because the completion record lent to the queue lies inside it.
void done_requested_call(kest_exec_ctx *exec_ctx, void *arg, kest_cq_completion *) {
  auto *rc = static_cast<kest_requested_call *>(arg);
  kest_server *server = rc->server;
  if (rc >= server->requested_calls && rc < server->requested_calls + server->request_slot_count) {
    ZUP_ASSERT(rc - server->requested_calls <= INT_MAX);
    zup_stack_lockfree_push(server->free_request_ids,
                            static_cast<int>(rc - server->requested_calls));
  } else {
    zup_free(rc);
  }
  server_internal_unref(exec_ctx, server);
}

// Completes a request without a call: the application sees a null call, no metadata and a success
// flag of 0. It works for slots and for heap records alike, since done_requested_call tells them
// apart. The server reference taken here is released there.
void fail_requested_call(kest_exec_ctx *exec_ctx, kest_server *server, kest_requested_call *rc) {
  *rc->call = nullptr;
  rc->initial_metadata->count = 0;
  server_internal_ref(server);
  kest_cq_end_op(exec_ctx, rc->cq_for_notification, rc->tag, 0, done_requested_call, rc,
                 &rc->completion);
}

// Runs when the batch started by publish_call has finished, and hands the request's event to the
// application. The batch's success flag becomes the event's.
void requested_call_published(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *rc = static_cast<kest_requested_call *>(arg);
  // Read before the event leaves: once it is taken the slot may be filed again.
  kest_call *call = *rc->call;
  kest_server_call_data *calld = server_call_data_of(call);
  server_internal_ref(rc->server);
  kest_cq_end_op(exec_ctx, calld->notify_cq, rc->tag, success, done_requested_call, rc,
                 &rc->completion);
  // Drops the reference publish_call took to keep the call alive during the batch.
  kest_call_internal_unref(exec_ctx, call);
}

// Grows the caller's buffer to at least twice its size when the text does not fit.
void copy_mdstr_text(kest_mdstr *s, char **dest, size_t *capacity) {
  size_t length = ZUP_SLICE_LENGTH(s->slice);
  // One more than the length, for the terminating zero that is copied along.
  size_t needed = length + 1;
  // With a capacity of 16 and 20 characters, 21 bytes are needed and 32 are allocated; with a
  // capacity of 0, exactly 21. Doubling keeps repeated use of one buffer from reallocating for
  // each slightly longer text.
  if (*capacity < needed) {
    *capacity = needed > 2 * *capacity ? needed : 2 * *capacity;
    *dest = static_cast<char *>(zup_realloc(*dest, *capacity));
  }
  memcpy(*dest, kest_mdstr_as_c_string(s), needed);
}

// Joins a call to the request that will announce it. It binds the call to the application's queue,
// fills the caller's output fields, and starts a batch whose end delivers the event through
// requested_call_published. The caller has already set the call to PUBLISHED and taken the request
// off its stack, so neither can be matched twice.
void publish_call(kest_exec_ctx *exec_ctx, kest_server_call_data *calld, kest_requested_call *rc) {
  kest_call *call = calld->call;
  kest_call_set_completion_queue(exec_ctx, call, rc->cq_bound_to_call);
  kest_closure_init(&rc->publish, requested_call_published, rc);
  *rc->call = call;
  // Kept in the call data, where requested_call_published looks for it.
  calld->notify_cq = rc->cq_for_notification;
  // The arrays are swapped, not copied: the application gets the received metadata, and the call
  // takes over the application's old buffer.
  kest_metadata_array swapped = *rc->initial_metadata;
  *rc->initial_metadata = calld->initial_metadata;
  calld->initial_metadata = swapped;

  kest_op op;
  memset(&op, 0, sizeof(op));
  // An unregistered request leaves this at 0; the empty batch then serves just to run the publish
  // closure.
  size_t nops = 0;
  switch (rc->type) {
    case UNREGISTERED_REQUEST: {
      kest_call_details *details = rc->data.batch.details;
      ZUP_ASSERT(calld->host != NULL);
      ZUP_ASSERT(calld->path != NULL);
      // The application's buffers are reused across requests and grown as needed, so the details
      // must be initialised before the first one.
      copy_mdstr_text(calld->host, &details->host, &details->host_capacity);
      copy_mdstr_text(calld->path, &details->method, &details->method_capacity);
      details->deadline = calld->deadline;
      break;
    }
    case REGISTERED_REQUEST:
      *rc->data.registered.deadline = calld->deadline;
      // When the application asked for the payload, the event waits until the first message has
      // been read, so call and payload arrive together.
      if (rc->data.registered.optional_payload != nullptr) {
        op.op = KEST_OP_RECV_MESSAGE;
        op.data.recv_message = rc->data.registered.optional_payload;
        nops = 1;
      }
      break;
    default: ZUP_UNREACHABLE_CODE(return );
  }
  kest_call_internal_ref(call);
  kest_call_start_batch_and_execute(exec_ctx, call, &op, nops, &rc->publish);
}

// Marks the call as dead and enqueues its kill closure. It takes the call's state_mu, so the
// caller must not hold it.
void kill_call(kest_exec_ctx *exec_ctx, kest_server_call_data *calld) {
  zup_mu_lock(&calld->state_mu);
  calld->state = KILLED;
  zup_mu_unlock(&calld->state_mu);
  kest_exec_ctx_enqueue(exec_ctx, &calld->kill_closure, true, nullptr);
}

// Empties the list of parked calls. The caller holds queue_mu, which guards the list. The head
// moves on before the call is killed, so a dead call is never reachable from the matcher.
void kill_pending_calls(kest_exec_ctx *exec_ctx, kest_request_matcher *m) {
  while (kest_server_call_data *calld = m->pending_first) {
    m->pending_first = calld->next_pending;
    kill_call(exec_ctx, calld);
  }
  m->pending_last = nullptr;
}

// Fails each waiting request, then kills each parked call, leaving the matcher empty on both
// sides.
void fail_matcher_work(kest_exec_ctx *exec_ctx, kest_server *server, kest_request_matcher *m) {
  for (int id; (id = zup_stack_lockfree_pop(m->requests)) != -1;) {
    fail_requested_call(exec_ctx, server, &server->requested_calls[id]);
  }
  kill_pending_calls(exec_ctx, m);
}

// A registered request waits at its method's matcher; the rest share the server's general one.
kest_request_matcher *matcher_of(kest_server *server, kest_requested_call *rc) {
  if (rc->type == REGISTERED_REQUEST) return &rc->data.registered.registered_method->matcher;
  return &server->unregistered_matcher;
}

// Publishes parked calls while requests wait; the caller's push made the stack
// non-empty, and calls parked meanwhile are seen because routing parks under queue_mu.
void drain_pending(kest_exec_ctx *exec_ctx, kest_server *server, kest_request_matcher *m) {
  for (;;) {
    zup_mu_lock(&server->queue_mu);
    if (m->pending_first == nullptr) {
      zup_mu_unlock(&server->queue_mu);
      return;
    }
    // Under queue_mu a call and a request are taken as a pair. If another thread has already used
    // up the requests, the call stays parked.
    int id = zup_stack_lockfree_pop(m->requests);
    if (id == -1) {
      zup_mu_unlock(&server->queue_mu);
      return;
    }
    kest_server_call_data *calld = m->pending_first;
    m->pending_first = calld->next_pending;
    if (m->pending_first == nullptr) m->pending_last = nullptr;
    zup_mu_unlock(&server->queue_mu);

    // The call is off the list, but it may have been killed while it was parked. state_mu decides
    // between that and publishing, so just one of the two happens.
    zup_mu_lock(&calld->state_mu);
    if (calld->state == KILLED) {
      zup_mu_unlock(&calld->state_mu);
      kest_exec_ctx_enqueue(exec_ctx, &calld->kill_closure, true, nullptr);
      // The dead call did not use the request, so it goes back for the next round of the loop.
      zup_stack_lockfree_push(m->requests, id);
      continue;
    }
    ZUP_ASSERT(calld->state == PENDING);
    calld->state = PUBLISHED;
    zup_mu_unlock(&calld->state_mu);
    publish_call(exec_ctx, calld, &server->requested_calls[id]);
  }
}

// Files a request in a slot and tries to match it, taking ownership of the heap record rc. The
// result is KEST_CALL_OK on all paths: a request that cannot be filed, because of shutdown or
// because no slot is free, is reported by an event with success 0. With n slots all in use,
// request n + 1 fails this way at once.
kest_call_error queue_request(kest_exec_ctx *exec_ctx, kest_server *server,
                              kest_requested_call *rc) {
  if (server_is_shutting_down(server)) {
    fail_requested_call(exec_ctx, server, rc);
    return KEST_CALL_OK;
  }
  int id = zup_stack_lockfree_pop(server->free_request_ids);
  if (id == -1) {
    fail_requested_call(exec_ctx, server, rc);
    return KEST_CALL_OK;
  }
  kest_requested_call *slot = &server->requested_calls[id];
  *slot = *rc;
  // The slot holds the whole request now; from here on only its id is passed around.
  zup_free(rc);
  // Looked up before the push. Once the id is on the stack, another thread may publish the request
  // and the slot may be filed again with different contents.
  kest_request_matcher *m = matcher_of(server, slot);
  int was_empty = zup_stack_lockfree_push(m->requests, id);
  // A shutdown that began between the first check and the push may already have
  // failed the waiting requests; this one must not be left on the stack. Both sides
  // use a read-modify-write of the flag: either the shutdown's comes later and its
  // failing sees this push, or this one reads the flag set.
  if (__atomic_fetch_add(&server->shutdown_flag, 0, __ATOMIC_SEQ_CST)) {
    // state_mu is taken before queue_mu; code that needs both must keep that order, or two threads
    // could block each other.
    zup_mu_lock(&server->state_mu);
    zup_mu_lock(&server->queue_mu);
    fail_pending_work(exec_ctx, server);
    zup_mu_unlock(&server->queue_mu);
    zup_mu_unlock(&server->state_mu);
    return KEST_CALL_OK;
  }
  // Parked calls can exist only if the stack ran empty, so the push that ends this state does the
  // matching. Later pushes find the stack non-empty and leave the work to that thread.
  if (was_empty) drain_pending(exec_ctx, server, m);
  return KEST_CALL_OK;
}

kest_requested_call *new_request(kest_server *server, int type, void *tag, kest_call **call,
                                 kest_metadata_array *initial_metadata,
                                 kest_completion_queue *cq_bound_to_call,
                                 kest_completion_queue *cq_for_notification) {
  auto *rc = static_cast<kest_requested_call *>(zup_malloc(sizeof(kest_requested_call)));
  // Zeroing leaves the fields of both request types null; the caller then fills in the part that
  // belongs to type.
  memset(rc, 0, sizeof(*rc));
  rc->type = type;
  rc->tag = tag;
  rc->server = server;
  rc->cq_bound_to_call = cq_bound_to_call;
  rc->cq_for_notification = cq_for_notification;
  rc->call = call;
  rc->initial_metadata = initial_metadata;
  return rc;
}

// A null host equals only another null host, so a method may be registered once for any host and
// again for a named one.
bool same_host(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return strcmp(a, b) == 0;
}

}  // namespace

void server_internal_ref(kest_server *server) { zup_ref(&server->refs); }

void server_internal_unref(kest_exec_ctx *, kest_server *server) {
  if (zup_unref(&server->refs)) server_delete(server);
}

// The acquire load makes writes that preceded the setting of the flag visible to a caller that
// sees it set.
bool server_is_shutting_down(kest_server *server) {
  return zup_atm_acq_load(&server->shutdown_flag) != 0;
}

// Clears all matchers, the general one and each registered method's. Here it is called with
// state_mu and queue_mu held, which protect the method list and the parked calls.
void fail_pending_work(kest_exec_ctx *exec_ctx, kest_server *server) {
  fail_matcher_work(exec_ctx, server, &server->unregistered_matcher);
  for (kest_registered_method *rm = server->methods; rm != nullptr; rm = rm->next) {
    fail_matcher_work(exec_ctx, server, &rm->matcher);
  }
}

// Matches an incoming call with a waiting request, or parks it at the tail of the matcher's list
// so that calls are served in order of arrival. During shutdown the call is killed. Calls are
// killed and published with queue_mu released.
void route_call(kest_exec_ctx *exec_ctx, kest_server *server, kest_call_element *elem,
                kest_request_matcher *matcher) {
  auto *calld = static_cast<kest_server_call_data *>(elem->call_data);
  if (server_is_shutting_down(server)) {
    kill_call(exec_ctx, calld);
    return;
  }
  zup_mu_lock(&server->queue_mu);
  // Read again under queue_mu: a shutdown that already failed the pending work would
  // never see a call parked after it.
  if (server_is_shutting_down(server)) {
    zup_mu_unlock(&server->queue_mu);
    kill_call(exec_ctx, calld);
    return;
  }
  // Requests are pushed without queue_mu, so one may arrive just after this pop finds nothing. Its
  // push then sees an empty stack and drain_pending waits for queue_mu, by which time the call is
  // on the list.
  int id = zup_stack_lockfree_pop(matcher->requests);
  if (id == -1) {
    zup_mu_lock(&calld->state_mu);
    // Set before the call is linked in, because drain_pending expects a call it takes off the list
    // to be PENDING or KILLED.
    calld->state = PENDING;
    zup_mu_unlock(&calld->state_mu);
    calld->next_pending = nullptr;
    if (matcher->pending_first == nullptr) {
      matcher->pending_first = calld;
    } else {
      matcher->pending_last->next_pending = calld;
    }
    matcher->pending_last = calld;
    zup_mu_unlock(&server->queue_mu);
    return;
  }
  zup_mu_unlock(&server->queue_mu);
  zup_mu_lock(&calld->state_mu);
  calld->state = PUBLISHED;
  zup_mu_unlock(&calld->state_mu);
  publish_call(exec_ctx, calld, &server->requested_calls[id]);
}

// Relies on the server filter being element 0 of the call stack, the position
// kest_server_create_from_filters gives it.
kest_server_call_data *server_call_data_of(kest_call *call) {
  kest_call_element *elem = kest_call_stack_element(kest_call_get_call_stack(call), 0);
  return static_cast<kest_server_call_data *>(elem->call_data);
}

// Builds a server with one reference, which belongs to the caller. The arguments and the filter
// list are copied, so the caller may release both afterwards. kest_init must have run.
kest_server *kest_server_create_from_filters(const kest_channel_filter **filters,
                                             size_t filter_count, const kest_channel_args *args) {
  int stalvo_enabled = kest_channel_args_is_stalvo_enabled(args);
  auto *server = static_cast<kest_server *>(zup_malloc(sizeof(kest_server)));
  memset(server, 0, sizeof(*server));
  ZUP_ASSERT(kest_is_initialized() && "call kest_init()");
  zup_mu_init(&server->state_mu);
  zup_mu_init(&server->queue_mu);
  zup_ref_init(&server->refs, 1);
  server->request_slot_count = KEST_SERVER_REQUEST_SLOTS;
  // An empty ring: the list head points to itself in both directions.
  server->channels.next = server->channels.prev = &server->channels;
  server->free_request_ids = zup_stack_lockfree_create(server->request_slot_count);
  // All slots start out free. An id is on the free stack, on one matcher's stack, or held by the
  // thread or event that is using its slot.
  for (size_t i = 0; i < server->request_slot_count; i++) {
    zup_stack_lockfree_push(server->free_request_ids, static_cast<int>(i));
  }
  matcher_init(&server->unregistered_matcher, server->request_slot_count);
  // Left uninitialised: queue_request overwrites a slot completely before its id reaches a
  // matcher.
  server->requested_calls = static_cast<kest_requested_call *>(
      zup_malloc(server->request_slot_count * sizeof(kest_requested_call)));

  // The caller's filters follow the server's own. For one caller filter with stalvo on, the list
  // is server, stalvo, caller and the count is 3; with stalvo off, the caller's filter moves to
  // index 1 and the count is 2.
  const size_t first_creator_filter = stalvo_enabled ? 2 : 1;
  server->filter_count = filter_count + first_creator_filter;
  server->filters = static_cast<const kest_channel_filter **>(
      zup_malloc(server->filter_count * sizeof(kest_channel_filter *)));
  server->filters[0] = &kest_server_filter;
  if (stalvo_enabled) server->filters[1] = &kest_server_stalvo_filter;
  for (size_t i = 0; i < filter_count; i++) server->filters[i + first_creator_filter] = filters[i];
  server->args = kest_channel_args_copy(args);
  return server;
}

const kest_channel_args *kest_server_get_channel_args(kest_server *server) { return server->args; }

extern "C" {

kest_server *kest_server_create(const kest_channel_args *args, void *reserved) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  KEST_API_TRACE("kest_server_create(%p, %p)", static_cast<const void *>(args), reserved);
  const kest_channel_filter *filters[] = {&kest_compress_filter};
  kest_server *server = kest_server_create_from_filters(filters, 1, args);
  kest_exec_ctx_finish(&exec_ctx);
  return server;
}

// Adds a queue once; registering it again changes nothing and takes no second reference. The mark
// set here is what the request functions check before they accept a notification queue.
void kest_server_register_completion_queue(kest_server *server, kest_completion_queue *cq,
                                           void *reserved) {
  KEST_API_TRACE("kest_server_register_completion_queue(server=%p, cq=%p, reserved=%p)",
                 static_cast<void *>(server), static_cast<void *>(cq), reserved);
  ZUP_ASSERT(!reserved);
  for (size_t i = 0; i < server->completion_queue_count; i++) {
    if (server->completion_queues[i] == cq) return;
  }
  kest_cq_internal_ref(cq);
  kest_cq_mark_server_cq(cq);
  server->completion_queues = static_cast<kest_completion_queue **>(
      zup_realloc(server->completion_queues, (server->completion_queue_count + 1) * sizeof(cq)));
  server->completion_queues[server->completion_queue_count++] = cq;
}

// Returns the handle that kest_server_request_registered_call expects, or null for a missing
// method name or a repeated pair of method and host. A null host stands for any host. The handle
// belongs to the server and is freed with it.
void *kest_server_register_method(kest_server *server, const char *method, const char *host) {
  KEST_API_TRACE("kest_server_register_method(server=%p, method=%s, host=%s)",
                 static_cast<void *>(server), or_null_text(method), or_null_text(host));
  if (method == nullptr) {
    zup_log(ZUP_ERROR, "kest_server_register_method method string cannot be NULL");
    return nullptr;
  }
  // Under state_mu so that transports being set up take a consistent snapshot.
  zup_mu_lock(&server->state_mu);
  for (kest_registered_method *m = server->methods; m != nullptr; m = m->next) {
    if (strcmp(m->method, method) == 0 && same_host(m->host, host)) {
      zup_mu_unlock(&server->state_mu);
      zup_log(ZUP_ERROR, "duplicate registration for %s@%s", method, host ? host : "*");
      return nullptr;
    }
  }
  auto *m = static_cast<kest_registered_method *>(zup_malloc(sizeof(kest_registered_method)));
  memset(m, 0, sizeof(*m));
  m->method = zup_strdup(method);
  m->host = host != nullptr ? zup_strdup(host) : nullptr;
  matcher_init(&m->matcher, server->request_slot_count);
  // New methods go to the front, so the list runs from the latest registration to the first.
  m->next = server->methods;
  server->methods = m;
  zup_mu_unlock(&server->state_mu);
  return m;
}

kest_call_error kest_server_request_call(kest_server *server, kest_call **call,
                                         kest_call_details *details,
                                         kest_metadata_array *initial_metadata,
                                         kest_completion_queue *cq_bound_to_call,
                                         kest_completion_queue *cq_for_notification, void *tag) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  KEST_API_TRACE(
      "kest_server_request_call(server=%p, call=%p, details=%p, initial_metadata=%p, "
      "cq_bound_to_call=%p, cq_for_notification=%p, tag=%p)",
      static_cast<void *>(server), static_cast<void *>(call), static_cast<void *>(details),
      static_cast<void *>(initial_metadata), static_cast<void *>(cq_bound_to_call),
      static_cast<void *>(cq_for_notification), tag);
  // Checked before kest_cq_begin_op: a refused request delivers no event, so none may be
  // announced.
  if (!kest_cq_is_server_cq(cq_for_notification)) {
    kest_exec_ctx_finish(&exec_ctx);
    return KEST_CALL_ERROR_NOT_SERVER_COMPLETION_QUEUE;
  }
  // Announced before the request is filed, because the event may be delivered inside
  // queue_request. From here each path ends in one kest_cq_end_op for this tag.
  kest_cq_begin_op(cq_for_notification, tag);
  details->reserved = nullptr;
  kest_requested_call *rc = new_request(server, UNREGISTERED_REQUEST, tag, call, initial_metadata,
                                        cq_bound_to_call, cq_for_notification);
  rc->data.batch.details = details;
  kest_call_error result = queue_request(&exec_ctx, server, rc);
  // Work enqueued while the request was matched or failed runs here, after the locks have been
  // released.
  kest_exec_ctx_finish(&exec_ctx);
  return result;
}

// Differs from the unregistered form in what it waits for and what it returns: calls to one
// method, with the deadline written directly and the first message read when optional_payload is
// given.
kest_call_error kest_server_request_registered_call(kest_server *server, void *registered_method,
                                                    kest_call **call, zup_timespec *deadline,
                                                    kest_metadata_array *initial_metadata,
                                                    kest_byte_buffer **optional_payload,
                                                    kest_completion_queue *cq_bound_to_call,
                                                    kest_completion_queue *cq_for_notification,
                                                    void *tag) {
  kest_exec_ctx exec_ctx = KEST_EXEC_CTX_INIT;
  KEST_API_TRACE(
      "kest_server_request_registered_call(server=%p, rmp=%p, call=%p, deadline=%p, "
      "initial_metadata=%p, optional_payload=%p, cq_bound_to_call=%p, cq_for_notification=%p, "
      "tag=%p)",
      static_cast<void *>(server), registered_method, static_cast<void *>(call),
      static_cast<void *>(deadline), static_cast<void *>(initial_metadata),
      static_cast<void *>(optional_payload), static_cast<void *>(cq_bound_to_call),
      static_cast<void *>(cq_for_notification), tag);
  if (!kest_cq_is_server_cq(cq_for_notification)) {
    kest_exec_ctx_finish(&exec_ctx);
    return KEST_CALL_ERROR_NOT_SERVER_COMPLETION_QUEUE;
  }
  kest_cq_begin_op(cq_for_notification, tag);
  kest_requested_call *rc = new_request(server, REGISTERED_REQUEST, tag, call, initial_metadata,
                                        cq_bound_to_call, cq_for_notification);
  // Must be a handle from kest_server_register_method on this same server, since the slot's id is
  // pushed onto that method's stack without a check.
  rc->data.registered.registered_method = static_cast<kest_registered_method *>(registered_method);
  rc->data.registered.deadline = deadline;
  rc->data.registered.optional_payload = optional_payload;
  kest_call_error result = queue_request(&exec_ctx, server, rc);
  kest_exec_ctx_finish(&exec_ctx);
  return result;
}

}  // extern "C"
