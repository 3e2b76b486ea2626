/*
 * Checks JSON one byte at a time with a state machine and reports what it finds through the
 * caller's vtable. The run loop pulls a byte, consume() sorts it into whitespace, separator or
 * closing bracket, backslash, or anything else, and the chosen handler accepts it and moves
 * `state` on, or returns false, which ends the run as a parse error. Texts gather in the callback
 * side's scratch string, which is reported first and cleared afterwards. The reader keeps only a
 * depth and the innermost container's kind, so on each close it learns the enclosing kind from
 * container_ends.
 */
#include "src/core/json/json_reader.h"

#include <cstring>

#include <kest/support/log.h>

namespace {

// True inside quotes, where brackets, commas and spaces are plain text.
bool in_text(int state) {
  return state == KEST_JSON_READER_KEY_TEXT || state == KEST_JSON_READER_STRING_TEXT;
}

/* The number states that a delimiter may end. */
bool number_may_end(int state) {
  return state == KEST_JSON_READER_NUMBER_INT || state == KEST_JSON_READER_NUMBER_FRACTION ||
         state == KEST_JSON_READER_NUMBER_ZERO || state == KEST_JSON_READER_NUMBER_EXP_DIGITS;
}

bool is_digit(uint32_t c) { return c >= '0' && c <= '9'; }

// Returns 0 to 15, or -1 for a character that is no hex digit.
int hex_value(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

void add_char(kest_json_reader *r, uint32_t c) { r->vtable->string_add_char(r->userdata, c); }

// The state to return to after an escape; backslash() recorded which kind of string it
// interrupted.
int text_state(const kest_json_reader *r) {
  return r->escaped_string_was_key ? KEST_JSON_READER_KEY_TEXT : KEST_JSON_READER_STRING_TEXT;
}

// A number has no closing mark of its own, so the delimiter after it triggers this. The callback
// must see the scratch string before string_clear starts a new one. The caller still has to handle
// the delimiter itself.
bool end_number(kest_json_reader *r) {
  if (!r->vtable->set_number(r->userdata)) return false;
  r->vtable->string_clear(r->userdata);
  r->state = KEST_JSON_READER_AFTER_VALUE;
  return true;
}

bool begin_container(kest_json_reader *r, kest_json_type type) {
  // Checked before the callback runs, so a refused container is never reported: 512 may be open,
  // the 513th fails.
  if (r->depth >= KEST_JSON_MAX_DEPTH) return false;
  r->container_just_begun = 1;
  r->vtable->container_begins(r->userdata, type);
  r->depth++;
  /* The flags name the innermost container only, so the other one is cleared: a } must
     not close an array opened inside an object. */
  r->in_object = type == KEST_JSON_OBJECT;
  r->in_array = type == KEST_JSON_ARRAY;
  r->state = type == KEST_JSON_OBJECT ? KEST_JSON_READER_KEY_OPEN : KEST_JSON_READER_VALUE_OPEN;
  return true;
}

bool whitespace(kest_json_reader *r, uint32_t c) {
  switch (r->state) {
    case KEST_JSON_READER_KEY_OPEN:
    case KEST_JSON_READER_KEY_COLON:
    case KEST_JSON_READER_VALUE_OPEN:
    case KEST_JSON_READER_AFTER_VALUE:
    case KEST_JSON_READER_FINISHED: return true;
    case KEST_JSON_READER_KEY_TEXT:
    case KEST_JSON_READER_STRING_TEXT:
      if (c != ' ' || r->unicode_high_surrogate != 0) return false;
      add_char(r, c);
      return true;
    // Whitespace ends a number, but it may not split a literal, an escape or an unfinished number
    // such as "1.".
    default: return number_may_end(r->state) && end_number(r);
  }
}

// Handles a comma, ] or }. Inside a string they are text. Elsewhere they first end a running
// number, so in [1,2] the comma reports 1 and is then treated as a separator in state AFTER_VALUE.
bool separator_or_close(kest_json_reader *r, uint32_t c) {
  if (in_text(r->state)) {
    if (r->unicode_high_surrogate != 0) return false;
    add_char(r, c);
    return true;
  }
  if (number_may_end(r->state)) {
    if (!end_number(r)) return false;
  } else if (r->state != KEST_JSON_READER_KEY_OPEN && r->state != KEST_JSON_READER_VALUE_OPEN &&
             r->state != KEST_JSON_READER_AFTER_VALUE) {
    return false;
  }
  if (c == ',') {
    // Refuses a comma with no value before it, as in [,1] or [1,,2].
    if (r->state != KEST_JSON_READER_AFTER_VALUE) return false;
    /* The container has a member now: a closing bracket right after this comma is a
       trailing comma, even when the value before it was an empty container. */
    r->container_just_begun = 0;
    // At depth 0 in_object is 0, so after a scalar a comma leads to another top-level value.
    r->state = r->in_object ? KEST_JSON_READER_KEY_OPEN : KEST_JSON_READER_VALUE_OPEN;
    return true;
  }
  if (r->depth == 0) return false;
  if (c == '}') {
    if (!r->in_object) return false;
    // KEY_OPEN is reached by an opening brace or by a comma. The flag tells them apart: {} may
    // close, {"a":1,} may not.
    if (r->state == KEST_JSON_READER_KEY_OPEN && !r->container_just_begun) return false;
    /* A member name and colon with no value: malformed, not a member to drop. */
    if (r->state == KEST_JSON_READER_VALUE_OPEN) return false;
  } else {
    if (!r->in_array) return false;
    // The same test for arrays: [] may close, [1,] may not.
    if (r->state == KEST_JSON_READER_VALUE_OPEN && !r->container_just_begun) return false;
  }
  r->depth--;
  // The enclosing container now holds at least this one, so it no longer counts as just begun.
  r->container_just_begun = 0;
  r->state = KEST_JSON_READER_AFTER_VALUE;
  // The answer restores the flags that begin_container overwrote. In {"a":[1],"b":2} the ] brings
  // back in_object, so the next comma expects a member name.
  switch (r->vtable->container_ends(r->userdata)) {
    case KEST_JSON_OBJECT:
      r->in_object = 1;
      r->in_array = 0;
      break;
    case KEST_JSON_ARRAY:
      r->in_object = 0;
      r->in_array = 1;
      break;
    case KEST_JSON_TOP_LEVEL:
      // The callback side tracks nesting on its own; both counts must reach the top together.
      ZUP_ASSERT(r->depth == 0);
      r->in_object = 0;
      r->in_array = 0;
      // After the outermost container closes, only whitespace is accepted.
      r->state = KEST_JSON_READER_FINISHED;
      break;
    default: ZUP_UNREACHABLE_CODE(return false);
  }
  return true;
}

// A backslash either starts an escape or, in state ESCAPE, is the escaped character itself. That
// is why escape() has no case for it.
bool backslash(kest_json_reader *r) {
  switch (r->state) {
    case KEST_JSON_READER_STRING_TEXT:
      r->escaped_string_was_key = 0;
      r->state = KEST_JSON_READER_ESCAPE;
      return true;
    case KEST_JSON_READER_KEY_TEXT:
      r->escaped_string_was_key = 1;
      r->state = KEST_JSON_READER_ESCAPE;
      return true;
    case KEST_JSON_READER_ESCAPE:
      if (r->unicode_high_surrogate != 0) return false;
      add_char(r, '\\');
      r->state = text_state(r);
      return true;
    default: return false;
  }
}

// Decodes the character after a backslash. The state goes back to the string first, and only 'u'
// replaces it, to collect four hex digits.
bool escape(kest_json_reader *r, uint32_t c) {
  r->state = text_state(r);
  if (r->unicode_high_surrogate != 0 && c != 'u') return false;
  switch (c) {
    case 'b': add_char(r, 0x08); return true;
    case 'f': add_char(r, 0x0c); return true;
    case 'n': add_char(r, 0x0a); return true;
    case 'r': add_char(r, 0x0d); return true;
    case 't': add_char(r, 0x09); return true;
    case '"':
    case '/': add_char(r, c); return true;
    case 'u':
      r->unicode_char = 0;
      r->state = KEST_JSON_READER_HEX_1;
      return true;
    default: return false;
  }
}

// Shifts each digit into unicode_char, so 0, 0, e, 9 give 0x00e9. The fourth digit completes a
// UTF-16 unit, which is either added as a code point, held as a high surrogate, or joined with the
// one held.
bool hex_digit(kest_json_reader *r, uint32_t c) {
  int digit = hex_value(c);
  if (digit < 0) return false;
  r->unicode_char = static_cast<uint16_t>((r->unicode_char << 4) | digit);
  if (r->state != KEST_JSON_READER_HEX_4) {
    // Relies on HEX_1 to HEX_4 being consecutive in the enum.
    r->state++;
    return true;
  }
  uint32_t unit = r->unicode_char;
  if (unit >= 0xd800 && unit <= 0xdbff) {
    // Two high halves in a row are malformed, as is a low half with none waiting.
    if (r->unicode_high_surrogate != 0) return false;
    r->unicode_high_surrogate = static_cast<uint16_t>(unit);
  } else if (unit >= 0xdc00 && unit <= 0xdfff) {
    if (r->unicode_high_surrogate == 0) return false;
    uint32_t code_point =
        (r->unicode_high_surrogate - 0xd800u) * 0x400u + (unit - 0xdc00u) + 0x10000u;
    r->vtable->string_add_utf32(r->userdata, code_point);
    r->unicode_high_surrogate = 0;
  } else {
    if (r->unicode_high_surrogate != 0) return false;
    /* Texts are handed on zero-terminated: a NUL inside one would cut it short without
       anyone noticing, so it is refused. */
    if (unit == 0) return false;
    r->vtable->string_add_utf32(r->userdata, unit);
  }
  r->state = text_state(r);
  return true;
}

// Picks the state from a value's first character. Digits and the minus sign are stored at once
// because they belong to the number's text; an opening quote or a literal's first letter is not
// stored.
bool value_open(kest_json_reader *r, uint32_t c) {
  switch (c) {
    case '"': r->state = KEST_JSON_READER_STRING_TEXT; return true;
    case '0':
      add_char(r, c);
      // A leading zero gets its own state, which takes no further digit: 0.5 passes, 01 does not.
      r->state = KEST_JSON_READER_NUMBER_ZERO;
      return true;
    case '-':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      add_char(r, c);
      r->state = KEST_JSON_READER_NUMBER_INT;
      return true;
    case '[': return begin_container(r, KEST_JSON_ARRAY);
    case '{': return begin_container(r, KEST_JSON_OBJECT);
    case 't': r->state = KEST_JSON_READER_TRUE_R; return true;
    case 'f': r->state = KEST_JSON_READER_FALSE_A; return true;
    case 'n': r->state = KEST_JSON_READER_NULL_U; return true;
    default:
      /* Nothing else can start a value; skipping it would let garbage through. */
      return false;
  }
}

/* Numbers: every accepted character is part of the number's text. */
bool number(kest_json_reader *r, uint32_t c) {
  int next;
  switch (r->state) {
    case KEST_JSON_READER_NUMBER_INT:
      if (is_digit(c)) {
        next = r->state;
      } else if (c == '.') {
        next = KEST_JSON_READER_NUMBER_POINT;
      } else if (c == 'e' || c == 'E') {
        next = KEST_JSON_READER_NUMBER_EXP_START;
      } else {
        return false;
      }
      break;
    case KEST_JSON_READER_NUMBER_FRACTION:
      if (is_digit(c)) {
        next = r->state;
      } else if (c == 'e' || c == 'E') {
        next = KEST_JSON_READER_NUMBER_EXP_START;
      } else {
        return false;
      }
      break;
    case KEST_JSON_READER_NUMBER_ZERO:
      if (c != '.') return false;
      next = KEST_JSON_READER_NUMBER_POINT;
      break;
    case KEST_JSON_READER_NUMBER_POINT:
      // A point needs a digit after it; NUMBER_POINT is not a state that a delimiter may end.
      if (!is_digit(c)) return false;
      next = KEST_JSON_READER_NUMBER_FRACTION;
      break;
    case KEST_JSON_READER_NUMBER_EXP_START:
      if (!is_digit(c) && c != '+' && c != '-') return false;
      next = KEST_JSON_READER_NUMBER_EXP_DIGITS;
      break;
    default: /* KEST_JSON_READER_NUMBER_EXP_DIGITS */
      if (!is_digit(c)) return false;
      next = r->state;
      break;
  }
  add_char(r, c);
  r->state = next;
  return true;
}

// Matches the rest of true, false or null, whose first letter value_open consumed. The callback
// fires on the last letter only, so a broken word such as "trux" reports nothing.
bool literal(kest_json_reader *r, uint32_t c) {
  struct step {
    char expected;
    int next; /* KEST_JSON_READER_AFTER_VALUE after the last letter */
  };
  /* Indexed by state - KEST_JSON_READER_TRUE_R. */
  static constexpr step kSteps[] = {
      {'r', KEST_JSON_READER_TRUE_U},      {'u', KEST_JSON_READER_TRUE_E},
      {'e', KEST_JSON_READER_AFTER_VALUE}, {'a', KEST_JSON_READER_FALSE_L},
      {'l', KEST_JSON_READER_FALSE_S},     {'s', KEST_JSON_READER_FALSE_E},
      {'e', KEST_JSON_READER_AFTER_VALUE}, {'u', KEST_JSON_READER_NULL_L1},
      {'l', KEST_JSON_READER_NULL_L2},     {'l', KEST_JSON_READER_AFTER_VALUE},
  };
  // The table follows the enum's order from TRUE_R to NULL_L2, so the two must change together:
  // FALSE_A is three places after TRUE_R and finds the 'a' entry.
  const step &s = kSteps[r->state - KEST_JSON_READER_TRUE_R];
  if (c != static_cast<uint32_t>(s.expected)) return false;
  switch (r->state) {
    case KEST_JSON_READER_TRUE_E: r->vtable->set_true(r->userdata); break;
    case KEST_JSON_READER_FALSE_E: r->vtable->set_false(r->userdata); break;
    case KEST_JSON_READER_NULL_L2: r->vtable->set_null(r->userdata); break;
    default: break;
  }
  r->state = s.next;
  return true;
}

bool other_char(kest_json_reader *r, uint32_t c) {
  // Cleared before the dispatch, because value_open may open a container and set it again.
  r->container_just_begun = 0;
  switch (r->state) {
    case KEST_JSON_READER_KEY_OPEN:
      if (c != '"') return false;
      r->state = KEST_JSON_READER_KEY_TEXT;
      return true;
    case KEST_JSON_READER_KEY_TEXT:
    case KEST_JSON_READER_STRING_TEXT:
      if (r->unicode_high_surrogate != 0) return false;
      if (c == '"') {
        // Read before the state is overwritten, as it also decides which callback gets the text.
        bool key = r->state == KEST_JSON_READER_KEY_TEXT;
        r->state = key ? KEST_JSON_READER_KEY_COLON : KEST_JSON_READER_AFTER_VALUE;
        if (key) {
          r->vtable->set_key(r->userdata);
        } else {
          r->vtable->set_string(r->userdata);
        }
        // Must follow the callback, which still needs the current scratch string.
        r->vtable->string_clear(r->userdata);
        return true;
      }
      // Raw control characters have to be escaped. Bytes from 0x80 up pass through unchanged,
      // without a check that they form valid UTF-8.
      if (c < 0x20) return false;
      add_char(r, c);
      return true;
    case KEST_JSON_READER_KEY_COLON:
      if (c != ':') return false;
      r->state = KEST_JSON_READER_VALUE_OPEN;
      return true;
    case KEST_JSON_READER_VALUE_OPEN: return value_open(r, c);
    case KEST_JSON_READER_ESCAPE: return escape(r, c);
    case KEST_JSON_READER_HEX_1:
    case KEST_JSON_READER_HEX_2:
    case KEST_JSON_READER_HEX_3:
    case KEST_JSON_READER_HEX_4: return hex_digit(r, c);
    case KEST_JSON_READER_NUMBER_INT:
    case KEST_JSON_READER_NUMBER_FRACTION:
    case KEST_JSON_READER_NUMBER_ZERO:
    case KEST_JSON_READER_NUMBER_POINT:
    case KEST_JSON_READER_NUMBER_EXP_START:
    case KEST_JSON_READER_NUMBER_EXP_DIGITS: return number(r, c);
    case KEST_JSON_READER_TRUE_R:
    case KEST_JSON_READER_TRUE_U:
    case KEST_JSON_READER_TRUE_E:
    case KEST_JSON_READER_FALSE_A:
    case KEST_JSON_READER_FALSE_L:
    case KEST_JSON_READER_FALSE_S:
    case KEST_JSON_READER_FALSE_E:
    case KEST_JSON_READER_NULL_U:
    case KEST_JSON_READER_NULL_L1:
    case KEST_JSON_READER_NULL_L2: return literal(r, c);
    default: /* AFTER_VALUE, FINISHED */ return false;
  }
}

/* One input byte; false when it makes the text malformed. */
bool consume(kest_json_reader *r, uint32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r': return whitespace(r, c);
    case ',':
    case ']':
    case '}': return separator_or_close(r, c);
    case '\\': return backslash(r);
    default: return other_char(r, c);
  }
}

}  // namespace

