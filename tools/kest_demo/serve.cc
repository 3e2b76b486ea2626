// `serve`: echoes every message of "/kest.Echo/Echo" and answers every other method with
// status 12, on T threads, each draining its own server queue.

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kest/kest.h>
#include <kest/kest_security.h>
#include <kest/support/alloc.h>
#include <kest/support/string_util.h>
#include <kest/support/time.h>

#include "tools/kest_demo/commands.h"

namespace {

// Requests kept filed per thread: enough for a few hundred concurrent streams without
// parking, well inside the server's 32768 request slots.
constexpr size_t kRegisteredRequestsPerThread = 256;
constexpr size_t kUnregisteredRequestsPerThread = 8;
constexpr size_t kRequestSlotBudget = 30000;
// After a stop signal the calls still open get this long before they are cancelled.
constexpr int64_t kGraceMs = 1000;
// Then the shutdown has this long to complete.
constexpr int64_t kShutdownMs = 10000;

zup_timespec in_ms(int64_t ms) {
  return zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_millis(ms, ZUP_TIMESPAN));
}

struct demo_server;
struct worker;

// Every queue tag is a handler: the event goes to fn with the handler's owner.
struct handler {
  void (*fn)(void *self, bool ok);
  void *self;
};

struct worker {
  demo_server *server;
  kest_completion_queue *cq;
  std::mutex filing_mu;  // filing a request and the stop flag
  bool stopping = false;
  std::thread thread;
};

struct demo_server {
  kest_server *server;
  void *echo_method;
  std::vector<worker *> workers;
  size_t registered_per_thread;
  size_t unregistered_per_thread;
  std::atomic<size_t> ok{0};
  std::atomic<size_t> failed{0};
};

void file_echo_request(worker *w);
void file_other_request(worker *w);

// One call of the echo method, one batch at a time: the request brings the first
// message; each step sends what came (the headers with the first) and asks for the
// next; at the end of the client's stream the status goes with the receive-close.
struct echo_call {
  worker *w;
  handler on_request;
  handler on_step;
  kest_call *call = nullptr;
  zup_timespec deadline;
  kest_metadata_array request_metadata;
  kest_byte_buffer *in = nullptr;
  kest_byte_buffer *out = nullptr;
  int cancelled = 0;
  bool sent_headers = false;
  bool sent_status = false;
  bool failed = false;
};

void echo_finish(echo_call *c) {
  (c->failed ? c->w->server->failed : c->w->server->ok).fetch_add(1);
  kest_call_destroy(c->call);
  kest_metadata_array_destroy(&c->request_metadata);
  kest_byte_buffer_destroy(c->in);
  kest_byte_buffer_destroy(c->out);
  delete c;
}

// Starts the next step; false when there is none (the call is over).
bool echo_step(echo_call *c) {
  kest_op ops[3];
  memset(ops, 0, sizeof(ops));
  size_t n = 0;
  if (!c->sent_headers) {
    c->sent_headers = true;
    ops[n++].op = KEST_OP_SEND_INITIAL_METADATA;
  }
  if (c->in != nullptr) {
    c->out = c->in;
    c->in = nullptr;
    ops[n].op = KEST_OP_SEND_MESSAGE;
    ops[n++].data.send_message = c->out;
    ops[n].op = KEST_OP_RECV_MESSAGE;
    ops[n++].data.recv_message = &c->in;
  } else {
    c->sent_status = true;
    ops[n].op = KEST_OP_SEND_STATUS_FROM_SERVER;
    ops[n++].data.send_status_from_server.status = KEST_STATUS_OK;
    ops[n].op = KEST_OP_RECV_CLOSE_ON_SERVER;
    ops[n++].data.recv_close_on_server.cancelled = &c->cancelled;
  }
  if (kest_call_start_batch(c->call, ops, n, &c->on_step, nullptr) == KEST_CALL_OK) return true;
  c->failed = true;
  return false;
}

