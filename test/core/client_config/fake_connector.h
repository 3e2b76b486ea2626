/*
 * Lets a test drive subchannels step by step through the connector and transport vtables, with no
 * network or real waiting. A subchannel from MakeSubchannel asks its FakeConnector to connect; the
 * attempt is only recorded, and later Fail or Succeed fills in the result and queues the notify
 * closure. Succeed hands over a FakeTransport that starts READY and then changes state through
 * SetState. Closures are queued on the exec_ctx, so a test must flush it before it looks at the
 * results. FakeTime has to be installed before a subchannel needs the clock or a retry timer.
 */
#ifndef KEST_TEST_CORE_CLIENT_CONFIG_FAKE_CONNECTOR_H
#define KEST_TEST_CORE_CLIENT_CONFIG_FAKE_CONNECTOR_H

// Subchannels without sockets: a connector whose attempts the test ends by hand, a
// transport whose connectivity the test sets, and a clock and retry timer that only
// move when the test says so.

#include <string.h>

#include <vector>

#include <gtest/gtest.h>
#include <kest/support/alloc.h>
#include <kest/support/sync.h>

#include "src/core/client_config/connector.h"
#include "src/core/client_config/subchannel.h"
#include "src/core/transport/connectivity_state.h"

namespace kest_test {

// A transport that carries no streams: the test moves its state; pings succeed.
struct FakeTransport {
  // Must stay the first member: the vtable functions cast the kest_transport pointer straight back
  // to FakeTransport.
  kest_transport base;
  kest_connectivity_state_tracker tracker;
  // Guards tracker and stream_ops.
  zup_mu mu;
  // Borrowed from the creator, which must outlive the transport because FakeDestroy writes through
  // it.
  int *destroyed_count;
  /* Stream ops in the order they arrived; each is then failed. */
  std::vector<kest_transport_stream_op> stream_ops;

