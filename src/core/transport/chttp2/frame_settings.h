#ifndef KEST_CORE_TRANSPORT_CHTTP2_FRAME_SETTINGS_H
#define KEST_CORE_TRANSPORT_CHTTP2_FRAME_SETTINGS_H

#include <stddef.h>
#include <stdint.h>

#include <kest/support/slice.h>
#include <kest/support/slice_buffer.h>

#include "src/core/transport/chttp2/frame.h"

// Setting ids; the transport keeps settings as arrays indexed by id.
typedef enum {
  KEST_CHTTP2_SETTINGS_HEADER_TABLE_SIZE = 1,
  KEST_CHTTP2_SETTINGS_ENABLE_PUSH = 2,
  KEST_CHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS = 3,
  KEST_CHTTP2_SETTINGS_INITIAL_WINDOW_SIZE = 4,
  KEST_CHTTP2_SETTINGS_MAX_FRAME_SIZE = 5,
  KEST_CHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE = 6,
  KEST_CHTTP2_NUM_SETTINGS = 7,
} kest_chttp2_setting_id;

typedef enum {
  KEST_CHTTP2_CLAMP_INVALID_VALUE = 0,
  KEST_CHTTP2_DISCONNECT_ON_INVALID_VALUE = 1,
} kest_chttp2_invalid_value_behavior;

typedef struct kest_chttp2_setting_parameters {
  const char *name;
  uint32_t default_value;
  uint32_t min_value;
  uint32_t max_value;
  kest_chttp2_invalid_value_behavior invalid_value_behavior;
  uint32_t error_value;
} kest_chttp2_setting_parameters;

extern const kest_chttp2_setting_parameters
    kest_chttp2_settings_parameters[KEST_CHTTP2_NUM_SETTINGS];

// One entry per id below count whose old value differs from new or whose bit is set in
// force_mask, ascending; old takes the written values.
zup_slice kest_chttp2_settings_create(uint32_t *old, const uint32_t *new_values,
                                      uint32_t force_mask, size_t count);
zup_slice kest_chttp2_settings_ack_create(void);

typedef struct kest_chttp2_settings_parser {
  uint8_t byte_state;
  uint32_t *destination;
  uint8_t ack;
  uint8_t is_client;  // for the trace line only
  uint16_t setting_id;
  uint32_t setting_value;
  uint32_t working_values[KEST_CHTTP2_NUM_SETTINGS];
  // Outputs, valid once the frame's last piece was parsed:
  uint8_t complete;               // a non-ACK frame was applied to destination: send an ACK
  int64_t initial_window_update;  // sum of INITIAL_WINDOW_SIZE changes in this frame
} kest_chttp2_settings_parser;

kest_chttp2_parse_error kest_chttp2_settings_parser_begin_frame(kest_chttp2_settings_parser *parser,
                                                                uint32_t length, uint8_t flags,
                                                                uint32_t *settings);
kest_chttp2_parse_error kest_chttp2_settings_parser_parse(kest_chttp2_settings_parser *parser,
                                                          const uint8_t *cur, const uint8_t *end,
                                                          int is_last);

#endif