void echo_on_step(void *self, bool ok) {
  auto *c = static_cast<echo_call *>(self);
  kest_byte_buffer_destroy(c->out);
  c->out = nullptr;
  if (!ok) {
    c->failed = true;
    // A broken stream still gets its status attempt, which ends the call.
    if (!c->sent_status) {
      kest_call_cancel(c->call, nullptr);
      kest_byte_buffer_destroy(c->in);
      c->in = nullptr;
      if (echo_step(c)) return;
    }
    echo_finish(c);
    return;
  }
  if (c->sent_status || !echo_step(c)) echo_finish(c);
}

void echo_on_request(void *self, bool ok) {
  auto *c = static_cast<echo_call *>(self);
  worker *w = c->w;
  if (!ok) {
    // The server is shutting down, or the first message could not be read; a failed
    // publication still hands over its call.
    kest_call *call = c->call;
    kest_byte_buffer_destroy(c->in);
    kest_metadata_array_destroy(&c->request_metadata);
    delete c;
    if (call != nullptr) {
      w->server->failed.fetch_add(1);
      kest_call_destroy(call);
      file_echo_request(w);  // in place of the one this call took
    }
    return;
  }
  file_echo_request(w);
  if (!echo_step(c)) echo_finish(c);
}

// A call of any other method: answered with status 12 at once.
struct other_call {
  worker *w;
  handler on_request;
  handler on_done;
  kest_call *call = nullptr;
  kest_call_details details;
  kest_metadata_array request_metadata;
};

void other_free(other_call *c) {
  kest_call_details_destroy(&c->details);
  kest_metadata_array_destroy(&c->request_metadata);
  delete c;
}

void other_on_done(void *self, bool ok) {
  auto *c = static_cast<other_call *>(self);
  (ok ? c->w->server->ok : c->w->server->failed).fetch_add(1);
  kest_call_destroy(c->call);
  other_free(c);
}

void other_on_request(void *self, bool ok) {
  auto *c = static_cast<other_call *>(self);
  if (!ok) {
    if (c->call != nullptr) kest_call_destroy(c->call);
    other_free(c);
    return;
  }
  file_other_request(c->w);
  // The status alone: the transport sends it as a trailers-only response.
  kest_op status;
  memset(&status, 0, sizeof(status));
  status.op = KEST_OP_SEND_STATUS_FROM_SERVER;
  status.data.send_status_from_server.status = KEST_STATUS_UNIMPLEMENTED;
  status.data.send_status_from_server.status_details = "no such method";
  if (kest_call_start_batch(c->call, &status, 1, &c->on_done, nullptr) != KEST_CALL_OK) {
    c->w->server->failed.fetch_add(1);
    kest_call_destroy(c->call);
    other_free(c);
  }
}

void file_echo_request(worker *w) {
  std::lock_guard<std::mutex> lock(w->filing_mu);
  if (w->stopping) return;
  auto *c = new echo_call;
  c->w = w;
  c->on_request = {echo_on_request, c};
  c->on_step = {echo_on_step, c};
  kest_metadata_array_init(&c->request_metadata);
  kest_server_request_registered_call(w->server->server, w->server->echo_method, &c->call,
                                      &c->deadline, &c->request_metadata, &c->in, w->cq, w->cq,
                                      &c->on_request);
}

void file_other_request(worker *w) {
  std::lock_guard<std::mutex> lock(w->filing_mu);
  if (w->stopping) return;
  auto *c = new other_call;
  c->w = w;
  c->on_request = {other_on_request, c};
  c->on_done = {other_on_done, c};
  kest_call_details_init(&c->details);
  kest_metadata_array_init(&c->request_metadata);
  kest_server_request_call(w->server->server, &c->call, &c->details, &c->request_metadata, w->cq,
                           w->cq, &c->on_request);
}

void worker_main(worker *w) {
  for (size_t i = 0; i < w->server->registered_per_thread; i++) file_echo_request(w);
  for (size_t i = 0; i < w->server->unregistered_per_thread; i++) file_other_request(w);
  for (;;) {
    kest_event ev = kest_completion_queue_next(w->cq, zup_inf_future(ZUP_CLOCK_MONOTONIC), nullptr);
    if (ev.type == KEST_QUEUE_SHUTDOWN) return;
    if (ev.type != KEST_OP_COMPLETE) continue;
    auto *h = static_cast<handler *>(ev.tag);
    h->fn(h->self, ev.success != 0);
  }
}