  static FakeTransport *Create(int *destroyed_count);
  void SetState(kest_exec_ctx *exec_ctx, kest_connectivity_state state) {
    zup_mu_lock(&mu);
    kest_connectivity_state_set(exec_ctx, &tracker, state, "test");
    zup_mu_unlock(&mu);
  }
};

inline int FakeInitStream(kest_exec_ctx *, kest_transport *, kest_stream *, kest_stream_refcount *,
                          const void *) {
  return 0;
}
inline void FakeSetPollset(kest_exec_ctx *, kest_transport *, kest_stream *, kest_pollset *) {}
// The op is copied into the record before it is failed, and the lock is released first so that
// finishing the op never runs under mu.
inline void FakePerformStreamOp(kest_exec_ctx *exec_ctx, kest_transport *self, kest_stream *,
                                kest_transport_stream_op *op) {
  FakeTransport *t = reinterpret_cast<FakeTransport *>(self);
  zup_mu_lock(&t->mu);
  t->stream_ops.push_back(*op);
  zup_mu_unlock(&t->mu);
  kest_transport_stream_op_finish_with_failure(exec_ctx, op);
}
// Acts on connectivity watches and pings alone. The watch is registered under the same lock as
// SetState, so a state change cannot slip in halfway through.
inline void FakePerformOp(kest_exec_ctx *exec_ctx, kest_transport *self, kest_transport_op *op) {
  FakeTransport *t = reinterpret_cast<FakeTransport *>(self);
  zup_mu_lock(&t->mu);
  if (op->on_connectivity_state_change != nullptr) {
    kest_connectivity_state_notify_on_state_change(exec_ctx, &t->tracker, op->connectivity_state,
                                                   op->on_connectivity_state_change);
  }
  zup_mu_unlock(&t->mu);
  if (op->send_ping != nullptr) kest_exec_ctx_enqueue(exec_ctx, op->send_ping, true, nullptr);
  kest_exec_ctx_enqueue(exec_ctx, op->on_consumed, true, nullptr);
}
inline void FakeDestroyStream(kest_exec_ctx *, kest_transport *, kest_stream *) {}
// The counter is reached through t, so it has to be raised before the delete.
inline void FakeDestroy(kest_exec_ctx *exec_ctx, kest_transport *self) {
  FakeTransport *t = reinterpret_cast<FakeTransport *>(self);
  (*t->destroyed_count)++;
  kest_connectivity_state_destroy(exec_ctx, &t->tracker);
  zup_mu_destroy(&t->mu);
  delete t;
}
inline char *FakeGetPeer(kest_exec_ctx *, kest_transport *) { return zup_strdup("fake"); }

// Filled by position, so the order must match the fields of kest_transport_vtable.
inline const kest_transport_vtable kFakeTransportVtable = {16,
                                                           FakeInitStream,
                                                           FakeSetPollset,
                                                           FakePerformStreamOp,
                                                           FakePerformOp,
                                                           FakeDestroyStream,
                                                           FakeDestroy,
                                                           FakeGetPeer};

inline FakeTransport *FakeTransport::Create(int *destroyed_count) {
  FakeTransport *t = new FakeTransport;
  t->base.vtable = &kFakeTransportVtable;
  // Starting at READY means a successful attempt yields a usable connection without a call to
  // SetState.
  kest_connectivity_state_init(&t->tracker, KEST_CHANNEL_READY, "fake_transport");
  zup_mu_init(&t->mu);
  t->destroyed_count = destroyed_count;
  return t;
}

// A connector whose attempts stay pending until the test ends them.
struct FakeConnector {
  // First member for the same reason as in FakeTransport: the connector functions cast this
  // pointer back.
  kest_connector base;
  // Starts at 1 for the test's own reference, so a balanced run ends at 1 again.
  int refs = 1;
  int shutdowns = 0;
  struct Attempt {
    kest_connect_in_args in;
    // Result slot owned by whoever asked for the connection; it must stay valid until Fail or
    // Succeed writes it.
    kest_connect_out_args *out;
    kest_closure *notify;
    bool done;
  };
  // Finished attempts stay in the list, so size() is the number ever started, while pending()
  // counts those still open.
  std::vector<Attempt> attempts;
  // Entries are not removed when a transport is destroyed, so use one only while its connection is
  // still referenced.
  std::vector<FakeTransport *> transports;
  int transports_destroyed = 0;

