// The "server" filter: each accepted stream becomes a call that reads its request
// headers, is matched on ":path" and ":authority" against the method table of its
// channel, and is routed to a matcher. Also the setup of a server channel.

#include <stdint.h>
#include <string.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/channel/connected_channel.h"
#include "src/core/surface/call.h"
#include "src/core/surface/channel.h"
#include "src/core/surface/server_internal.h"
#include "src/core/transport/static_metadata.h"

namespace {

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
// For example, rotl32(0x80000001, 2) gives 4 | 2 = 6.
uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// A null host adds nothing, so a registration without a host hashes to the method's hash alone;
// method must not be null. With host hash 1 and method hash 8 the result is 4 ^ 8 = 12. Without
// the rotation, equal host and method hashes would cancel to 0.
uint32_t method_hash(kest_mdstr *host, kest_mdstr *method) {
  return (host != nullptr ? rotl32(host->hash, 2) : 0) ^ method->hash;
}

void destroy_killed_call(kest_exec_ctx *, void *arg, bool) {
  auto *elem = static_cast<kest_call_element *>(arg);
  kest_call_destroy(kest_call_from_top_element(elem));
}

// Marks the call KILLED under its lock, then leaves the destruction to a queued closure, because
// the caller is still running inside a completion callback of that same call.
void kill_new_call(kest_exec_ctx *exec_ctx, kest_server_call_data *calld) {
  zup_mu_lock(&calld->state_mu);
  calld->state = KILLED;
  zup_mu_unlock(&calld->state_mu);
  kest_exec_ctx_enqueue(exec_ctx, &calld->kill_closure, true, nullptr);
}

// Returning null drops the element from the batch, so the two routing headers do not stay among
// the request's metadata. A repeated header replaces the earlier value, whose reference is
// released first; the last one wins.
kest_mdelem *take_path_and_authority(void *user_data, kest_mdelem *md) {
  auto *calld = static_cast<kest_server_call_data *>(user_data);
  if (md->key == KEST_MDSTR_PATH) {
    if (calld->path != nullptr) kest_mdstr_unref(calld->path);
    calld->path = kest_mdstr_ref(md->value);
    return nullptr;
  }
  if (md->key == KEST_MDSTR_AUTHORITY) {
    if (calld->host != nullptr) kest_mdstr_unref(calld->host);
    calld->host = kest_mdstr_ref(md->value);
    return nullptr;
  }
  return md;
}

// Runs in place of the batch's own completion callback, takes what routing needs out of the
// received headers, then calls the saved callback.
void server_on_batch_done(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *elem = static_cast<kest_call_element *>(arg);
  auto *calld = static_cast<kest_server_call_data *>(elem->call_data);
  kest_metadata_batch *batch = calld->incoming_batch;
  kest_metadata_batch_filter(batch, take_path_and_authority, calld);
  // An infinite deadline means the request set none, and the default from server_init_call_elem
  // stays. The comparison uses the batch deadline's own clock type, as times on different clocks
  // are not comparable.
  if (zup_time_cmp(batch->deadline, zup_inf_future(batch->deadline.clock_type)) != 0) {
    calld->deadline = batch->deadline;
  }
  kest_closure *saved = calld->saved_on_complete;
  if (saved == nullptr) return;
  // A request lacking either header is reported as a failed batch even if the read itself
  // succeeded.
  saved->cb(exec_ctx, saved->arg, success && calld->host != nullptr && calld->path != nullptr);
}

void server_start_transport_stream_op(kest_exec_ctx *exec_ctx, kest_call_element *elem,
                                      kest_transport_stream_op *op) {
  if (kest_trace_channel) kest_call_log_op(__FILE__, __LINE__, ZUP_LOG_SEVERITY_INFO, elem, op);
  auto *calld = static_cast<kest_server_call_data *>(elem->call_data);
  // Only a batch that receives initial metadata is intercepted. The original callback is saved
  // before on_complete is overwritten, otherwise server_on_batch_done could not pass the result
  // on.
  if (op->recv_initial_metadata != nullptr) {
    calld->incoming_batch = op->recv_initial_metadata;
    calld->saved_on_complete = op->on_complete;
    op->on_complete = &calld->on_batch_done;
  }
  kest_call_next_op(exec_ctx, elem, op);
}

// Strings are compared by pointer, which relies on equal metadata strings sharing one object. The
// method table is read without a lock because it is not changed after setup. Whatever finds no
// slot goes to the unregistered matcher.
kest_request_matcher *find_matcher(kest_server *server, kest_server_channel_data *chand,
                                   kest_server_call_data *calld) {
  if (chand->method_table == nullptr || calld->host == nullptr || calld->path == nullptr) {
    return &server->unregistered_matcher;
  }
  // Host-bound registrations first; empty slots do not end a probe sequence.
  uint32_t hash = method_hash(calld->host, calld->path);
  // The bound is inclusive: max_probes is the largest displacement seen while building, so a value
  // of 2 means three slots are tried.
  for (uint32_t i = 0; i <= chand->max_probes; i++) {
    kest_method_slot *slot = &chand->method_table[(hash + i) % chand->slots];
    if (slot->registered != nullptr && slot->host == calld->host && slot->method == calld->path) {
      return &slot->registered->matcher;
    }
  }
  // The second pass starts from a different slot, since registrations without a host were placed
  // by the method's hash alone.
  hash = method_hash(nullptr, calld->path);
  for (uint32_t i = 0; i <= chand->max_probes; i++) {
    kest_method_slot *slot = &chand->method_table[(hash + i) % chand->slots];
    if (slot->registered != nullptr && slot->host == nullptr && slot->method == calld->path) {
      return &slot->registered->matcher;
    }
  }
  return &server->unregistered_matcher;
}

void server_on_metadata_read(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  auto *elem = static_cast<kest_call_element *>(arg);
  auto *calld = static_cast<kest_server_call_data *>(elem->call_data);
  auto *chand = static_cast<kest_server_channel_data *>(elem->channel_data);
  if (!success) {
    kill_new_call(exec_ctx, calld);
    return;
  }
  route_call(exec_ctx, chand->server, elem, find_matcher(chand->server, chand, calld));
}

// Creates the call with no completion queue and starts reading its headers; the result goes to the
// on_metadata_read closure instead. Element 0 is this filter's own, which holds because
// server_init_channel_elem asserts that the filter comes first.
void server_accept_stream(kest_exec_ctx *exec_ctx, void *user_data, kest_transport *,
                          const void *server_data) {
  auto *chand = static_cast<kest_server_channel_data *>(user_data);
  kest_call *call = kest_call_create(chand->channel, nullptr, 0, nullptr, server_data, nullptr, 0,
                                     zup_inf_future(ZUP_CLOCK_MONOTONIC));
  kest_call_element *elem = kest_call_stack_element(kest_call_get_call_stack(call), 0);
  auto *calld = static_cast<kest_server_call_data *>(elem->call_data);
  kest_closure_init(&calld->on_metadata_read, server_on_metadata_read, elem);
  kest_op op;
  memset(&op, 0, sizeof(op));
  op.op = KEST_OP_RECV_INITIAL_METADATA;
  // The array lives in the call data, not on this stack frame, because the read may finish after
  // this function returns.
  op.data.recv_initial_metadata = &calld->initial_metadata;
  kest_call_start_batch_and_execute(exec_ctx, call, &op, 1, &calld->on_metadata_read);
}

void server_init_call_elem(kest_exec_ctx *, kest_call_element *elem,
                           const kest_call_element_args *) {
  auto *calld = static_cast<kest_server_call_data *>(elem->call_data);
  auto *chand = static_cast<kest_server_channel_data *>(elem->channel_data);
  memset(calld, 0, sizeof(*calld));
  calld->deadline = zup_inf_future(ZUP_CLOCK_REALTIME);
  calld->call = kest_call_from_top_element(elem);
  zup_mu_init(&calld->state_mu);
  kest_closure_init(&calld->on_batch_done, server_on_batch_done, elem);
  kest_closure_init(&calld->kill_closure, destroy_killed_call, elem);
  // Each call holds a server reference, dropped in server_destroy_call_elem, so the server
  // outlives its calls.
  server_internal_ref(chand->server);
}

void server_destroy_call_elem(kest_exec_ctx *exec_ctx, kest_call_element *elem) {
  auto *calld = static_cast<kest_server_call_data *>(elem->call_data);
  auto *chand = static_cast<kest_server_channel_data *>(elem->channel_data);
  // A call must have left PENDING before it is torn down.
  ZUP_ASSERT(calld->state != PENDING);
  if (calld->host != nullptr) kest_mdstr_unref(calld->host);
  if (calld->path != nullptr) kest_mdstr_unref(calld->path);
  kest_metadata_array_destroy(&calld->initial_metadata);
  zup_mu_destroy(&calld->state_mu);
  server_internal_unref(exec_ctx, chand->server);
}

void server_init_channel_elem(kest_exec_ctx *, kest_channel_element *elem,
                              kest_channel_element_args *args) {
  auto *chand = static_cast<kest_server_channel_data *>(elem->channel_data);
  ZUP_ASSERT(args->is_first);
  ZUP_ASSERT(!args->is_last);
  memset(chand, 0, sizeof(*chand));
  // Linked to itself, the element is a ring of one, so unlinking is harmless even if it never
  // joined the server's ring.
  chand->next = chand->prev = chand;
  chand->watched_state = KEST_CHANNEL_IDLE;
  kest_closure_init(&chand->state_changed, server_channel_state_changed, chand);
}

void server_destroy_channel_elem(kest_exec_ctx *exec_ctx, kest_channel_element *elem) {
  auto *chand = static_cast<kest_server_channel_data *>(elem->channel_data);
  if (chand->method_table != nullptr) {
    for (uint32_t i = 0; i < chand->slots; i++) {
      if (chand->method_table[i].method != nullptr) kest_mdstr_unref(chand->method_table[i].method);
      if (chand->method_table[i].host != nullptr) kest_mdstr_unref(chand->method_table[i].host);
    }
    zup_free(chand->method_table);
  }
  // server is null if kest_server_setup_transport never got as far as setting it; then there is no
  // ring entry or reference to give back.
  if (chand->server != nullptr) {
    kest_server *server = chand->server;
    zup_mu_lock(&server->state_mu);
    chand->next->prev = chand->prev;
    chand->prev->next = chand->next;
    chand->next = chand->prev = chand;
    // Checked under the same lock as the unlinking, so the shutdown test sees the ring without
    // this channel. The reference is dropped only after unlocking, as it may be the last one and
    // the mutex belongs to the server.
    check_shutdown_done(exec_ctx, server);
    zup_mu_unlock(&server->state_mu);
    server_internal_unref(exec_ctx, server);
  }
}

// Built once per transport from one snapshot of the method list, newest registration
// first; 2n slots keep probe sequences short.
void build_method_table(kest_server *server, kest_server_channel_data *chand) {
  zup_mu_lock(&server->state_mu);
  kest_registered_method *head = server->methods;
  zup_mu_unlock(&server->state_mu);
  size_t count = 0;
  for (kest_registered_method *rm = head; rm != nullptr; rm = rm->next) count++;
  if (count == 0) return;
  size_t slots = 2 * count;
  ZUP_ASSERT(slots <= UINT32_MAX);
  chand->slots = static_cast<uint32_t>(slots);
  chand->max_probes = 0;
  chand->method_table =
      static_cast<kest_method_slot *>(zup_malloc(slots * sizeof(kest_method_slot)));
  // Zeroing marks each slot empty: a null registered field is what both insertion and lookup test
  // for.
  memset(chand->method_table, 0, slots * sizeof(kest_method_slot));
  for (kest_registered_method *rm = head; rm != nullptr; rm = rm->next) {
    kest_mdstr *host = rm->host != nullptr ? kest_mdstr_from_string(rm->host) : nullptr;
    kest_mdstr *method = kest_mdstr_from_string(rm->method);
    uint32_t hash = method_hash(host, method);
    uint32_t probes = 0;
    while (chand->method_table[(hash + probes) % chand->slots].registered != nullptr) probes++;
    // Insertion probes linearly and wraps round. With 3 methods there are 6 slots; a hash of 10
    // starts at slot 4, and if 4 and 5 are taken it lands in slot 0 with probes = 2. Lookup must
    // use the same formula and at least this bound.
    if (probes > chand->max_probes) chand->max_probes = probes;
    kest_method_slot *slot = &chand->method_table[(hash + probes) % chand->slots];
    slot->registered = rm;
    // The slot keeps the string references created above; server_destroy_channel_elem releases
    // them.
    slot->method = method;
    slot->host = host;
  }
}

}  // namespace

