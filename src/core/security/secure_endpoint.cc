/*
 * Wraps an endpoint so that plaintext given to a write reaches inner as protected frames, and
 * protected bytes read from inner reach the caller as plaintext. A read first takes the
 * handshake's leftover bytes or the protector's held output, then goes to inner;
 * on_inner_read_done unprotects what came and either finishes the read or asks inner again. A
 * write protects the slices, flushes the protector and passes the result to inner. Both directions
 * share one protector, locked per call, and each fills its own staging slice. The record is
 * reference counted, and a pending read holds a reference.
 */
#include "src/core/security/secure_endpoint.h"

#include <kest/support/alloc.h>
#include <kest/support/log.h>
#include <kest/support/slice_buffer.h>
#include <kest/support/sync.h>

#include "src/core/debug/trace.h"
#include "src/core/support/string.h"

int kest_trace_secure_endpoint = 0;

namespace {

// Unprotected and protected bytes are staged in slices of this size, handed over whole.
constexpr size_t kStagingBufferSize = 8192;

struct secure_endpoint {
  // Stays first: the vtable functions cast kest_endpoint * straight to secure_endpoint *.
  kest_endpoint base;
  kest_endpoint *inner;
  tsi_frame_protector *protector;
  zup_mu protector_mu;
  // One slot, with read_target, for the pending read: a second read must not start before this one
  // has finished.
  kest_closure *read_done;
  kest_closure on_inner_read;
  zup_slice_buffer *read_target;
  zup_slice_buffer protected_in;
  zup_slice_buffer leftover_bytes;
  zup_slice read_staging;
  zup_slice write_staging;
  zup_slice_buffer protected_out;
  // One reference for the owner, dropped by secure_ep_destroy, and one for a pending read, dropped
  // by finish_read.
  zup_refcount refs;
  // Whether the protector was asked for output with no input yet: records that arrive
  // with the peer's last handshake bytes can be held inside it.
  bool protector_drained;
};

// Held for a single protector call, so that a read and a write can take turns on the one
// protector. The staging slices are not covered: each belongs to one direction.
class ProtectorLock {
 public:
  explicit ProtectorLock(secure_endpoint *ep) : mu_(&ep->protector_mu) { zup_mu_lock(mu_); }
  ~ProtectorLock() { zup_mu_unlock(mu_); }
  ProtectorLock(const ProtectorLock &) = delete;
  ProtectorLock &operator=(const ProtectorLock &) = delete;

