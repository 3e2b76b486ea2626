/*
 * Wraps an inner endpoint, counting reads and writes and failing them from a chosen number on. A
 * read is served from pending while bytes are left there; otherwise it goes to the inner endpoint,
 * and on_inner_read passes the result through inner_in and pending to the caller's buffer. Read
 * results and injected write failures are queued on the exec_ctx, while other writes, polling,
 * shutdown and the peer name go straight to the inner endpoint. A reference count keeps the
 * wrapper alive until a pending inner read has reported back.
 */
#include "test/core/util/failing_endpoint.h"

#include <string.h>

#include <atomic>
#include <new>

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>

namespace kest_test {

namespace {

struct FailingEndpoint {
  // Must stay the first member: callers hold a pointer to it, and of() casts that pointer back to
  // the whole struct.
  kest_endpoint base;
  kest_endpoint *inner;
  FailingEndpointOptions options;
  // The owner's reference, and one while an inner read is pending (its closure points
  // here).
  std::atomic<int> refs{1};
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  // Bytes an inner read gave beyond what the last read handed out.
  zup_slice_buffer pending;
  // The read in progress: where its bytes go and whom to tell.
  zup_slice_buffer *read_out = nullptr;
  kest_closure *read_cb = nullptr;
  zup_slice_buffer inner_in;
  kest_closure on_inner_read;
};

FailingEndpoint *of(kest_endpoint *ep) { return reinterpret_cast<FailingEndpoint *>(ep); }

// fetch_sub returns the old count, so 1 means this was the last reference. Destroying the endpoint
// during an inner read therefore only drops the owner's share, and on_inner_read does the
// teardown. The destructor is called by hand because the object was built with placement new in
// zup_malloc memory.
void unref(kest_exec_ctx *exec_ctx, FailingEndpoint *f) {
  if (f->refs.fetch_sub(1) != 1) return;
  kest_endpoint_destroy(exec_ctx, f->inner);
  zup_slice_buffer_destroy(&f->pending);
  zup_slice_buffer_destroy(&f->inner_in);
  f->~FailingEndpoint();
  zup_free(f);
}

// Moves up to the chunk size from pending into the read's buffer, one slot per piece.
void hand_out(FailingEndpoint *f) {
  size_t n = f->pending.length;
  // With 10 bytes pending and a read_chunk of 4, three reads get 4, 4 and 2 bytes, the last two
  // without touching the inner endpoint.
  if (f->options.read_chunk != 0 && f->options.read_chunk < n) n = f->options.read_chunk;
  zup_slice_buffer piece;
  zup_slice_buffer_init(&piece);
  zup_slice_buffer_move_first(&f->pending, n, &piece);
  while (piece.count > 0) {
    zup_slice s = zup_slice_buffer_take_first(&piece);
    const size_t len = ZUP_SLICE_LENGTH(s);
    // A null refcount marks a slice that is already inline. The bytes are copied before the unref,
    // which may free them.
    if (f->options.inline_small_pieces && len <= ZUP_SLICE_INLINED_SIZE && s.refcount != nullptr) {
      zup_slice copy = zup_slice_malloc(len);
      memcpy(ZUP_SLICE_START_PTR(copy), ZUP_SLICE_START_PTR(s), len);
      zup_slice_unref(s);
      s = copy;
    }
    zup_slice_buffer_add_indexed(f->read_out, s);
  }
  zup_slice_buffer_destroy(&piece);
}

// Clears read_cb before queueing the closure, so that the callback can start the next read without
// tripping the assertion in ep_read.
void finish_read(kest_exec_ctx *exec_ctx, FailingEndpoint *f, bool success) {
  kest_closure *cb = f->read_cb;
  f->read_cb = nullptr;
  f->read_out = nullptr;
  kest_exec_ctx_enqueue(exec_ctx, cb, success, nullptr);
}

void on_inner_read(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  FailingEndpoint *f = static_cast<FailingEndpoint *>(arg);
  if (success) {
    zup_slice_buffer_move_into(&f->inner_in, &f->pending);
    hand_out(f);
  } else {
    // Bytes that came with a failed read are dropped; the caller's buffer stays empty, as ep_read
    // left it.
    zup_slice_buffer_reset_and_unref(&f->inner_in);
  }
  finish_read(exec_ctx, f, success);
  // Has to come last, since it may free f.
  unref(exec_ctx, f);
}

void ep_read(kest_exec_ctx *exec_ctx, kest_endpoint *ep, zup_slice_buffer *slices,
             kest_closure *cb) {
  FailingEndpoint *f = of(ep);
  ZUP_ASSERT(f->read_cb == nullptr && "one read at a time");
  zup_slice_buffer_reset_and_unref(slices);
  f->read_out = slices;
  f->read_cb = cb;
  const int n = ++f->reads;
  // The count already includes this read, so a fail_read_from of 3 lets two reads through and
  // fails the third, even if pending still holds bytes.
  if (f->options.fail_read_from != 0 && n >= f->options.fail_read_from) {
    finish_read(exec_ctx, f, false);
    return;
  }
  if (f->pending.length > 0) {
    hand_out(f);
    finish_read(exec_ctx, f, true);
    return;
  }
  // Taken before the inner read starts, because on_inner_read gives this reference back.
  f->refs++;
  kest_endpoint_read(exec_ctx, f->inner, &f->inner_in, &f->on_inner_read);
}

void ep_write(kest_exec_ctx *exec_ctx, kest_endpoint *ep, zup_slice_buffer *slices,
              kest_closure *cb) {
  FailingEndpoint *f = of(ep);
  const int n = ++f->writes;
  if (f->options.fail_write_from != 0 && n >= f->options.fail_write_from) {
    kest_exec_ctx_enqueue(exec_ctx, cb, false, nullptr);
    return;
  }
  kest_endpoint_write(exec_ctx, f->inner, slices, cb);
}

void ep_add_to_pollset(kest_exec_ctx *exec_ctx, kest_endpoint *ep, kest_pollset *pollset) {
  kest_endpoint_add_to_pollset(exec_ctx, of(ep)->inner, pollset);
}

void ep_add_to_pollset_set(kest_exec_ctx *exec_ctx, kest_endpoint *ep,
                           kest_pollset_set *pollset_set) {
  kest_endpoint_add_to_pollset_set(exec_ctx, of(ep)->inner, pollset_set);
}

void ep_shutdown(kest_exec_ctx *exec_ctx, kest_endpoint *ep) {
  kest_endpoint_shutdown(exec_ctx, of(ep)->inner);
}

void ep_destroy(kest_exec_ctx *exec_ctx, kest_endpoint *ep) { unref(exec_ctx, of(ep)); }

char *ep_get_peer(kest_endpoint *ep) { return kest_endpoint_get_peer(of(ep)->inner); }

constexpr kest_endpoint_vtable kVtable = {
    ep_read,     ep_write,   ep_add_to_pollset, ep_add_to_pollset_set,
    ep_shutdown, ep_destroy, ep_get_peer};

}  // namespace

kest_endpoint *CreateFailingEndpoint(kest_endpoint *inner, const FailingEndpointOptions &options) {
  FailingEndpoint *f = new (zup_malloc(sizeof(FailingEndpoint))) FailingEndpoint;
  f->base.vtable = &kVtable;
  f->inner = inner;
  f->options = options;
  zup_slice_buffer_init(&f->pending);
  zup_slice_buffer_init(&f->inner_in);
  kest_closure_init(&f->on_inner_read, on_inner_read, f);
  return &f->base;
}

int FailingEndpointReads(kest_endpoint *ep) { return of(ep)->reads; }
int FailingEndpointWrites(kest_endpoint *ep) { return of(ep)->writes; }

}  // namespace kest_test
