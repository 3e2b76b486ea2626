/*
 * Turns a sequence of calls into JSON text and sends each piece straight to the output table. The
 * state kept between calls is the depth, whether the innermost container is still empty and
 * whether a key awaits its value. An item first writes the comma or line break that separates it
 * from what came before, then its indentation, then itself. An object member takes two calls, the
 * key and then its value or container; the caller has to keep that order and to match each begin
 * with an end.
 */
#include "src/core/json/json_writer.h"

#include <cstdint>
#include <cstring>

namespace {

/* Indentation is written from this in pieces. */
constexpr char kSpaces[] = "                                                                ";
constexpr size_t kSpacesLen = sizeof(kSpaces) - 1;
static_assert(kSpacesLen == 64, "indentation pieces are 64 spaces");

void out_char(kest_json_writer *w, char c) { w->vtable->output_char(w->userdata, c); }

void out_len(kest_json_writer *w, const char *s, size_t len) {
  w->vtable->output_string_with_len(w->userdata, s, len);
}

// After a key this is the single space behind the colon, otherwise indent times depth spaces.
// Indent 2 at depth 40 needs 80 spaces, sent as a piece of 64 and one of 16.
void indentation(kest_json_writer *w) {
  if (w->indent == 0) return;
  if (w->got_key) {
    out_char(w, ' ');
    return;
  }
  // Both factors are widened first, so the product is not computed in int, where it could
  // overflow.
  size_t spaces = static_cast<size_t>(w->indent) * static_cast<size_t>(w->depth);
  while (spaces > 0) {
    size_t piece = spaces < kSpacesLen ? spaces : kSpacesLen;
    out_len(w, kSpaces, piece);
    spaces -= piece;
  }
}

// The comma goes before an item because the writer cannot know whether another one follows. The
// first item of a container gets none, and the first top-level item gets no line break either, so
// indented text does not start with an empty line.
void value_separator(kest_json_writer *w) {
  if (w->container_empty) {
    w->container_empty = 0;
    if (w->indent == 0 || w->depth == 0) return;
  } else {
    out_char(w, ',');
    if (w->indent == 0) return;
  }
  out_char(w, '\n');
}

// Takes one UTF-16 unit; bits above the low 16 would be lost. buf has no terminator, so its six
// bytes go out by length.
void escape_unit(kest_json_writer *w, uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[6] = {'\\',
                 'u',
                 kHex[(unit >> 12) & 0xf],
                 kHex[(unit >> 8) & 0xf],
                 kHex[(unit >> 4) & 0xf],
                 kHex[unit & 0xf]};
  out_len(w, buf, sizeof(buf));
}

/* The code point of the UTF-8 sequence at s[i], with its length in *len; false for a
   stray continuation byte, a byte of 0xF8 and above, a missing continuation byte, an
   overlong form, or a code point that JSON cannot carry (a surrogate, above 0x10FFFF). */
bool decode_utf8(const unsigned char *s, size_t i, size_t n, uint32_t *code_point, size_t *len) {
  unsigned char lead = s[i];
  size_t extra;
  uint32_t cp;
  if ((lead & 0xe0) == 0xc0) {
    extra = 1;
    cp = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    extra = 2;
    cp = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    return false;
  }
  // i is below n, so the subtraction cannot wrap; it gives the number of bytes after the lead.
  if (n - i - 1 < extra) return false;
  for (size_t k = 1; k <= extra; k++) {
    if ((s[i + k] & 0xc0) != 0x80) return false;
    cp = (cp << 6) | (s[i + k] & 0x3f);
  }
  if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
  /* An overlong form is invalid UTF-8 too: written out as an escape it would smuggle
     a character (a quote, a NUL) that the text did not plainly hold. */
  static constexpr uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
  // The bytes C0 A2 decode to 0x22, below the 0x80 that a two-byte form must reach, and are
  // refused.
  if (cp < kMinForLength[extra]) return false;
  *code_point = cp;
  *len = extra + 1;
  return true;
}

void escaped_string(kest_json_writer *w, const char *text) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  size_t n = strlen(text);
  out_char(w, '"');
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c >= 0x20 && c <= 0x7e) {
      if (c == '"' || c == '\\') out_char(w, '\\');
      out_char(w, static_cast<char>(c));
      i++;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      switch (c) {
        case 0x08: out_len(w, "\\b", 2); break;
        case 0x09: out_len(w, "\\t", 2); break;
        case 0x0a: out_len(w, "\\n", 2); break;
        case 0x0c: out_len(w, "\\f", 2); break;
        case 0x0d: out_len(w, "\\r", 2); break;
        default: escape_unit(w, c); break;
      }
      i++;
      continue;
    }
    uint32_t cp;
    size_t len;
    /* Invalid UTF-8 ends the string here: the rest is dropped. */
    if (!decode_utf8(s, i, n, &cp, &len)) break;
    if (cp <= 0xffff) {
      escape_unit(w, cp);
    } else {
      // Code points above 0xFFFF need a surrogate pair. U+1F600 leaves 0xF600 here: its upper bits
      // 0x3D give D83D, its lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      escape_unit(w, 0xd800 + (cp >> 10));
      escape_unit(w, 0xdc00 + (cp & 0x3ff));
    }
    i += len;
  }
  out_char(w, '"');
}

}  // namespace

void kest_json_writer_init(kest_json_writer *writer, int indent,
                           const kest_json_writer_vtable *vtable, void *userdata) {
  memset(writer, 0, sizeof(*writer));
  writer->vtable = vtable;
  writer->userdata = userdata;
  writer->indent = indent;
  writer->container_empty = 1;
}

void kest_json_writer_container_begins(kest_json_writer *writer, kest_json_type type) {
  // As a member's value the container stays on the key's line, and the key has already written the
  // comma.
  if (!writer->got_key) value_separator(writer);
  indentation(writer);
  out_char(writer, type == KEST_JSON_OBJECT ? '{' : '[');
  writer->depth++;
  writer->container_empty = 1;
  writer->got_key = 0;
}

void kest_json_writer_container_ends(kest_json_writer *writer, kest_json_type type) {
  if (writer->indent && !writer->container_empty) out_char(writer, '\n');
  // depth drops before the indentation so that the closing bracket lines up with the line that
  // opened the container. An empty container skips both and comes out as [] or {}.
  writer->depth--;
  if (!writer->container_empty) indentation(writer);
  out_char(writer, type == KEST_JSON_OBJECT ? '}' : ']');
  // The enclosing container now holds at least this one, which is why a single flag can serve all
  // levels.
  writer->container_empty = 0;
  writer->got_key = 0;
}

void kest_json_writer_object_key(kest_json_writer *writer, const char *key) {
  value_separator(writer);
  indentation(writer);
  escaped_string(writer, key);
  out_char(writer, ':');
  writer->got_key = 1;
}

void kest_json_writer_value_raw(kest_json_writer *writer, const char *text) {
  if (!writer->got_key) value_separator(writer);
  indentation(writer);
  writer->vtable->output_string(writer->userdata, text);
  writer->got_key = 0;
}

void kest_json_writer_value_raw_with_len(kest_json_writer *writer, const char *text, size_t len) {
  if (!writer->got_key) value_separator(writer);
  indentation(writer);
  out_len(writer, text, len);
  writer->got_key = 0;
}

void kest_json_writer_value_string(kest_json_writer *writer, const char *text) {
  if (!writer->got_key) value_separator(writer);
  indentation(writer);
  escaped_string(writer, text);
  writer->got_key = 0;
}
