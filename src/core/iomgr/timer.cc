/*
 * Queues timer closures once their deadlines pass, with the timers split by address over shards. A
 * shard keeps near deadlines in a heap and the rest on an unsorted list, which is scanned only
 * when the heap runs empty and the horizon is reached. A check takes shards from the front of an
 * array sorted by earliest deadline until none is due. Locks nest as check, then shard order, then
 * shard, so arming drops the shard's lock before it takes the order lock.
 */
#include "src/core/iomgr/timer.h"

#include <kest/support/log.h>
#include <kest/support/sync.h>

#include "src/core/iomgr/iocp.h"
#include "src/core/iomgr/time_averaged_stats.h"
#include "src/core/iomgr/timer_heap.h"

namespace {

// Spreads arming and cancelling over independent locks.
constexpr int kNumShards = 32;

// Refill step = average timer length * this; clamped below.
constexpr double kAddDeadlineScale = 0.33;
// Bounds of the refill step: small enough to keep the heap short, large enough that a
// refill is not needed on every pass.
constexpr double kMinQueueWindowDuration = 0.01;
constexpr double kMaxQueueWindowDuration = 1.0;

// Heap deadlines are earlier than heap_horizon and overflow deadlines are not. The horizon only
// moves forward, so a listed timer can move to the heap but never back.
struct kest_timer_shard {
  zup_mu mu;
  kest_time_averaged_stats stats;
  zup_timespec heap_horizon;       // timers with an earlier deadline go to the heap
  zup_timespec earliest_deadline;  // key in g_shard_order; under g_shard_order_mu
  uint32_t queue_position;         // index in g_shard_order; under g_shard_order_mu
  kest_timer_heap heap;
  kest_timer overflow;  // sentinel of a circular list
};

kest_timer_shard g_timer_shards[kNumShards];
kest_timer_shard *g_shard_order[kNumShards];  // ascending earliest_deadline
zup_mu g_shard_order_mu;
zup_mu g_timer_check_mu;
zup_clock_type g_clock_type;

// Arming and cancelling both derive the shard from the address, so a pending timer must not move.
// The mask needs a power-of-two shard count: address 0x1230 gives (0x123 ^ 0x9 ^ 0) & 31 = 10.
kest_timer_shard *shard_of(kest_timer *timer) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(timer);
  return &g_timer_shards[((a >> 4) ^ (a >> 9) ^ (a >> 14)) & (kNumShards - 1)];
}

bool earlier(zup_timespec a, zup_timespec b) { return zup_time_cmp(a, b) < 0; }

double ts_to_seconds(zup_timespec ts) { return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9; }

// The two literals repeat the clamp bounds and must change with them. Past deadlines can make d
// negative, which also yields 10 ms; 0.5 becomes 0 s and 500000000 ns.
zup_timespec seconds_to_span(double d) {
  if (d < kMinQueueWindowDuration) return zup_time_from_nanos(10000000, ZUP_TIMESPAN);
  if (d > kMaxQueueWindowDuration) return zup_time_from_seconds(1, ZUP_TIMESPAN);
  zup_timespec span = zup_time_0(ZUP_TIMESPAN);
  span.tv_sec = static_cast<int64_t>(d);
  span.tv_nsec = static_cast<int32_t>((d - static_cast<double>(span.tv_sec)) * 1e9);
  return span;
}

// With an empty heap the horizon stands in, because listed timers may fall due from that moment
// and the shard has to be visited to refill.
zup_timespec compute_min_deadline(kest_timer_shard *shard) {
  return kest_timer_heap_is_empty(&shard->heap) ? shard->heap_horizon
                                                : kest_timer_heap_top(&shard->heap)->deadline;
}

void list_join(kest_timer *head, kest_timer *timer) {
  timer->next = head;
  timer->prev = head->prev;
  timer->next->prev = timer->prev->next = timer;
}

void list_remove(kest_timer *timer) {
  timer->next->prev = timer->prev;
  timer->prev->next = timer->next;
}

// Keeps g_shard_order[i]->queue_position == i, on which note_deadline_change relies to find its
// neighbours.
void swap_adjacent_shards_in_queue(uint32_t first) {
  kest_timer_shard *tmp = g_shard_order[first];
  g_shard_order[first] = g_shard_order[first + 1];
  g_shard_order[first + 1] = tmp;
  g_shard_order[first]->queue_position = first;
  g_shard_order[first + 1]->queue_position = first + 1;
}

