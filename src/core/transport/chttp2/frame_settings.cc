/*
 * Validates, decodes and builds HTTP/2 SETTINGS frames. The begin call copies the current settings
 * into the parser, parse assembles six-byte entries across pieces and applies them to that copy,
 * and the copy goes back to the destination only when the last piece ends on an entry boundary. A
 * frame rejected halfway therefore leaves the destination untouched. On the sending side only
 * changed or forced values are written.
 */
#include "src/core/transport/chttp2/frame_settings.h"

#include <string.h>

#include <kest/support/log.h>

#include "src/core/transport/chttp2_transport.h"

// Indexed by setting id. Row 0 is a placeholder, as ids start at 1, and apply_setting never
// reaches it. Each row gives name, default, minimum, maximum, what to do with a value out of
// range, and the error code if that is to disconnect.
const kest_chttp2_setting_parameters kest_chttp2_settings_parameters[KEST_CHTTP2_NUM_SETTINGS] = {
    {nullptr, 0, 0, 0, KEST_CHTTP2_DISCONNECT_ON_INVALID_VALUE, KEST_CHTTP2_PROTOCOL_ERROR},
    {"HEADER_TABLE_SIZE", 4096, 0, 0xffffffff, KEST_CHTTP2_CLAMP_INVALID_VALUE,
     KEST_CHTTP2_PROTOCOL_ERROR},
    {"ENABLE_PUSH", 1, 0, 1, KEST_CHTTP2_DISCONNECT_ON_INVALID_VALUE, KEST_CHTTP2_PROTOCOL_ERROR},
    {"MAX_CONCURRENT_STREAMS", 0xffffffffu, 0, 0xffffffffu, KEST_CHTTP2_DISCONNECT_ON_INVALID_VALUE,
     KEST_CHTTP2_PROTOCOL_ERROR},
    {"INITIAL_WINDOW_SIZE", 65535, 0, 0x7fffffff, KEST_CHTTP2_DISCONNECT_ON_INVALID_VALUE,
     KEST_CHTTP2_FLOW_CONTROL_ERROR},
    {"MAX_FRAME_SIZE", 16384, 16384, 16777215, KEST_CHTTP2_DISCONNECT_ON_INVALID_VALUE,
     KEST_CHTTP2_PROTOCOL_ERROR},
    {"MAX_HEADER_LIST_SIZE", 0x40000000, 0, 0x40000000, KEST_CHTTP2_CLAMP_INVALID_VALUE,
     KEST_CHTTP2_PROTOCOL_ERROR},
};

kest_chttp2_parse_error kest_chttp2_settings_parser_begin_frame(kest_chttp2_settings_parser *parser,
                                                                uint32_t length, uint8_t flags,
                                                                uint32_t *settings) {
  parser->destination = settings;
  memcpy(parser->working_values, settings, sizeof(parser->working_values));
  parser->byte_state = 0;
  parser->ack = 0;
  parser->complete = 0;
  parser->initial_window_update = 0;
  // Equality rather than a bit test: ACK combined with other bits falls through to the flags error
  // below.
  if (flags == KEST_CHTTP2_FLAG_ACK) {
    parser->ack = 1;
    if (length != 0) {
      zup_log(ZUP_ERROR, "non-empty settings ack frame received");
      return kest_chttp2_connection_error(KEST_CHTTP2_FRAME_SIZE_ERROR, "non-empty settings ack");
    }
    return KEST_CHTTP2_PARSE_OK;
  }
  if (flags != 0) {
    zup_log(ZUP_ERROR, "invalid flags on settings frame");
    return kest_chttp2_connection_error(KEST_CHTTP2_PROTOCOL_ERROR, "invalid settings flags");
  }
  // An entry is a 2-byte id and a 4-byte value. Length 0 passes too; such a frame completes when
  // parse is called with is_last set.
  if (length % 6 != 0) {
    zup_log(ZUP_ERROR, "settings frames must be a multiple of six bytes");
    return kest_chttp2_connection_error(KEST_CHTTP2_FRAME_SIZE_ERROR,
                                        "settings length not a multiple of six");
  }
  return KEST_CHTTP2_PARSE_OK;
}

