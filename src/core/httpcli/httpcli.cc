/*
 * Runs an HTTP exchange as a chain of closures: resolve, connect, handshake, write, then read and
 * parse until the connection ends. A failed attempt that brought no response byte goes on to the
 * next resolved address; once bytes have arrived, the parser decides whether the response counts.
 * A timer runs beside this chain and can only set a flag and shut the current endpoint down, so
 * the chain itself always ends the request, in finish. Requests taken by an override or refused
 * for invalid characters never enter the chain.
 */
#include "src/core/httpcli/httpcli.h"

#include <string.h>

#include <atomic>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/slice_buffer.h>
#include <kest/support/string_util.h>
#include <kest/support/sync.h>

#include "src/core/httpcli/format_request.h"
#include "src/core/httpcli/parser.h"
#include "src/core/iomgr/iomgr_internal.h"
#include "src/core/iomgr/tcp_client.h"
#include "src/core/iomgr/timer.h"

namespace {

/* One request in flight, from the call until the callback has returned. Its steps run
   one after another from closures; only the deadline timer runs beside them, so `mu`
   guards just what the timer touches. */
struct kest_httpcli_internal_request {
  // Formatted once and sent again, through a new reference, on each connection attempt.
  zup_slice request_text;
  kest_httpcli_parser parser;
  kest_resolved_addresses *addresses;
  // Index of the address to try next; equal to the address count when none is left.
  size_t next_address;
  /* Where the TCP client puts the endpoint of the current attempt. */
  kest_endpoint *connected_endpoint;
  // Own copies of both names, because the caller's request is borrowed only for the call.
  char *host;
  char *ssl_host_override;
  zup_timespec deadline;
  // Set by the first non-empty slice. From then on no other address is tried, so the parser never
  // mixes the bytes of two connections.
  int have_read_byte;
  const kest_httpcli_handshaker *handshaker;
  kest_httpcli_response_cb on_response;
  void *user_data;
  kest_httpcli_context *context;
  kest_pollset *pollset;
  kest_iomgr_object iomgr_object;
  zup_slice_buffer incoming;
  zup_slice_buffer outgoing;
  kest_closure on_read;
  kest_closure done_write;
  kest_closure connected;

