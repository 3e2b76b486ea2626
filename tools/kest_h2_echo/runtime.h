#ifndef KEST_TOOLS_KEST_H2_ECHO_RUNTIME_H
#define KEST_TOOLS_KEST_H2_ECHO_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include <kest/support/slice_buffer.h>
#include <kest/support/time.h>

#include "src/core/iomgr/exec_ctx.h"
#include "src/core/iomgr/resolve_address.h"
#include "src/core/transport/metadata_batch.h"

struct kest_pollset;

// What the tool starts of subsystems 1 to 3 in place of library initialisation, and
// the one polling loop that drives every connection. Everything runs on the thread
// that calls echo_poll, so the tool's own records need no lock.

void echo_runtime_init(void);
void echo_runtime_shutdown(void);

kest_pollset *echo_pollset(void);

// Polls until done() holds or the deadline (monotonic) passes; true when done() holds.
// Returns early, with done() false, once a stop signal arrived (echo_stop_requested).
bool echo_poll_until(kest_exec_ctx *exec_ctx, const std::function<bool()> &done,
                     zup_timespec deadline);

// One poll of at most ms milliseconds, whatever the stop flag says.
void echo_poll_once(kest_exec_ctx *exec_ctx, int64_t ms);

// SIGINT and SIGTERM set the stop flag instead of ending the process.
void echo_install_stop_signals(void);
bool echo_stop_requested(void);

zup_timespec echo_deadline_in_ms(int64_t ms);

// First address of "host:port"; false (after printing why) when it does not resolve.
bool echo_resolve(const char *host_port, kest_resolved_address *out);

// Message contents of `call`: byte i of a message is echo_pattern_byte(i). The period
// is prime, so frame and slice boundaries never line up with it.
inline uint8_t echo_pattern_byte(uint64_t i) { return static_cast<uint8_t>(i % 251); }
void echo_fill_pattern(zup_slice_buffer *out, size_t bytes);

// The value of the first element named key, or NULL.
const kest_mdelem *echo_find_header(const kest_metadata_batch *batch, const char *key);
bool echo_header_is(const kest_metadata_batch *batch, const char *key, const char *value);

#endif