namespace {

// Applies one complete (id, value) pair to the working copy.
kest_chttp2_parse_error apply_setting(kest_chttp2_settings_parser *p) {
  uint16_t id = p->setting_id;
  uint32_t value = p->setting_value;
  // HTTP/2 tells receivers to ignore settings they do not know, so this is no error. The check
  // also keeps the table index in range.
  if (id == 0 || id >= KEST_CHTTP2_NUM_SETTINGS) {
    zup_log(ZUP_ERROR, "CHTTP2: Ignoring unknown setting %d (value %d)", id,
            static_cast<int>(value));
    return KEST_CHTTP2_PARSE_OK;
  }
  const kest_chttp2_setting_parameters *sp = &kest_chttp2_settings_parameters[id];
  if (value < sp->min_value || value > sp->max_value) {
    if (sp->invalid_value_behavior == KEST_CHTTP2_CLAMP_INVALID_VALUE) {
      // A MAX_HEADER_LIST_SIZE of 0xffffffff is stored as 0x40000000, while an ENABLE_PUSH of 2
      // takes the other branch and fails the connection.
      value = value < sp->min_value ? sp->min_value : sp->max_value;
    } else {
      zup_log(ZUP_ERROR, "invalid value %u passed for %s", value, sp->name);
      return kest_chttp2_connection_error(sp->error_value, "HTTP2 settings error");
    }
  }
  if (id == KEST_CHTTP2_SETTINGS_INITIAL_WINDOW_SIZE && p->working_values[id] != value) {
    // Must be computed before the store below replaces the old value. Repeated entries add up:
    // from 65535, the values 100000 and 20000 give +34465 and -80000, in sum -45535, the net
    // change.
    int64_t delta = static_cast<int64_t>(value) - static_cast<int64_t>(p->working_values[id]);
    p->initial_window_update += delta;
    if (kest_http_trace) {
      zup_log(ZUP_DEBUG, "adding %d for initial_window change", static_cast<int>(delta));
    }
  }
  p->working_values[id] = value;
  if (kest_http_trace) {
    zup_log(ZUP_DEBUG, "CHTTP2:%s: got setting %d = %d", p->is_client ? "CLI" : "SVR", id,
            static_cast<int>(value));
  }
  return KEST_CHTTP2_PARSE_OK;
}

}  // namespace

kest_chttp2_parse_error kest_chttp2_settings_parser_parse(kest_chttp2_settings_parser *p,
                                                          const uint8_t *cur, const uint8_t *end,
                                                          int is_last) {
  if (p->ack) return KEST_CHTTP2_PARSE_OK;
  for (; cur != end; cur++) {
    uint8_t b = *cur;
    switch (p->byte_state) {
      case 0: p->setting_id = static_cast<uint16_t>(b << 8); break;
      case 1: p->setting_id = static_cast<uint16_t>(p->setting_id | b); break;
      case 2: p->setting_value = static_cast<uint32_t>(b) << 24; break;
      case 3:
      // Bytes 3 and 4 shift by 16 and 8. The payload 00 04 00 01 00 00 thus decodes to id 4, value
      // 65536.
      case 4: p->setting_value |= static_cast<uint32_t>(b) << (8 * (5 - p->byte_state)); break;
      case 5: p->setting_value |= b; break;
    }
    if (p->byte_state == 5) {
      p->byte_state = 0;
      kest_chttp2_parse_error err = apply_setting(p);
      if (kest_chttp2_parse_failed(err)) return err;
    } else {
      p->byte_state++;
    }
  }
  if (is_last && p->byte_state == 0) {
    memcpy(p->destination, p->working_values, sizeof(p->working_values));
    p->complete = 1;
  }
  return KEST_CHTTP2_PARSE_OK;
}

zup_slice kest_chttp2_settings_create(uint32_t *old, const uint32_t *new_values,
                                      uint32_t force_mask, size_t count) {
  // The counting pass and the writing pass must use the same condition, or the slice would have
  // the wrong size. The shift by i needs count to be at most 32. With no entry to send, the result
  // is a valid empty SETTINGS frame.
  size_t n = 0;
  for (size_t i = 0; i < count; i++) {
    if (old[i] != new_values[i] || (force_mask & (1u << i)) != 0) n++;
  }
  zup_slice slice = zup_slice_malloc(KEST_CHTTP2_FRAME_HEADER_SIZE + 6 * n);
  uint8_t *p = ZUP_SLICE_START_PTR(slice);
  kest_chttp2_frame_header_encode(p, static_cast<uint32_t>(6 * n), KEST_CHTTP2_FRAME_SETTINGS, 0,
                                  0);
  p += KEST_CHTTP2_FRAME_HEADER_SIZE;
  for (size_t i = 0; i < count; i++) {
    if (old[i] != new_values[i] || (force_mask & (1u << i)) != 0) {
      // Id 0 does not exist on the wire, so slot 0 must be equal in both arrays and bit 0 of
      // force_mask clear.
      ZUP_ASSERT(i);
      *p++ = static_cast<uint8_t>(i >> 8);
      *p++ = static_cast<uint8_t>(i);
      p = kest_chttp2_put_u32(p, new_values[i]);
      old[i] = new_values[i];
    }
  }
  return slice;
}

zup_slice kest_chttp2_settings_ack_create(void) {
  zup_slice slice = zup_slice_malloc(KEST_CHTTP2_FRAME_HEADER_SIZE);
  kest_chttp2_frame_header_encode(ZUP_SLICE_START_PTR(slice), 0, KEST_CHTTP2_FRAME_SETTINGS,
                                  KEST_CHTTP2_FLAG_ACK, 0);
  return slice;
}