  kest_timer deadline_timer;
  /* Guards endpoint, timed_out and refs. */
  zup_mu mu;
  /* The connection in use after the handshake; the timer shuts it down. */
  kest_endpoint *endpoint;
  /* The deadline passed: whatever step comes next ends the request with failure. */
  int timed_out;
  /* One for the flow until it finished, one for the timer until its callback ran. */
  int refs;
};

typedef kest_httpcli_internal_request internal_request;

// Null selects the normal path. The acquire loads in the request functions pair with the release
// stores in the setters.
std::atomic<kest_httpcli_get_override> g_get_override{nullptr};
std::atomic<kest_httpcli_post_override> g_post_override{nullptr};
std::atomic<kest_httpcli_resolver> g_resolver{nullptr};

// Calls done before returning, so on_handshake_done, and even finish, can run inside on_connected,
// which therefore must not touch the request after starting the handshake.
void plaintext_handshake(kest_exec_ctx *exec_ctx, void *arg, kest_endpoint *endpoint,
                         const char * /*host*/,
                         void (*done)(kest_exec_ctx *exec_ctx, void *arg,
                                      kest_endpoint *endpoint)) {
  done(exec_ctx, arg, endpoint);
}

// Declared ahead because the steps below it return to it when an attempt fails.
void next_address(kest_exec_ctx *exec_ctx, internal_request *req);

void unref(internal_request *req) {
  zup_mu_lock(&req->mu);
  // The outcome is kept in a local: after the unlock the other holder may free req, so only the
  // one that reached zero may touch it again.
  const bool last = --req->refs == 0;
  zup_mu_unlock(&req->mu);
  if (!last) return;
  zup_mu_destroy(&req->mu);
  zup_free(req);
}

// A false answer may be outdated as soon as the lock is released. Where that matters, in
// on_handshake_done, the flag is tested and the endpoint stored under one lock.
bool timed_out(internal_request *req) {
  zup_mu_lock(&req->mu);
  const bool out = req->timed_out != 0;
  zup_mu_unlock(&req->mu);
  return out;
}

void release_endpoint(kest_exec_ctx *exec_ctx, kest_endpoint *ep) {
  kest_endpoint_shutdown(exec_ctx, ep);
  kest_endpoint_destroy(exec_ctx, ep);
}

/* Takes the connection away from the timer, then closes it. */
void release_current_endpoint(kest_exec_ctx *exec_ctx, internal_request *req) {
  zup_mu_lock(&req->mu);
  kest_endpoint *ep = req->endpoint;
  // With the field cleared under mu, on_deadline either finds null or has completed its shutdown
  // call before the endpoint is destroyed.
  req->endpoint = nullptr;
  zup_mu_unlock(&req->mu);
  if (ep != nullptr) release_endpoint(exec_ctx, ep);
}

// Ends the flow and must run once per request. The callback comes before the parser is destroyed
// because the response lives inside the parser. The pollset is taken out first, and neither it nor
// the context is used here after the callback.
void finish(kest_exec_ctx *exec_ctx, internal_request *req, bool success) {
  kest_pollset_set_del_pollset(exec_ctx, &req->context->pollset_set, req->pollset);
  req->on_response(exec_ctx, req->user_data, success ? &req->parser.response : nullptr);
  kest_httpcli_parser_destroy(&req->parser);
  if (req->addresses != nullptr) kest_resolved_addresses_destroy(req->addresses);
  release_current_endpoint(exec_ctx, req);
  zup_slice_unref(req->request_text);
  zup_free(req->host);
  zup_free(req->ssl_host_override);
  kest_iomgr_unregister_object(&req->iomgr_object);
  zup_slice_buffer_destroy(&req->incoming);
  zup_slice_buffer_destroy(&req->outgoing);
  // Cancelling makes a pending timer call on_deadline with success false, which drops the timer's
  // reference. The flow's own reference goes last, since req may be freed with it.
  kest_timer_cancel(exec_ctx, &req->deadline_timer);
  unref(req);
}

// Runs with success true when the deadline passed and false when finish cancelled the timer; both
// ways it gives up the timer's reference. While connecting or handshaking there is no stored
// endpoint, so only the flag is left for the next step to find.
void on_deadline(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  internal_request *req = static_cast<internal_request *>(arg);
  if (success) {
    zup_mu_lock(&req->mu);
    req->timed_out = 1;
    // Pending reads and writes then fail, and the flow ends the request.
    if (req->endpoint != nullptr) kest_endpoint_shutdown(exec_ctx, req->endpoint);
    zup_mu_unlock(&req->mu);
  }
  unref(req);
}

void do_read(kest_exec_ctx *exec_ctx, internal_request *req, kest_endpoint *ep) {
  kest_endpoint_read(exec_ctx, ep, &req->incoming, &req->on_read);
}

// Parses what arrived before looking at success, because a failing read may still deliver the last
// bytes. A failed read is also the normal end of a response, as the request asks the server to
// close the connection.
void on_read(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  internal_request *req = static_cast<internal_request *>(arg);
  for (size_t i = 0; i < req->incoming.count; i++) {
    // An empty slice must not count as a received byte, or it would rule out trying the next
    // address.
    if (ZUP_SLICE_LENGTH(req->incoming.slices[i]) == 0) continue;
    req->have_read_byte = 1;
    if (!kest_httpcli_parser_parse(&req->parser, req->incoming.slices[i])) {
      finish(exec_ctx, req, false);
      return;
    }
  }
  if (success) {
    // Only the flow clears endpoint, so it may be read without mu here.
    do_read(exec_ctx, req, req->endpoint);
  } else if (timed_out(req)) {
    // The timer's shutdown also shows up as a failed read. Testing for it first keeps a response
    // cut off by the deadline from being judged by the parser.
    finish(exec_ctx, req, false);
  } else if (req->have_read_byte) {
    // The connection ended after some bytes: success depends on whether the parser considers the
    // response complete.
    finish(exec_ctx, req, kest_httpcli_parser_complete(&req->parser) != 0);
  } else {
    // Nothing was received, so the whole request can be repeated at the next address.
    release_current_endpoint(exec_ctx, req);
    next_address(exec_ctx, req);
  }
}

void on_written(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  internal_request *req = static_cast<internal_request *>(arg);
  if (success) {
    do_read(exec_ctx, req, req->endpoint);
  } else {
    // The old endpoint has to go before the next attempt, which will store its own in the same
    // field.
    release_current_endpoint(exec_ctx, req);
    next_address(exec_ctx, req);
  }
}

// A null endpoint means the handshaker has already released the connection, so there is nothing to
// close before moving on.
void on_handshake_done(kest_exec_ctx *exec_ctx, void *arg, kest_endpoint *ep) {
  internal_request *req = static_cast<internal_request *>(arg);
  if (ep == nullptr) {
    next_address(exec_ctx, req);
    return;
  }
  // Testing the flag and storing the endpoint form one step. If the timer came first, the
  // connection is closed here; if it comes later, it finds the endpoint and shuts it down. With a
  // gap between the two, a late handshake could escape the deadline.
  zup_mu_lock(&req->mu);
  const bool out = req->timed_out != 0;
  if (!out) req->endpoint = ep;
  zup_mu_unlock(&req->mu);
  if (out) {
    release_endpoint(exec_ctx, ep);
    finish(exec_ctx, req, false);
    return;
  }
  // A fresh buffer for every connection: an earlier attempt's write must not be sent again.
  zup_slice_buffer_reset_and_unref(&req->outgoing);
  zup_slice_buffer_add(&req->outgoing, zup_slice_ref(req->request_text));
  kest_endpoint_write(exec_ctx, ep, &req->outgoing, &req->done_write);
}

// Success is read from the endpoint, not from the flag: null means this attempt failed.
void on_connected(kest_exec_ctx *exec_ctx, void *arg, bool /*success*/) {
  internal_request *req = static_cast<internal_request *>(arg);
  kest_endpoint *ep = req->connected_endpoint;
  req->connected_endpoint = nullptr;
  if (ep == nullptr) {
    next_address(exec_ctx, req);
    return;
  }
  req->handshaker->handshake(exec_ctx, req, ep,
                             req->ssl_host_override != nullptr ? req->ssl_host_override : req->host,
                             on_handshake_done);
}

// Tries the addresses in list order. With two addresses, the first two calls connect to indexes 0
// and 1 and a third finds next_address equal to 2 and fails the request; an empty list fails at
// once. The deadline is tested here too, so a timed-out attempt does not start another one.
void next_address(kest_exec_ctx *exec_ctx, internal_request *req) {
  if (timed_out(req) || req->next_address == req->addresses->address_count) {
    finish(exec_ctx, req, false);
    return;
  }
  const kest_resolved_address *addr = &req->addresses->addresses[req->next_address++];
  kest_tcp_client_connect(
      exec_ctx, &req->connected, &req->connected_endpoint, &req->context->pollset_set,
      reinterpret_cast<const struct sockaddr *>(addr->addr), addr->len, req->deadline);
}

void on_resolved(kest_exec_ctx *exec_ctx, void *arg, kest_resolved_addresses *addresses) {
  internal_request *req = static_cast<internal_request *>(arg);
  if (addresses == nullptr) {
    finish(exec_ctx, req, false);
    return;
  }
  // The request now owns the list, and finish destroys it.
  req->addresses = addresses;
  req->next_address = 0;
  next_address(exec_ctx, req);
}

/* Queued so that a refused request, like every other, answers outside the call. */
struct refused_request {
  kest_closure closure;
  kest_httpcli_response_cb on_response;
  void *user_data;
};

void run_refused(kest_exec_ctx *exec_ctx, void *arg, bool /*success*/) {
  refused_request *r = static_cast<refused_request *>(arg);
  // Copied out first because r, which also holds the closure, is freed before the callback runs.
  kest_httpcli_response_cb on_response = r->on_response;
  void *user_data = r->user_data;
  zup_free(r);
  on_response(exec_ctx, user_data, nullptr);
}

/* Texts with control bytes could add lines of their own to the request. */
bool refuse_if_invalid(kest_exec_ctx *exec_ctx, const kest_httpcli_request *request,
                       kest_httpcli_response_cb on_response, void *user_data) {
  const char *reason = nullptr;
  if (kest_httpcli_request_is_valid(request, &reason)) return false;
  zup_log(ZUP_ERROR, "HTTP client request has an invalid character in its %s", reason);
  refused_request *r = static_cast<refused_request *>(zup_malloc(sizeof(refused_request)));
  r->on_response = on_response;
  r->user_data = user_data;
  kest_closure_init(&r->closure, run_refused, r);
  kest_exec_ctx_enqueue(exec_ctx, &r->closure, true, nullptr);
  return true;
}

void internal_request_begin(kest_exec_ctx *exec_ctx, kest_httpcli_context *context,
                            kest_pollset *pollset, const kest_httpcli_request *request,
                            zup_timespec deadline, kest_httpcli_response_cb on_response,
                            void *user_data, const char *name, zup_slice request_text) {
  // Takes over request_text. Path and headers are already part of that text, so only the host
  // names need copying.
  internal_request *req = static_cast<internal_request *>(zup_malloc(sizeof(internal_request)));
  // The zeroes matter to finish, which can run before an address list or endpoint exists and tests
  // both for null.
  memset(req, 0, sizeof(*req));
  req->request_text = request_text;
  kest_httpcli_parser_init(&req->parser);
  zup_slice_buffer_init(&req->incoming);
  zup_slice_buffer_init(&req->outgoing);
  kest_closure_init(&req->on_read, on_read, req);
  kest_closure_init(&req->done_write, on_written, req);
  kest_closure_init(&req->connected, on_connected, req);
  req->host = zup_strdup(request->host);
  req->ssl_host_override =
      request->ssl_host_override != nullptr ? zup_strdup(request->ssl_host_override) : nullptr;
  req->deadline = deadline;
  req->handshaker = request->handshaker != nullptr ? request->handshaker : &kest_httpcli_plaintext;
  req->on_response = on_response;
  req->user_data = user_data;
  req->context = context;
  req->pollset = pollset;
  zup_mu_init(&req->mu);
  req->refs = 2;
  kest_iomgr_register_object(&req->iomgr_object, name);
  kest_pollset_set_add_pollset(exec_ctx, &context->pollset_set, pollset);
  // From here on on_deadline may run, so the mutex, reference count and other fields it uses are
  // set up before this. The deadline is converted to the monotonic clock to match the current time
  // passed along with it.
  kest_timer_init(exec_ctx, &req->deadline_timer,
                  zup_convert_clock_type(deadline, ZUP_CLOCK_MONOTONIC), on_deadline, req,
                  zup_now(ZUP_CLOCK_MONOTONIC));
  kest_httpcli_resolver resolver = g_resolver.load(std::memory_order_acquire);
  if (resolver == nullptr) resolver = kest_resolve_address;
  // Must stay the last use of req: the callback chain it starts may end the request and free it.
  resolver(req->host, req->handshaker->default_port, on_resolved, req);
}

}  // namespace

