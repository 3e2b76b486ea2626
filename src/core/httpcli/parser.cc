/*
 * Turns the bytes of an HTTP/1.0 or 1.1 reply into a status, headers and a body, however they are
 * split across calls. Feeding gathers bytes in cur_line until CR LF, then finish_line passes the
 * line to the status or header parser according to the state. The blank line switches the state to
 * body, and from then on input is appended as it comes, with no decoding. Init comes first and
 * destroy last, also after an error. Content-Length is checked only by
 * kest_httpcli_parser_complete, once the connection has ended.
 */
#include "src/core/httpcli/parser.h"

#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

namespace {

constexpr char kStatusPrefix[] = "HTTP/1.";

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

/* "HTTP/1.x NNN " with x 0 or 1 and NNN from 100 to 999; a reason text may follow.
   [cur, end) is the line without its CR LF. */
kest_httpcli_parse_error handle_response_line(kest_httpcli_parser *parser, const uint8_t *cur,
                                              const uint8_t *end) {
  const size_t prefix_length = sizeof(kStatusPrefix) - 1;
  // The shortest accepted line, "HTTP/1.1 200 ", has 7 + 6 = 13 bytes, so this one check keeps
  // every later read in bounds. "HTTP/1.1 200" without the final space has 12 and fails.
  if (static_cast<size_t>(end - cur) < prefix_length + 6 ||
      memcmp(cur, kStatusPrefix, prefix_length) != 0) {
    return KEST_HTTPCLI_PARSE_BAD_STATUS_LINE;
  }
  cur += prefix_length;
  if (*cur != '0' && *cur != '1') return KEST_HTTPCLI_PARSE_BAD_STATUS_LINE;
  cur++;
  if (*cur++ != ' ') return KEST_HTTPCLI_PARSE_BAD_STATUS_LINE;
  if (*cur < '1' || *cur > '9' || !is_digit(cur[1]) || !is_digit(cur[2])) {
    return KEST_HTTPCLI_PARSE_BAD_STATUS_LINE;
  }
  const int status = (cur[0] - '0') * 100 + (cur[1] - '0') * 10 + (cur[2] - '0');
  cur += 3;
  if (*cur != ' ') return KEST_HTTPCLI_PARSE_BAD_STATUS_LINE;
  // Stored only after the last check, so a malformed line leaves the 500 set by init.
  parser->response.status = status;
  return KEST_HTTPCLI_PARSE_OK;
}

char *copy_text(const uint8_t *begin, const uint8_t *end) {
  const size_t length = static_cast<size_t>(end - begin);
  char *out = static_cast<char *>(zup_malloc(length + 1));
  memcpy(out, begin, length);
  out[length] = 0;
  return out;
}

/* "key: value", the value's leading spaces and tabs skipped. [cur, end) as above. */
kest_httpcli_parse_error add_header(kest_httpcli_parser *parser, const uint8_t *cur,
                                    const uint8_t *end) {
  if (cur != end && (*cur == ' ' || *cur == '\t')) {
    return KEST_HTTPCLI_PARSE_CONTINUED_HEADER;
  }
  // The first colon splits the line, so "Host: a:80" gives key "Host" and value "a:80". Trailing
  // blanks stay in the value.
  const uint8_t *colon = static_cast<const uint8_t *>(memchr(cur, ':', end - cur));
  if (colon == nullptr) return KEST_HTTPCLI_PARSE_NO_COLON;
  kest_httpcli_response *r = &parser->response;
  // Checked before anything is allocated: the 129th header fails with the first 128 intact for
  // destroy.
  if (r->hdr_count == KEST_HTTPCLI_MAX_HEADER_COUNT) return KEST_HTTPCLI_PARSE_TOO_MANY_HEADERS;

  const uint8_t *value = colon + 1;
  while (value != end && (*value == ' ' || *value == '\t')) value++;
  if (r->hdr_count == parser->hdr_capacity) {
    // Capacity runs 0, 1, 2, 3, 4, 6, 9. The + 1 is needed at the start, where 0 * 3 / 2 and 1 * 3
    // / 2 would not grow.
    parser->hdr_capacity = std::max(parser->hdr_capacity + 1, parser->hdr_capacity * 3 / 2);
    r->hdrs = static_cast<kest_httpcli_header *>(
        zup_realloc(r->hdrs, parser->hdr_capacity * sizeof(*r->hdrs)));
  }
  r->hdrs[r->hdr_count].key = copy_text(cur, colon);
  r->hdrs[r->hdr_count].value = copy_text(value, end);
  // Counted only once both texts are set, since destroy frees the key and value of every counted
  // entry.
  r->hdr_count++;
  return KEST_HTTPCLI_PARSE_OK;
}

/* A whole line, CR LF included, is in cur_line. */
kest_httpcli_parse_error finish_line(kest_httpcli_parser *parser) {
  const uint8_t *begin = parser->cur_line;
  const uint8_t *end = begin + parser->cur_line_length - 2;
  kest_httpcli_parse_error error = KEST_HTTPCLI_PARSE_OK;
  switch (parser->state) {
    case KEST_HTTPCLI_INITIAL_RESPONSE:
      error = handle_response_line(parser, begin, end);
      if (error == KEST_HTTPCLI_PARSE_OK) parser->state = KEST_HTTPCLI_HEADERS;
      break;
    case KEST_HTTPCLI_HEADERS:
      if (begin == end) {
        parser->state = KEST_HTTPCLI_BODY;
      } else {
        error = add_header(parser, begin, end);
      }
      break;
    case KEST_HTTPCLI_BODY: ZUP_UNREACHABLE_CODE(return KEST_HTTPCLI_PARSE_OK);
  }
  parser->cur_line_length = 0;
  return error;
}

/* Appends [begin, end) to the body; the capacity grows by half (at least to 8). */
kest_httpcli_parse_error add_body(kest_httpcli_parser *parser, const uint8_t *begin,
                                  const uint8_t *end) {
  kest_httpcli_response *r = &parser->response;
  const size_t n = static_cast<size_t>(end - begin);
  // Subtracting from the limit avoids overflow in body_length + n; body_length never exceeds the
  // limit, so the difference cannot wrap. A piece that does not fit is refused whole.
  if (n > KEST_HTTPCLI_MAX_BODY_LENGTH - r->body_length) return KEST_HTTPCLI_PARSE_BODY_TOO_LONG;
  const size_t needed = r->body_length + n;
  if (needed > parser->body_capacity) {
    // From 0 with 20 bytes needed, the loop tries 8, 12, 18 and 27. The cap below cannot cut under
    // needed, which already passed the limit check.
    size_t capacity = parser->body_capacity;
    while (capacity < needed) capacity = std::max<size_t>(8, capacity * 3 / 2);
    capacity = std::min(capacity, KEST_HTTPCLI_MAX_BODY_LENGTH);
    r->body = static_cast<char *>(zup_realloc(r->body, capacity));
    parser->body_capacity = capacity;
  }
  memcpy(r->body + r->body_length, begin, n);
  r->body_length = needed;
  return KEST_HTTPCLI_PARSE_OK;
}

}  // namespace