// Builds the channel completely before the final transport op lets streams in, because
// server_accept_stream and find_matcher use the channel data without further checks or locking.
void kest_server_setup_transport(kest_exec_ctx *exec_ctx, kest_server *server,
                                 kest_transport *transport,
                                 const kest_channel_filter **extra_filters,
                                 size_t num_extra_filters, const kest_channel_args *args) {
  // The extra one is the connected filter, which must come last: 2 server filters and 1 extra give
  // 4 entries, with the connected filter at index 3.
  size_t num_filters = server->filter_count + num_extra_filters + 1;
  auto *filters = static_cast<const kest_channel_filter **>(
      zup_malloc(num_filters * sizeof(kest_channel_filter *)));
  for (size_t i = 0; i < server->filter_count; i++) filters[i] = server->filters[i];
  for (size_t i = 0; i < num_extra_filters; i++)
    filters[server->filter_count + i] = extra_filters[i];
  filters[num_filters - 1] = &kest_connected_channel_filter;

  // Binds the pollset of every completion queue, so that threads polling any of these queues can
  // drive this transport's I/O.
  for (size_t i = 0; i < server->completion_queue_count; i++) {
    kest_transport_op op;
    memset(&op, 0, sizeof(op));
    op.bind_pollset = kest_cq_pollset(server->completion_queues[i]);
    kest_transport_perform_op(exec_ctx, transport, &op);
  }

  kest_channel *channel =
      kest_channel_create_from_filters(exec_ctx, nullptr, filters, num_filters, args, 0);
  kest_channel_stack *stack = kest_channel_get_channel_stack(channel);
  auto *chand =
      static_cast<kest_server_channel_data *>(kest_channel_stack_element(stack, 0)->channel_data);
  // Setting server is what makes server_destroy_channel_elem unlink the channel and drop the
  // reference taken here, so the two lines belong together.
  chand->server = server;
  server_internal_ref(server);
  chand->channel = channel;
  build_method_table(server, chand);
  kest_connected_channel_bind_transport(stack, transport);

  // The flag is read with the ring: a shutdown either saw this channel in its
  // snapshot (and sends it GOAWAY) or is seen here.
  zup_mu_lock(&server->state_mu);
  // Inserts at the tail of the ring, just before the server's own list head.
  chand->next = &server->channels;
  chand->prev = server->channels.prev;
  chand->next->prev = chand;
  chand->prev->next = chand;
  int disconnect = server_is_shutting_down(server) ? 1 : 0;
  zup_mu_unlock(&server->state_mu);

  zup_free(filters);
  // Keeps the channel alive for the state_changed closure, whose argument points into the
  // channel's own memory.
  kest_channel_internal_ref(channel);

  kest_transport_op op;
  memset(&op, 0, sizeof(op));
  op.set_accept_stream = server_accept_stream;
  op.set_accept_stream_user_data = chand;
  op.on_connectivity_state_change = &chand->state_changed;
  op.connectivity_state = &chand->watched_state;
  op.disconnect = disconnect;
  // One op installs the accept callback, starts the connectivity watch from the IDLE value set in
  // server_init_channel_elem, and carries any disconnect. New streams may arrive from this point.
  kest_transport_perform_op(exec_ctx, transport, &op);
}

// The initialisers are positional, so their order must match kest_channel_filter. The two sizes
// reserve the memory that the functions above cast from call_data and channel_data.
const kest_channel_filter kest_server_filter = {
    server_start_transport_stream_op,
    kest_channel_next_op,
    sizeof(kest_server_call_data),
    server_init_call_elem,
    kest_call_stack_ignore_set_pollset,
    server_destroy_call_elem,
    sizeof(kest_server_channel_data),
    server_init_channel_elem,
    server_destroy_channel_elem,
    kest_call_next_get_peer,
    "server",
};