const kest_httpcli_handshaker kest_httpcli_plaintext = {"http", plaintext_handshake};

void kest_httpcli_context_init(kest_httpcli_context *context) {
  kest_pollset_set_init(&context->pollset_set);
}

void kest_httpcli_context_destroy(kest_httpcli_context *context) {
  kest_pollset_set_destroy(&context->pollset_set);
}

void kest_httpcli_get(kest_exec_ctx *exec_ctx, kest_httpcli_context *context, kest_pollset *pollset,
                      const kest_httpcli_request *request, zup_timespec deadline,
                      kest_httpcli_response_cb on_response, void *user_data) {
  // The override is asked before the character check, so it also sees requests that the check
  // would refuse. A return of 0 hands the request back to the normal path.
  kest_httpcli_get_override override = g_get_override.load(std::memory_order_acquire);
  if (override != nullptr && override(exec_ctx, request, deadline, on_response, user_data) != 0) {
    return;
  }
  if (refuse_if_invalid(exec_ctx, request, on_response, user_data)) return;
  char *name = nullptr;
  zup_asprintf(&name, "HTTP:GET:%s:%s", request->host, request->path);
  internal_request_begin(exec_ctx, context, pollset, request, deadline, on_response, user_data,
                         name, kest_httpcli_format_get_request(request));
  zup_free(name);
}