// Under g_shard_order_mu; equal deadlines never swap.
void note_deadline_change(kest_timer_shard *shard) {
  // Only this shard can be out of place, so neighbour swaps restore the order. With keys 5, 7, 9,
  // changing 9 to 6 swaps it once, giving 5, 6, 7.
  while (shard->queue_position > 0 &&
         earlier(shard->earliest_deadline,
                 g_shard_order[shard->queue_position - 1]->earliest_deadline)) {
    swap_adjacent_shards_in_queue(shard->queue_position - 1);
  }
  while (shard->queue_position < kNumShards - 1 &&
         earlier(g_shard_order[shard->queue_position + 1]->earliest_deadline,
                 shard->earliest_deadline)) {
    swap_adjacent_shards_in_queue(shard->queue_position);
  }
}

// Under the shard's mu, heap empty: moves the next batch from the overflow list.
bool refill_queue(kest_timer_shard *shard, zup_timespec now) {
  // Before the horizon no listed timer can be due, so the scan is skipped.
  if (zup_time_cmp(now, shard->heap_horizon) < 0) return false;
  const double window = kest_time_averaged_stats_update_average(&shard->stats) * kAddDeadlineScale;
  // Starting from the later of the two keeps the new horizon ahead of now after a long gap:
  // horizon 10, now 12.5 and a step of 1 give 13.5.
  shard->heap_horizon =
      zup_time_add(zup_time_max(now, shard->heap_horizon), seconds_to_span(window));
  for (kest_timer *timer = shard->overflow.next; timer != &shard->overflow;) {
    kest_timer *next = timer->next;
    if (earlier(timer->deadline, shard->heap_horizon)) {
      list_remove(timer);
      kest_timer_heap_add(&shard->heap, timer);
    }
    timer = next;
  }
  return !kest_timer_heap_is_empty(&shard->heap);
}

// Under the shard's mu: queues every due timer of the shard.
int pop_timers(kest_exec_ctx *exec_ctx, kest_timer_shard *shard, zup_timespec now,
               zup_timespec *new_min_deadline, bool success) {
  int n = 0;
  zup_mu_lock(&shard->mu);
  for (;;) {
    if (kest_timer_heap_is_empty(&shard->heap) && !refill_queue(shard, now)) break;
    kest_timer *timer = kest_timer_heap_top(&shard->heap);
    if (earlier(now, timer->deadline)) break;
    // Set under the shard's lock, so a later cancel finds it and does not queue the closure a
    // second time.
    timer->fired = 1;
    kest_timer_heap_pop(&shard->heap);
    kest_exec_ctx_enqueue(exec_ctx, &timer->closure, success, NULL);
    n++;
  }
  *new_min_deadline = compute_min_deadline(shard);
  zup_mu_unlock(&shard->mu);
  return n;
}

int run_some_expired_timers(kest_exec_ctx *exec_ctx, zup_timespec now, zup_timespec *next,
                            bool success) {
  if (!zup_mu_trylock(&g_timer_check_mu)) return 0;
  int n = 0;
  zup_mu_lock(&g_shard_order_mu);
  // pop_timers leaves a shard with a key no earlier than now, so each shard leaves the front and
  // the loop ends.
  while (earlier(g_shard_order[0]->earliest_deadline, now)) {
    kest_timer_shard *shard = g_shard_order[0];
    zup_timespec new_min_deadline;
    n += pop_timers(exec_ctx, shard, now, &new_min_deadline, success);
    // A timer armed after pop_timers released the shard is not lost: its arming thread waits for
    // the order lock and then lowers this key itself.
    shard->earliest_deadline = new_min_deadline;
    note_deadline_change(shard);
  }
  if (next != nullptr) *next = zup_time_min(*next, g_shard_order[0]->earliest_deadline);
  zup_mu_unlock(&g_shard_order_mu);
  zup_mu_unlock(&g_timer_check_mu);
  return n;
}

}  // namespace