void kest_httpcli_parser_init(kest_httpcli_parser *parser) {
  memset(parser, 0, sizeof(*parser));
  parser->state = KEST_HTTPCLI_INITIAL_RESPONSE;
  parser->response.status = 500;
}

// The pointers are not cleared, so call this once; init must run before the parser is used again.
void kest_httpcli_parser_destroy(kest_httpcli_parser *parser) {
  kest_httpcli_response *r = &parser->response;
  zup_free(r->body);
  for (size_t i = 0; i < r->hdr_count; i++) {
    zup_free(r->hdrs[i].key);
    zup_free(r->hdrs[i].value);
  }
  zup_free(r->hdrs);
}

kest_httpcli_parse_error kest_httpcli_parser_feed(kest_httpcli_parser *parser, const uint8_t *begin,
                                                  const uint8_t *end) {
  const uint8_t *cur = begin;
  while (cur != end) {
    if (parser->state == KEST_HTTPCLI_BODY) return add_body(parser, cur, end);
    // Tested before storing, so a line of exactly 4096 bytes with its CR LF passes and a 4097th
    // byte fails.
    if (parser->cur_line_length == KEST_HTTPCLI_MAX_HEADER_LENGTH) {
      return KEST_HTTPCLI_PARSE_LINE_TOO_LONG;
    }
    parser->cur_line[parser->cur_line_length++] = *cur++;
    // Looks at stored bytes, not input, so a CR ending one call and an LF starting the next still
    // close the line. A lone LF is kept as line content.
    if (parser->cur_line_length >= 2 && parser->cur_line[parser->cur_line_length - 2] == '\r' &&
        parser->cur_line[parser->cur_line_length - 1] == '\n') {
      kest_httpcli_parse_error error = finish_line(parser);
      if (error != KEST_HTTPCLI_PARSE_OK) return error;
    }
  }
  return KEST_HTTPCLI_PARSE_OK;
}