  static FakeConnector *Create();
  size_t pending() const {
    size_t n = 0;
    for (const Attempt &a : attempts) n += !a.done;
    return n;
  }
  // Needs at least one attempt. The reference is good only until the next connect, which may move
  // the vector's storage.
  Attempt &Last() { return attempts.back(); }
  // Ends the last attempt without a transport; notify runs from exec_ctx.
  void Fail(kest_exec_ctx *exec_ctx) {
    Attempt &a = Last();
    ASSERT_FALSE(a.done);
    a.done = true;
    // A null transport is what marks the failure: notify gets true here just as it does in
    // Succeed.
    memset(a.out, 0, sizeof(*a.out));
    kest_exec_ctx_enqueue(exec_ctx, a.notify, true, nullptr);
  }
  // Ends the last attempt with a new fake transport.
  FakeTransport *Succeed(kest_exec_ctx *exec_ctx) {
    Attempt &a = Last();
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_FALSE(a.done);
    a.done = true;
    FakeTransport *t = FakeTransport::Create(&transports_destroyed);
    transports.push_back(t);
    memset(a.out, 0, sizeof(*a.out));
    a.out->transport = &t->base;
    kest_exec_ctx_enqueue(exec_ctx, a.notify, true, nullptr);
    return t;
  }
};

inline void FakeConnectorRef(kest_connector *c) { reinterpret_cast<FakeConnector *>(c)->refs++; }
// The test owns the record: the count only shows that references balance.
inline void FakeConnectorUnref(kest_exec_ctx *, kest_connector *c) {
  reinterpret_cast<FakeConnector *>(c)->refs--;
}
inline void FakeConnectorShutdown(kest_exec_ctx *, kest_connector *c) {
  reinterpret_cast<FakeConnector *>(c)->shutdowns++;
}
inline void FakeConnectorConnect(kest_exec_ctx *, kest_connector *c, const kest_connect_in_args *in,
                                 kest_connect_out_args *out, kest_closure *notify) {
  reinterpret_cast<FakeConnector *>(c)->attempts.push_back({*in, out, notify, false});
}

inline const kest_connector_vtable kFakeConnectorVtable = {
    FakeConnectorRef, FakeConnectorUnref, FakeConnectorShutdown, FakeConnectorConnect};

inline FakeConnector *FakeConnector::Create() {
  FakeConnector *c = new FakeConnector;
  c->base.vtable = &kFakeConnectorVtable;
  return c;
}

// The clock that subchannels read, in milliseconds, and their retry timers, which
// fire only through FireRetry.
struct FakeTime {
  // One value for the whole process. Install does not reset it, so time carries on from one test
  // to the next.
  static int64_t &Millis() {
    static int64_t ms = 1000000;
    return ms;
  }
  static zup_timespec Now() { return zup_time_from_millis(Millis(), ZUP_CLOCK_MONOTONIC); }
  struct Timer {
    zup_timespec deadline;
    kest_closure_cb cb;
    void *arg;
  };
  // Kept in the order of arming, not of deadline.
  static std::vector<Timer> &Timers() {
    static std::vector<Timer> timers;
    return timers;
  }
  static void Arm(kest_exec_ctx *, kest_timer *, zup_timespec deadline, kest_closure_cb cb,
                  void *arg, zup_timespec) {
    Timers().push_back({deadline, cb, arg});
  }
  static int64_t ToMillis(zup_timespec t) {
    // Drops anything below a millisecond: 2 s and 500999999 ns give 2500.
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  }
  // Moves the clock to the oldest armed timer's deadline and fires it.
  static void FireRetry(kest_exec_ctx *exec_ctx, bool success = true) {
    ASSERT_FALSE(Timers().empty());
    // Copied out and erased before the callback runs, since the callback may arm a new timer and
    // change the vector.
    Timer t = Timers().front();
    Timers().erase(Timers().begin());
    // The clock never moves back: at 1000000 a deadline of 1001000 moves it to 1001000, but a
    // later timer due at 1000500 leaves it there.
    if (ToMillis(t.deadline) > Millis()) Millis() = ToMillis(t.deadline);
    t.cb(exec_ctx, t.arg, success);
  }
  static void Install() {
    // Drops timers left by an earlier test, whose arguments may no longer exist.
    Timers().clear();
    kest_subchannel_set_clock_for_testing(Now);
    kest_subchannel_set_timer_for_testing(Arm);
  }
  static void Uninstall() {
    kest_subchannel_set_clock_for_testing(nullptr);
    kest_subchannel_set_timer_for_testing(nullptr);
  }
};

inline kest_subchannel *MakeSubchannel(FakeConnector *connector, int port,
                                       const kest_channel_args *args = nullptr) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  // The port alone tells the addresses apart, and only its low 16 bits count: 65537 would become
  // 1.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  kest_subchannel_args sargs;
  memset(&sargs, 0, sizeof(sargs));
  sargs.args = args;
  sargs.addr = reinterpret_cast<struct sockaddr *>(&addr);
  sargs.addr_len = sizeof(addr);
  return kest_subchannel_create(&connector->base, &sargs);
}

// A closure that counts its runs and keeps the last success flag.
struct Notified {
  // The closure holds this address, so a Notified must not be moved or go out of scope while its
  // closure is waiting to run.
  Notified() { kest_closure_init(&closure, Run, this); }
  static void Run(kest_exec_ctx *, void *arg, bool success) {
    Notified *n = static_cast<Notified *>(arg);
    n->count++;
    n->success = success;
  }
  kest_closure closure;
  int count = 0;
  bool success = false;
};

}  // namespace kest_test

#endif