void kest_timer_list_init(zup_timespec now) {
  zup_mu_init(&g_timer_check_mu);
  zup_mu_init(&g_shard_order_mu);
  g_clock_type = now.clock_type;
  for (uint32_t i = 0; i < kNumShards; i++) {
    kest_timer_shard *shard = &g_timer_shards[i];
    zup_mu_init(&shard->mu);
    // Without samples the step is 3.03 * 0.33 = 1 s. A first batch of one 0.5 s timer averages
    // (0.5 + 0.303) / 1.1 = 0.73 s, a step of about 0.24 s.
    kest_time_averaged_stats_init(&shard->stats, 1.0 / kAddDeadlineScale, 0.1, 0.5);
    shard->heap_horizon = now;
    shard->queue_position = i;
    kest_timer_heap_init(&shard->heap);
    shard->overflow.next = shard->overflow.prev = &shard->overflow;
    // Needs the horizon and heap set above. All keys start equal to now, so index order is already
    // sorted.
    shard->earliest_deadline = compute_min_deadline(shard);
    g_shard_order[i] = shard;
  }
}

// No other thread may be using timers: a check in progress would make this one return without
// firing, and the locks are destroyed below. Queued closures that run afterwards must not arm or
// cancel timers.
void kest_timer_list_shutdown(kest_exec_ctx *exec_ctx) {
  run_some_expired_timers(exec_ctx, zup_inf_future(g_clock_type), nullptr, false);
  for (kest_timer_shard &shard : g_timer_shards) {
    zup_mu_destroy(&shard.mu);
    kest_timer_heap_destroy(&shard.heap);
  }
  zup_mu_destroy(&g_shard_order_mu);
  zup_mu_destroy(&g_timer_check_mu);
}

void kest_timer_init(kest_exec_ctx *, kest_timer *timer, zup_timespec deadline, kest_closure_cb cb,
                     void *cb_arg, zup_timespec now) {
  ZUP_ASSERT(deadline.clock_type == g_clock_type);
  ZUP_ASSERT(now.clock_type == g_clock_type);
  kest_closure_init(&timer->closure, cb, cb_arg);
  timer->deadline = deadline;
  timer->fired = 0;

  kest_timer_shard *shard = shard_of(timer);
  bool is_first_timer = false;
  zup_mu_lock(&shard->mu);
  kest_time_averaged_stats_add_sample(&shard->stats, ts_to_seconds(zup_time_sub(deadline, now)));
  // A deadline already past is not run here; it waits in either container for the next check.
  if (earlier(deadline, shard->heap_horizon)) {
    is_first_timer = kest_timer_heap_add(&shard->heap, timer);
  } else {
    timer->heap_position = KEST_TIMER_NOT_IN_HEAP;
    list_join(&shard->overflow, timer);
  }
  zup_mu_unlock(&shard->mu);

  // A new earliest timer must shorten the poller's wait, which was computed without it.
  if (is_first_timer) {
    // From here only the local deadline is used, since the timer may already have fired and been
    // freed by its owner. If so, the key is merely too early and the next check recomputes it.
    zup_mu_lock(&g_shard_order_mu);
    if (earlier(deadline, shard->earliest_deadline)) {
      // Read before the change because this shard may itself be first. With an old minimum of 10,
      // a deadline of 8 kicks the poller and 11 does not.
      const zup_timespec old_min_deadline = g_shard_order[0]->earliest_deadline;
      shard->earliest_deadline = deadline;
      note_deadline_change(shard);
      if (shard->queue_position == 0 && earlier(deadline, old_min_deadline)) {
        kest_kick_poller();
      }
    }
    zup_mu_unlock(&g_shard_order_mu);
  }
}

// The shard's key is left alone; if it is now too early, a check finds nothing due and corrects
// it.
void kest_timer_cancel(kest_exec_ctx *exec_ctx, kest_timer *timer) {
  kest_timer_shard *shard = shard_of(timer);
  zup_mu_lock(&shard->mu);
  if (!timer->fired) {
    kest_exec_ctx_enqueue(exec_ctx, &timer->closure, false, NULL);
    timer->fired = 1;
    // The marker tells which container holds the timer, as each needs its own removal.
    if (timer->heap_position == KEST_TIMER_NOT_IN_HEAP) {
      list_remove(timer);
    } else {
      kest_timer_heap_remove(&shard->heap, timer);
    }
  }
  zup_mu_unlock(&shard->mu);
}

int kest_timer_check(kest_exec_ctx *exec_ctx, zup_timespec now, zup_timespec *next) {
  ZUP_ASSERT(now.clock_type == g_clock_type);
  const bool success = zup_time_cmp(now, zup_inf_future(now.clock_type)) != 0;
  return run_some_expired_timers(exec_ctx, now, next, success);
}