const char *kest_httpcli_parse_error_text(kest_httpcli_parse_error error) {
  switch (error) {
    case KEST_HTTPCLI_PARSE_OK: return "ok";
    case KEST_HTTPCLI_PARSE_LINE_TOO_LONG: return "HTTP client max line length exceeded";
    case KEST_HTTPCLI_PARSE_BAD_STATUS_LINE: return "Failed parsing response line";
    case KEST_HTTPCLI_PARSE_CONTINUED_HEADER: return "Continued header lines not supported yet";
    case KEST_HTTPCLI_PARSE_NO_COLON: return "Didn't find ':' in header string";
    case KEST_HTTPCLI_PARSE_TOO_MANY_HEADERS: return "HTTP client max header count exceeded";
    case KEST_HTTPCLI_PARSE_BODY_TOO_LONG: return "HTTP client max body length exceeded";
  }
  return "unknown error";
}

int kest_httpcli_parser_parse(kest_httpcli_parser *parser, zup_slice slice) {
  const kest_httpcli_parse_error error =
      kest_httpcli_parser_feed(parser, ZUP_SLICE_START_PTR(slice), ZUP_SLICE_END_PTR(slice));
  switch (error) {
    case KEST_HTTPCLI_PARSE_OK: return 1;
    case KEST_HTTPCLI_PARSE_LINE_TOO_LONG:
      zup_log(ZUP_ERROR, "HTTP client max line length (%d) exceeded",
              static_cast<int>(KEST_HTTPCLI_MAX_HEADER_LENGTH));
      break;
    case KEST_HTTPCLI_PARSE_TOO_MANY_HEADERS:
      zup_log(ZUP_ERROR, "HTTP client max header count (%d) exceeded",
              static_cast<int>(KEST_HTTPCLI_MAX_HEADER_COUNT));
      break;
    case KEST_HTTPCLI_PARSE_BODY_TOO_LONG:
      zup_log(ZUP_ERROR, "HTTP client max body length (%d) exceeded",
              static_cast<int>(KEST_HTTPCLI_MAX_BODY_LENGTH));
      break;
    default: zup_log(ZUP_ERROR, "%s", kest_httpcli_parse_error_text(error)); break;
  }
  return 0;
}

int kest_httpcli_parser_eof(kest_httpcli_parser *parser) {
  return parser->state == KEST_HTTPCLI_BODY;
}

namespace {

/* Parses a Content-Length value: decimal digits with optional surrounding blanks. */
bool parse_content_length(const char *value, size_t *out) {
  const char *p = value;
  while (*p == ' ' || *p == '\t') p++;
  // At least one digit is required, so an empty value, "-5" and "+5" fail.
  if (*p < '0' || *p > '9') return false;
  size_t n = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    const size_t digit = static_cast<size_t>(*p - '0');
    // Tested before multiplying: n * 10 + digit fits in size_t exactly when n is at most (SIZE_MAX
    // - digit) / 10, rounded down.
    if (n > (SIZE_MAX - digit) / 10) return false;
    n = n * 10 + digit;
  }
  while (*p == ' ' || *p == '\t') p++;
  if (*p != 0) return false;
  *out = n;
  return true;
}

}  // namespace

int kest_httpcli_parser_complete(kest_httpcli_parser *parser) {
  if (parser->state != KEST_HTTPCLI_BODY) return 0;
  const kest_httpcli_response *r = &parser->response;
  bool have_length = false;
  size_t length = 0;
  for (size_t i = 0; i < r->hdr_count; i++) {
    if (strcasecmp(r->hdrs[i].key, "Content-Length") != 0) continue;
    size_t value = 0;
    // Repeated headers must agree by value: "5" and "05" pass, "5" and "6" fail. have_length tells
    // an announced 0 from no header.
    if (!parse_content_length(r->hdrs[i].value, &value) || (have_length && value != length)) {
      zup_log(ZUP_ERROR, "HTTP client response has an invalid Content-Length");
      return 0;
    }
    have_length = true;
    length = value;
  }
  // With 10 announced, 7 bytes and 12 bytes both fail.
  if (have_length && r->body_length != length) {
    zup_log(ZUP_ERROR, "HTTP client response body has %zu bytes, Content-Length says %zu",
            r->body_length, length);
    return 0;
  }
  return 1;
}