// The userdata must be ready for use beforehand, since string_clear is called on it here.
void kest_json_reader_init(kest_json_reader *reader, const kest_json_reader_vtable *vtable,
                           void *userdata) {
  memset(reader, 0, sizeof(*reader));
  reader->vtable = vtable;
  reader->userdata = userdata;
  vtable->string_clear(userdata);
  // Set explicitly because the zeroed state would be KEY_OPEN, which accepts only a member name or
  // a closing brace.
  reader->state = KEST_JSON_READER_VALUE_OPEN;
}

// A scalar at the top leaves AFTER_VALUE, a closed outermost container leaves FINISHED. Empty
// input and a text ending in a comma both stay in VALUE_OPEN and are not complete.
int kest_json_reader_is_complete(const kest_json_reader *reader) {
  return reader->depth == 0 && (reader->state == KEST_JSON_READER_AFTER_VALUE ||
                                reader->state == KEST_JSON_READER_FINISHED);
}

// Nothing is held in local variables between bytes, so after EAGAIN another call goes on exactly
// where this one stopped, even within an escape.
kest_json_reader_status kest_json_reader_run(kest_json_reader *reader) {
  for (;;) {
    uint32_t c = reader->vtable->read_char(reader->userdata);
    switch (c) {
      case KEST_JSON_READ_CHAR_EOF:
        return kest_json_reader_is_complete(reader) ? KEST_JSON_DONE : KEST_JSON_PARSE_ERROR;
      case KEST_JSON_READ_CHAR_EAGAIN: return KEST_JSON_EAGAIN;
      case KEST_JSON_READ_CHAR_ERROR: return KEST_JSON_READ_ERROR;
      default: break;
    }
    /* Anything else above a byte breaks read_char's contract. */
    if (c > 0xff) return KEST_JSON_READ_ERROR;
    if (!consume(reader, c)) return KEST_JSON_PARSE_ERROR;
  }
}
