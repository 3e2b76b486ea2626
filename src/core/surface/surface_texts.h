/*
 * Keeps log, trace and status texts as string macros, so that their wording has one home. Some are
 * printf formats whose conversions fix the number, order and types of the arguments at the place
 * of use; others are plain text. Longer formats are joined from adjacent literals, one of them the
 * shared timespec fragment, so a change to that fragment changes each format that includes it.
 */
#ifndef KEST_CORE_SURFACE_SURFACE_TEXTS_H
#define KEST_CORE_SURFACE_SURFACE_TEXTS_H

/* The texts that calls, channels and start-up log or report. Peers, logs and tests
   depend on them word for word. */

/* "api" trace lines. */
#define KEST_TRACE_INIT "kest_init(void)"
#define KEST_TRACE_SHUTDOWN "kest_shutdown(void)"
#define KEST_TRACE_REGISTER_PLUGIN "kest_register_plugin(init=%p, destroy=%p)"
#define KEST_TRACE_CALL_CANCEL "kest_call_cancel(call=%p, reserved=%p)"
/* The description fills a %s, which by the C standard needs a valid string, not a null pointer. */
#define KEST_TRACE_CALL_CANCEL_WITH_STATUS \
  "kest_call_cancel_with_status(c=%p, status=%d, description=%s, reserved=%p)"
#define KEST_TRACE_CALL_DESTROY "kest_call_destroy(c=%p)"
#define KEST_TRACE_CALL_GET_PEER "kest_call_get_peer(%p)"
#define KEST_TRACE_CALL_DETAILS_INIT "kest_call_details_init(cd=%p)"
#define KEST_TRACE_CALL_DETAILS_DESTROY "kest_call_details_destroy(cd=%p)"
/* The count is printed with %lu, so a size_t argument needs a cast to unsigned long wherever the
   two types differ. */
#define KEST_TRACE_CALL_START_BATCH \
  "kest_call_start_batch(call=%p, ops=%p, nops=%lu, tag=%p, reserved=%p)"
#define KEST_TRACE_BATCH_OP "ops[%d]: %s"
/* A fragment for use inside other formats. It takes three arguments in the middle of the list: a
   long long for the seconds, then two ints. */
#define KEST_TRACE_TIMESPEC "zup_timespec { tv_sec: %lld, tv_nsec: %d, clock_type: %d }"
/* Ten arguments in all: six before the deadline, three for its parts, and reserved last. */
#define KEST_TRACE_CHANNEL_CREATE_CALL                                                \
  "kest_channel_create_call(channel=%p, parent_call=%p, propagation_mask=%x, cq=%p, " \
  "method=%s, host=%s, deadline=" KEST_TRACE_TIMESPEC ", reserved=%p)"
#define KEST_TRACE_CHANNEL_REGISTER_CALL \
  "kest_channel_register_call(channel=%p, method=%s, host=%s, reserved=%p)"
/* Nine arguments: five pointers and numbers, the three deadline parts, then reserved. */
#define KEST_TRACE_CHANNEL_CREATE_REGISTERED_CALL                                         \
  "kest_channel_create_registered_call(channel=%p, parent_call=%p, propagation_mask=%x, " \
  "completion_queue=%p, registered_call_handle=%p, deadline=" KEST_TRACE_TIMESPEC ", reserved=%p)"
#define KEST_TRACE_CHANNEL_GET_TARGET "kest_channel_get_target(channel=%p)"
#define KEST_TRACE_CHANNEL_DESTROY "kest_channel_destroy(channel=%p)"
#define KEST_TRACE_CHANNEL_CHECK_CONNECTIVITY \
  "kest_channel_check_connectivity_state(channel=%p, try_to_connect=%d)"
/* The deadline parts come third to fifth here, before cq and tag, so they are not at the end of
   the list. */
#define KEST_TRACE_CHANNEL_WATCH_CONNECTIVITY                                  \
  "kest_channel_watch_connectivity_state(channel=%p, last_observed_state=%d, " \
  "deadline=" KEST_TRACE_TIMESPEC ", cq=%p, tag=%p)"
#define KEST_TRACE_LAME_CLIENT_CHANNEL_CREATE \
  "kest_lame_client_channel_create(target=%s, error_code=%d, error_message=%s)"

/* Pieces of kest_op_string. */
#define KEST_OP_TEXT_SEND_INITIAL_METADATA "SEND_INITIAL_METADATA"
#define KEST_OP_TEXT_SEND_MESSAGE "SEND_MESSAGE ptr=%p"
#define KEST_OP_TEXT_SEND_CLOSE_FROM_CLIENT "SEND_CLOSE_FROM_CLIENT"
/* The status is printed as an int, followed by the details string. */
#define KEST_OP_TEXT_SEND_STATUS_FROM_SERVER "SEND_STATUS_FROM_SERVER status=%d details=%s"
#define KEST_OP_TEXT_RECV_INITIAL_METADATA "RECV_INITIAL_METADATA ptr=%p"
#define KEST_OP_TEXT_RECV_MESSAGE "RECV_MESSAGE ptr=%p"
#define KEST_OP_TEXT_RECV_STATUS_ON_CLIENT "RECV_STATUS_ON_CLIENT metadata=%p status=%p details=%p"
#define KEST_OP_TEXT_RECV_CLOSE_ON_SERVER "RECV_CLOSE_ON_SERVER cancelled=%p"
/* The leading newline puts each key on a line of its own; this piece and the next hold no
   conversions. */
#define KEST_OP_TEXT_METADATA_KEY "\nkey="
#define KEST_OP_TEXT_METADATA_VALUE " value="

/* Errors logged by calls. */
#define KEST_LOG_INVALID_METADATA_KEY "attempt to send invalid metadata key: %s"
#define KEST_LOG_INVALID_METADATA_VALUE "attempt to send invalid metadata value"
#define KEST_LOG_DEADLINE_ALARM_TWICE "Attempt to set deadline alarm twice"
#define KEST_LOG_INVALID_COMPRESSION_ALGORITHM "Invalid compression algorithm: '%s'"
#define KEST_LOG_INVALID_ACCEPT_ENCODING \
  "Invalid entry in accept encoding metadata: '%s'. Ignoring."

/* Status details the call itself reports. */
#define KEST_DETAILS_DEADLINE_EXCEEDED "Deadline Exceeded"
/* Plain text without conversions, like the other status details in this group. */
#define KEST_DETAILS_CANCELLED "Cancelled"
#define KEST_DETAILS_MAX_MESSAGE_SIZE "Max message size exceeded"
#define KEST_DETAILS_UNEXPECTED_COMPRESSED "Unexpected compressed message"
#define KEST_DETAILS_DECOMPRESS_FAILED "Failed to decompress message"

/* Channel creation and connectivity. */
#define KEST_LOG_ARG_NOT_NEGATIVE "%s ignored: it must be >= 0"
/* The %s stands for the name of the ignored argument, so one text serves several arguments. */
#define KEST_LOG_ARG_NOT_INTEGER "%s ignored: it must be an integer"
#define KEST_LOG_ARG_NOT_STRING "%s ignored: it must be a string"
#define KEST_LOG_ARG_AUTHORITY_SET "%s ignored: default host already set some other way"
/* The function name is part of the literal, so it does not follow a rename; the one argument fills
   the quoted %s. */
#define KEST_LOG_CHECK_NOT_CLIENT_CHANNEL                                              \
  "kest_channel_check_connectivity_state called on something that is not a (u)client " \
  "channel, but '%s'"

/* Start-up. */
#define KEST_LOG_STALVO_INIT_FAILED "Could not initialize stalvo."

#endif