 private:
  zup_mu *mu_;
};

// Runs once the last reference is gone, so no read is pending. read_target is not released here:
// it is the caller's buffer, and finish_read has already cleared it.
void destroy_record(kest_exec_ctx *exec_ctx, secure_endpoint *ep) {
  kest_endpoint_destroy(exec_ctx, ep->inner);
  tsi_frame_protector_destroy(ep->protector);
  zup_slice_buffer_destroy(&ep->leftover_bytes);
  zup_slice_unref(ep->read_staging);
  zup_slice_unref(ep->write_staging);
  zup_slice_buffer_destroy(&ep->protected_out);
  zup_slice_buffer_destroy(&ep->protected_in);
  zup_mu_destroy(&ep->protector_mu);
  zup_free(ep);
}

void secure_endpoint_unref(kest_exec_ctx *exec_ctx, secure_endpoint *ep) {
  if (zup_unref(&ep->refs)) destroy_record(exec_ctx, ep);
}

// Only sizes: the bytes are plaintext and carry credentials (bearer tokens and the
// like), which must never reach a log.
void trace_slices(secure_endpoint *ep, const char *what, const zup_slice_buffer *slices) {
  if (!kest_tracer_flag_get(&kest_trace_secure_endpoint)) return;
  for (size_t i = 0; i < slices->count; i++) {
    zup_log(ZUP_DEBUG, "%s %p: %zu bytes", what, static_cast<void *>(ep),
            ZUP_SLICE_LENGTH(slices->slices[i]));
  }
}

// Hands the filled part [start, cur) of a staging slice to out and starts a new one.
void flush_staging(zup_slice *staging, uint8_t **cur, uint8_t **end, zup_slice_buffer *out) {
  size_t filled = static_cast<size_t>(*cur - ZUP_SLICE_START_PTR(*staging));
  zup_slice_buffer_add(out, zup_slice_split_head(staging, filled));
  zup_slice_unref(*staging);
  *staging = zup_slice_malloc(kStagingBufferSize);
  *cur = ZUP_SLICE_START_PTR(*staging);
  *end = ZUP_SLICE_END_PTR(*staging);
}

// Ends a read, good or failed. The callback is queued before the unref, which may free ep, so
// callers must not touch ep afterwards.
void finish_read(kest_exec_ctx *exec_ctx, secure_endpoint *ep, bool success) {
  trace_slices(ep, "READ", ep->read_target);
  ep->read_target = nullptr;
  kest_exec_ctx_enqueue(exec_ctx, ep->read_done, success, nullptr);
  secure_endpoint_unref(exec_ctx, ep);
}

// Unprotects in_left bytes at in into the read staging slice [*cur, *end), handing
// full staging slices to the caller's buffer. With no input it still asks the
// protector once for what it holds. False after a decryption error.
bool unprotect_slice(secure_endpoint *ep, const uint8_t *in, size_t in_left, uint8_t **cur,
                     uint8_t **end) {
  bool keep_draining = in_left == 0;
  while (in_left > 0 || keep_draining) {
    // Going in, consumed and produced hold the bytes on offer and the room left; coming out, the
    // bytes taken and written. A call may take input and produce nothing while a frame is
    // incomplete.
    size_t consumed = in_left;
    size_t produced = static_cast<size_t>(*end - *cur);
    tsi_result result;
    {
      ProtectorLock lock(ep);
      result = tsi_frame_protector_unprotect(ep->protector, in, &consumed, *cur, &produced);
    }
    if (result != TSI_OK) {
      zup_log(ZUP_ERROR, "Decryption error: %s", tsi_result_to_string(result));
      return false;
    }
    in += consumed;
    in_left -= consumed;
    *cur += produced;
    // Output can remain when the input is used up, so the loop goes on until a call produces
    // nothing. With 20000 bytes of plaintext and a fresh staging slice, two full slices of 8192 go
    // to read_target and 3616 bytes stay in staging for on_inner_read_done to hand over.
    keep_draining = produced > 0;
    if (*cur == *end) {
      // Bytes may still wait inside the protector: ask once more.
      flush_staging(&ep->read_staging, cur, end, ep->read_target);
      keep_draining = true;
    }
  }
  return true;
}

// Also called directly by secure_ep_read with success true, when protected_in holds the leftover
// bytes or nothing at all.
void on_inner_read_done(kest_exec_ctx *exec_ctx, void *arg, bool success) {
  secure_endpoint *ep = static_cast<secure_endpoint *>(arg);
  if (!success) {
    zup_slice_buffer_reset_and_unref(ep->read_target);
    finish_read(exec_ctx, ep, false);
    return;
  }
  uint8_t *cur = ZUP_SLICE_START_PTR(ep->read_staging);
  uint8_t *end = ZUP_SLICE_END_PTR(ep->read_staging);
  bool failed = false;
  // Must come before the loop over protected_in, since what the protector holds came earlier in
  // the stream.
  if (!ep->protector_drained) {
    ep->protector_drained = true;
    // The protector interface refuses a NULL input even when it is empty.
    static const uint8_t kNoInput = 0;
    failed = !unprotect_slice(ep, &kNoInput, 0, &cur, &end);
  }
  for (size_t i = 0; i < ep->protected_in.count && !failed; i++) {
    zup_slice encrypted = ep->protected_in.slices[i];
    failed = !unprotect_slice(ep, ZUP_SLICE_START_PTR(encrypted), ZUP_SLICE_LENGTH(encrypted), &cur,
                              &end);
  }
  if (!failed && cur != ZUP_SLICE_START_PTR(ep->read_staging)) {
    size_t filled = static_cast<size_t>(cur - ZUP_SLICE_START_PTR(ep->read_staging));
    // The unfilled tail stays as read_staging for the next read: after 100 bytes in a new slice,
    // 8092 remain. The test above keeps an empty slice out of read_target.
    zup_slice_buffer_add(ep->read_target, zup_slice_split_head(&ep->read_staging, filled));
  }
  // Emptied before the outcome is looked at, so that a retry or the next read does not unprotect
  // the same bytes twice.
  zup_slice_buffer_reset_and_unref(&ep->protected_in);
  // Plaintext from frames before the bad one is dropped too: a failed read delivers no bytes.
  if (failed) {
    zup_slice_buffer_reset_and_unref(ep->read_target);
    finish_read(exec_ctx, ep, false);
    return;
  }
  if (ep->read_target->length == 0) {
    // Only part of a frame came: success must carry bytes, so wait for more.
    kest_endpoint_read(exec_ctx, ep->inner, &ep->protected_in, &ep->on_inner_read);
    return;
  }
  finish_read(exec_ctx, ep, true);
}

void secure_ep_read(kest_exec_ctx *exec_ctx, kest_endpoint *base, zup_slice_buffer *slices,
                    kest_closure *cb) {
  secure_endpoint *ep = reinterpret_cast<secure_endpoint *>(base);
  ep->read_done = cb;
  ep->read_target = slices;
  zup_slice_buffer_reset_and_unref(slices);
  zup_ref(&ep->refs);
  if (ep->leftover_bytes.count > 0) {
    // Only the first read gets here, as nothing refills leftover_bytes; protected_in is still
    // empty then, so the swap leaves leftover_bytes empty.
    zup_slice_buffer_swap(&ep->leftover_bytes, &ep->protected_in);
    ZUP_ASSERT(ep->leftover_bytes.count == 0);
    // The callback is queued, never run here.
    on_inner_read_done(exec_ctx, ep, true);
    return;
  }
  if (!ep->protector_drained) {
    // Serves what the protector already holds, or goes on to read inner.
    on_inner_read_done(exec_ctx, ep, true);
    return;
  }
  kest_endpoint_read(exec_ctx, ep->inner, &ep->protected_in, &ep->on_inner_read);
}

// Drops what was already protected, so inner gets no part of the failed write. cb is queued, not
// called.
void fail_write(kest_exec_ctx *exec_ctx, secure_endpoint *ep, kest_closure *cb) {
  zup_slice_buffer_reset_and_unref(&ep->protected_out);
  kest_exec_ctx_enqueue(exec_ctx, cb, false, nullptr);
}

void secure_ep_write(kest_exec_ctx *exec_ctx, kest_endpoint *base, zup_slice_buffer *slices,
                     kest_closure *cb) {
  secure_endpoint *ep = reinterpret_cast<secure_endpoint *>(base);
  zup_slice_buffer_reset_and_unref(&ep->protected_out);
  trace_slices(ep, "WRITE", slices);
  uint8_t *cur = ZUP_SLICE_START_PTR(ep->write_staging);
  uint8_t *end = ZUP_SLICE_END_PTR(ep->write_staging);
  for (size_t i = 0; i < slices->count; i++) {
    zup_slice plain = slices->slices[i];
    const uint8_t *in = ZUP_SLICE_START_PTR(plain);
    size_t in_left = ZUP_SLICE_LENGTH(plain);
    while (in_left > 0) {
      size_t consumed = in_left;
      size_t produced = static_cast<size_t>(end - cur);
      tsi_result result;
      {
        ProtectorLock lock(ep);
        result = tsi_frame_protector_protect(ep->protector, in, &consumed, cur, &produced);
      }
      if (result != TSI_OK) {
        zup_log(ZUP_ERROR, "Encryption error: %s", tsi_result_to_string(result));
        fail_write(exec_ctx, ep, cb);
        return;
      }
      in += consumed;
      in_left -= consumed;
      cur += produced;
      if (cur == end) flush_staging(&ep->write_staging, &cur, &end, &ep->protected_out);
    }
  }
  size_t still_pending = 0;
  // The protector may keep plaintext back until a frame is full; flushing forces it out. If 300
  // bytes are due and staging has room for 100, the first pass fills and hands over the slice and
  // the second writes the other 200 into a new one.
  do {
    size_t produced = static_cast<size_t>(end - cur);
    tsi_result result;
    {
      ProtectorLock lock(ep);
      result = tsi_frame_protector_protect_flush(ep->protector, cur, &produced, &still_pending);
    }
    if (result != TSI_OK) {
      zup_log(ZUP_ERROR, "Encryption error: %s", tsi_result_to_string(result));
      fail_write(exec_ctx, ep, cb);
      return;
    }
    cur += produced;
    if (cur == end) flush_staging(&ep->write_staging, &cur, &end, &ep->protected_out);
  } while (still_pending > 0);
  if (cur != ZUP_SLICE_START_PTR(ep->write_staging)) {
    size_t filled = static_cast<size_t>(cur - ZUP_SLICE_START_PTR(ep->write_staging));
    zup_slice_buffer_add(&ep->protected_out, zup_slice_split_head(&ep->write_staging, filled));
  }
  // cb goes straight to inner, which reports the outcome. protected_out belongs to ep and must
  // stay untouched until then, so writes go one at a time.
  kest_endpoint_write(exec_ctx, ep->inner, &ep->protected_out, cb);
}

void secure_ep_add_to_pollset(kest_exec_ctx *exec_ctx, kest_endpoint *base, kest_pollset *pollset) {
  secure_endpoint *ep = reinterpret_cast<secure_endpoint *>(base);
  kest_endpoint_add_to_pollset(exec_ctx, ep->inner, pollset);
}

void secure_ep_add_to_pollset_set(kest_exec_ctx *exec_ctx, kest_endpoint *base,
                                  kest_pollset_set *pollset_set) {
  secure_endpoint *ep = reinterpret_cast<secure_endpoint *>(base);
  kest_endpoint_add_to_pollset_set(exec_ctx, ep->inner, pollset_set);
}

// Only inner is shut down; ep's buffers and references stay until it is destroyed.
void secure_ep_shutdown(kest_exec_ctx *exec_ctx, kest_endpoint *base) {
  secure_endpoint *ep = reinterpret_cast<secure_endpoint *>(base);
  kest_endpoint_shutdown(exec_ctx, ep->inner);
}

// Drops the owner's reference. With a read pending, inner and the protector live on until
// finish_read.
void secure_ep_destroy(kest_exec_ctx *exec_ctx, kest_endpoint *base) {
  secure_endpoint_unref(exec_ctx, reinterpret_cast<secure_endpoint *>(base));
}

char *secure_ep_get_peer(kest_endpoint *base) {
  secure_endpoint *ep = reinterpret_cast<secure_endpoint *>(base);
  return kest_endpoint_get_peer(ep->inner);
}

// Filled by position: the order must match the fields of kest_endpoint_vtable.
constexpr kest_endpoint_vtable kSecureEndpointVtable = {
    secure_ep_read,     secure_ep_write,   secure_ep_add_to_pollset, secure_ep_add_to_pollset_set,
    secure_ep_shutdown, secure_ep_destroy, secure_ep_get_peer,
};

}  // namespace

kest_endpoint *kest_secure_endpoint_create(tsi_frame_protector *protector, kest_endpoint *inner,
                                           zup_slice *leftover_slices, size_t leftover_count) {
  secure_endpoint *ep = static_cast<secure_endpoint *>(zup_malloc(sizeof(secure_endpoint)));
  ep->base.vtable = &kSecureEndpointVtable;
  ep->inner = inner;
  ep->protector = protector;
  zup_slice_buffer_init(&ep->leftover_bytes);
  for (size_t i = 0; i < leftover_count; i++) {
    zup_slice_buffer_add(&ep->leftover_bytes, zup_slice_ref(leftover_slices[i]));
  }
  ep->write_staging = zup_slice_malloc(kStagingBufferSize);
  ep->read_staging = zup_slice_malloc(kStagingBufferSize);
  zup_slice_buffer_init(&ep->protected_out);
  zup_slice_buffer_init(&ep->protected_in);
  kest_closure_init(&ep->on_inner_read, on_inner_read_done, ep);
  zup_mu_init(&ep->protector_mu);
  ep->read_done = nullptr;
  ep->read_target = nullptr;
  zup_ref_init(&ep->refs, 1);
  ep->protector_drained = false;
  return &ep->base;
}