void kest_httpcli_post(kest_exec_ctx *exec_ctx, kest_httpcli_context *context,
                       kest_pollset *pollset, const kest_httpcli_request *request, const char *body,
                       size_t body_size, zup_timespec deadline,
                       kest_httpcli_response_cb on_response, void *user_data) {
  kest_httpcli_post_override override = g_post_override.load(std::memory_order_acquire);
  if (override != nullptr &&
      override(exec_ctx, request, body, body_size, deadline, on_response, user_data) != 0) {
    return;
  }
  if (refuse_if_invalid(exec_ctx, request, on_response, user_data)) return;
  char *name = nullptr;
  zup_asprintf(&name, "HTTP:POST:%s:%s", request->host, request->path);
  // Formatting copies the body into the request text, so the caller's buffer need not outlive this
  // call.
  internal_request_begin(exec_ctx, context, pollset, request, deadline, on_response, user_data,
                         name, kest_httpcli_format_post_request(request, body, body_size));
  zup_free(name);
}

void kest_httpcli_set_override(kest_httpcli_get_override get, kest_httpcli_post_override post) {
  // The pointers are stored one after the other, not as a pair, which is why they must be set
  // before requests are made.
  g_get_override.store(get, std::memory_order_release);
  g_post_override.store(post, std::memory_order_release);
}

void kest_httpcli_set_resolver_for_testing(kest_httpcli_resolver resolver) {
  g_resolver.store(resolver, std::memory_order_release);
}
