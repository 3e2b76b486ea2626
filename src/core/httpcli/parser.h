#ifndef KEST_CORE_HTTPCLI_PARSER_H
#define KEST_CORE_HTTPCLI_PARSER_H

#include <stddef.h>
#include <stdint.h>

#include <kest/support/slice.h>

#include "src/core/httpcli/httpcli.h"

/* Longest status or header line, CR LF included. */
constexpr size_t KEST_HTTPCLI_MAX_HEADER_LENGTH = 4096;

/* Replies here are tokens, discovery documents and key sets of a few dozen headers; the
   bound keeps header memory of one reply under count x line length (512 KiB). */
constexpr size_t KEST_HTTPCLI_MAX_HEADER_COUNT = 128;
/* Those documents are a few kilobytes; a thousand times that still bounds what a
   misbehaving or hostile peer can make one request hold. */
constexpr size_t KEST_HTTPCLI_MAX_BODY_LENGTH = 4 * 1024 * 1024;

typedef enum kest_httpcli_parser_state {
  KEST_HTTPCLI_INITIAL_RESPONSE = 0,
  KEST_HTTPCLI_HEADERS = 1,
  KEST_HTTPCLI_BODY = 2
} kest_httpcli_parser_state;

typedef enum kest_httpcli_parse_error {
  KEST_HTTPCLI_PARSE_OK = 0,
  KEST_HTTPCLI_PARSE_LINE_TOO_LONG,
  KEST_HTTPCLI_PARSE_BAD_STATUS_LINE,
  KEST_HTTPCLI_PARSE_CONTINUED_HEADER,
  KEST_HTTPCLI_PARSE_NO_COLON,
  KEST_HTTPCLI_PARSE_TOO_MANY_HEADERS,
  KEST_HTTPCLI_PARSE_BODY_TOO_LONG
} kest_httpcli_parse_error;

/* A response read as it arrives, split at any byte. */
typedef struct kest_httpcli_parser {
  kest_httpcli_parser_state state;
  kest_httpcli_response response;
  size_t body_capacity;
  size_t hdr_capacity;
  uint8_t cur_line[KEST_HTTPCLI_MAX_HEADER_LENGTH];
  size_t cur_line_length;
} kest_httpcli_parser;

/* Zeroed, expecting the status line, status 500. */
void kest_httpcli_parser_init(kest_httpcli_parser *parser);
/* Frees the body, the header texts and their array. */
void kest_httpcli_parser_destroy(kest_httpcli_parser *parser);

/* Reads bytes [begin, end) without logging. After an error the parser holds what it had
   before the failing line or byte; the caller then only destroys it. */
kest_httpcli_parse_error kest_httpcli_parser_feed(kest_httpcli_parser *parser, const uint8_t *begin,
                                                  const uint8_t *end);
/* A static reason for an error, without the limit's value. */
const char *kest_httpcli_parse_error_text(kest_httpcli_parse_error error);

/* 1 when the slice was consumed; 0 on a malformed response, logged at error severity. */
int kest_httpcli_parser_parse(kest_httpcli_parser *parser, zup_slice slice);
/* 1 once the blank line after the headers was read. */
int kest_httpcli_parser_eof(kest_httpcli_parser *parser);

/* For a response that ended with the connection: 1 when the headers were read and the
   body has exactly the length that a Content-Length header announced (any length
   without one); else 0, logged at error severity when the headers were complete. A short body is a
   lost reply, not a short one. */
int kest_httpcli_parser_complete(kest_httpcli_parser *parser);

#endif