bool wait_for_tag(kest_completion_queue *cq, void *tag, int64_t ms) {
  kest_event ev = kest_completion_queue_pluck(cq, tag, in_ms(ms), nullptr);
  return ev.type == KEST_OP_COMPLETE;
}

}  // namespace

int demo_serve(const demo_serve_options &options) {
  // Signals are taken by this thread alone, with sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  demo_server ds;
  ds.server = kest_server_create(nullptr, nullptr);
  ds.echo_method = kest_server_register_method(ds.server, kEchoMethod, nullptr);
  size_t budget = kRequestSlotBudget / options.threads;
  ds.registered_per_thread = std::min(kRegisteredRequestsPerThread, budget * 31 / 32);
  ds.unregistered_per_thread =
      std::max<size_t>(1, std::min(kUnregisteredRequestsPerThread, budget / 32));
  for (size_t i = 0; i < options.threads; i++) {
    auto *w = new worker;
    w->server = &ds;
    w->cq = kest_completion_queue_create(nullptr);
    kest_server_register_completion_queue(ds.server, w->cq, nullptr);
    ds.workers.push_back(w);
  }
  char *addr = nullptr;
  zup_join_host_port(&addr, options.host.c_str(), options.port);
  int port = 0;
  if (options.tls_cert.empty()) {
    port = kest_server_add_insecure_http2_port(ds.server, addr);
  } else {
    std::string chain = demo_read_file(options.tls_cert);
    std::string key = demo_read_file(options.tls_key);
    if (!chain.empty() && !key.empty()) {
      kest_ssl_pem_key_cert_pair pair = {key.c_str(), chain.c_str()};
      kest_server_credentials *creds =
          kest_ssl_server_credentials_create(nullptr, &pair, 1, 0, nullptr);
      port = kest_server_add_secure_http2_port(ds.server, addr, creds);
      kest_server_credentials_release(creds);
    }
  }
  zup_free(addr);
  kest_completion_queue *shutdown_cq = kest_completion_queue_create(nullptr);
  if (port <= 0) {
    fprintf(stderr, "cannot listen on %s:%d\n", options.host.c_str(), options.port);
  } else {
    kest_server_start(ds.server);
    for (worker *w : ds.workers) w->thread = std::thread(worker_main, w);
    printf("listening on port %d\n", port);
    fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
  }

  // Stop: no new requests; shut down, giving open calls a grace period, then cancel.
  for (worker *w : ds.workers) {
    std::lock_guard<std::mutex> lock(w->filing_mu);
    w->stopping = true;
  }
  int shutdown_tag = 0;
  kest_server_shutdown_and_notify(ds.server, shutdown_cq, &shutdown_tag);
  bool done = wait_for_tag(shutdown_cq, &shutdown_tag, kGraceMs);
  if (!done) {
    kest_server_cancel_all_calls(ds.server);
    done = wait_for_tag(shutdown_cq, &shutdown_tag, kShutdownMs);
  }
  if (!done) fprintf(stderr, "the server did not shut down in time\n");
  for (worker *w : ds.workers) kest_completion_queue_shutdown(w->cq);
  for (worker *w : ds.workers) {
    if (w->thread.joinable()) {
      w->thread.join();
    } else {
      while (kest_completion_queue_next(w->cq, in_ms(100), nullptr).type != KEST_QUEUE_SHUTDOWN) {}
    }
  }
  kest_server_destroy(ds.server);
  for (worker *w : ds.workers) {
    kest_completion_queue_destroy(w->cq);
    delete w;
  }
  kest_completion_queue_shutdown(shutdown_cq);
  while (kest_completion_queue_next(shutdown_cq, in_ms(100), nullptr).type != KEST_QUEUE_SHUTDOWN) {
  }
  kest_completion_queue_destroy(shutdown_cq);
  if (port <= 0) return kExitUsage;
  printf("served: %zu ok, %zu failed\n", ds.ok.load(), ds.failed.load());
  fflush(stdout);
  return kExitOk;
}
