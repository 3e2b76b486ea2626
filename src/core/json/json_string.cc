/*
 * Parses JSON text into a tree and writes a tree back as text. Parsing works in place: the reader
 * pulls bytes from the caller's buffer, and the callbacks write decoded, zero-terminated texts
 * back into its already consumed part, where the nodes' keys and values point. The buffer is
 * therefore changed and must outlive the tree. Dumping walks the tree's links and feeds a JSON
 * writer, whose output collects in a buffer that grows on demand.
 */
#include "src/core/json/json_string.h"

#include <cstdint>
#include <cstring>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

#include "src/core/json/json_reader.h"
#include "src/core/json/json_writer.h"

namespace {

/* The tree builder: the reader's userdata while a text is parsed. */
struct kest_json_tree_builder {
  // First node made, and so the head of a top-level list; destroying it releases all that was
  // built.
  kest_json *top;
  // Innermost open container, null at the top level.
  kest_json *current_container;
  /* Last node made in the current container. */
  kest_json *current_value;
  /* Read position. */
  uint8_t *input;
  /* Text given by the last set_key. */
  uint8_t *key;
  /* Start and write position of the scratch string; it trails the read position. */
  uint8_t *string;
  uint8_t *string_ptr;
  // Bytes still to read; forced to 0 once a zero byte is met.
  size_t remaining;
};

kest_json_tree_builder *builder(void *userdata) {
  return static_cast<kest_json_tree_builder *>(userdata);
}

// Ends the current text with a zero byte and starts the next one behind it, so finished texts are
// never overwritten. The first call, from the reader's init, finds no string yet and writes
// nothing.
void json_string_clear(void *userdata) {
  kest_json_tree_builder *state = builder(userdata);
  if (state->string != nullptr) {
    // There is room for the zero because the byte that ended the text is already consumed. For
    // "ab" with its quotes, four bytes are read and only three written: a, b and the zero.
    ZUP_ASSERT(state->string_ptr < state->input);
    *state->string_ptr++ = 0;
  }
  state->string = state->string_ptr;
}

void json_string_add_char(void *userdata, uint32_t c) {
  kest_json_tree_builder *state = builder(userdata);
  ZUP_ASSERT(state->string_ptr < state->input);
  ZUP_ASSERT(c <= 0xff);
  *state->string_ptr++ = static_cast<uint8_t>(c);
}

void json_string_add_utf32(void *userdata, uint32_t c) {
  if (c <= 0x7f) {
    json_string_add_char(userdata, c);
  } else if (c <= 0x7ff) {
    json_string_add_char(userdata, 0xc0 | (c >> 6));
    json_string_add_char(userdata, 0x80 | (c & 0x3f));
  } else if (c <= 0xffff) {
    json_string_add_char(userdata, 0xe0 | (c >> 12));
    json_string_add_char(userdata, 0x80 | ((c >> 6) & 0x3f));
    json_string_add_char(userdata, 0x80 | (c & 0x3f));
  } else if (c <= 0x1fffff) {
    json_string_add_char(userdata, 0xf0 | (c >> 18));
    json_string_add_char(userdata, 0x80 | ((c >> 12) & 0x3f));
    json_string_add_char(userdata, 0x80 | ((c >> 6) & 0x3f));
    json_string_add_char(userdata, 0x80 | (c & 0x3f));
  }
}

uint32_t json_read_char(void *userdata) {
  kest_json_tree_builder *state = builder(userdata);
  if (state->remaining == 0) return KEST_JSON_READ_CHAR_EOF;
  uint32_t c = *state->input++;
  state->remaining--;
  // A zero byte ends the text whatever size was given. Clearing remaining makes later reads report
  // the end too.
  if (c == 0) {
    state->remaining = 0;
    return KEST_JSON_READ_CHAR_EOF;
  }
  return c;
}

// Appends a node after current_value in the open container. With no container open, nodes still
// chain through next and prev, which is how comma-joined top-level values form a list.
kest_json *json_create_and_link(kest_json_tree_builder *state, kest_json_type type) {
  kest_json *json = kest_json_create(type);
  json->parent = state->current_container;
  json->prev = state->current_value;
  if (json->prev != nullptr) json->prev->next = json;
  if (json->parent != nullptr) {
    // The parent points at its first child only; the others are reached through next.
    if (json->parent->child == nullptr) json->parent->child = json;
    if (json->parent->type == KEST_JSON_OBJECT) {
      // The key is taken when the node is made, so names read later inside a nested container
      // cannot disturb it.
      json->key = reinterpret_cast<const char *>(state->key);
    }
  }
  if (state->top == nullptr) state->top = json;
  state->current_value = json;
  return json;
}

void json_container_begins(void *userdata, kest_json_type type) {
  kest_json_tree_builder *state = builder(userdata);
  ZUP_ASSERT(type == KEST_JSON_ARRAY || type == KEST_JSON_OBJECT);
  kest_json *container = json_create_and_link(state, type);
  // The first child must not link back to a sibling of its container.
  state->current_value = nullptr;
  state->current_container = container;
}

// Steps out one level. The closed container becomes current_value, so the next node is linked
// after it and not after its last child.
kest_json_type json_container_ends(void *userdata) {
  kest_json_tree_builder *state = builder(userdata);
  ZUP_ASSERT(state->current_container);
  state->current_value = state->current_container;
  state->current_container = state->current_container->parent;
  return state->current_container != nullptr ? state->current_container->type : KEST_JSON_TOP_LEVEL;
}

void json_set_key(void *userdata) {
  kest_json_tree_builder *state = builder(userdata);
  state->key = state->string;
}

void json_set_string(void *userdata) {
  kest_json_tree_builder *state = builder(userdata);
  kest_json *json = json_create_and_link(state, KEST_JSON_STRING);
  // The text has no terminator yet; the reader calls string_clear right after this and that writes
  // it.
  json->value = reinterpret_cast<const char *>(state->string);
}

int json_set_number(void *userdata) {
  kest_json_tree_builder *state = builder(userdata);
  kest_json *json = json_create_and_link(state, KEST_JSON_NUMBER);
  json->value = reinterpret_cast<const char *>(state->string);
  return 1;
}

void json_set_true(void *userdata) { json_create_and_link(builder(userdata), KEST_JSON_TRUE); }
void json_set_false(void *userdata) { json_create_and_link(builder(userdata), KEST_JSON_FALSE); }
void json_set_null(void *userdata) { json_create_and_link(builder(userdata), KEST_JSON_NULL); }

// Filled by position, so the order must match the fields of kest_json_reader_vtable.
constexpr kest_json_reader_vtable kReaderVtable = {
    json_string_clear,     json_string_add_char, json_string_add_utf32, json_read_char,
    json_container_begins, json_container_ends,  json_set_key,          json_set_string,
    json_set_number,       json_set_true,        json_set_false,        json_set_null,
};

/* The dumper's growing output buffer. */
struct kest_json_string_sink {
  // Null until the first write; length + free_space equals allocated throughout.
  char *data;
  size_t free_space;
  size_t length;
  size_t allocated;
};

/* Growth step of the dump buffer: few reallocations for the small documents written. */
constexpr size_t kSinkGrowth = 256;

void sink_output_string_with_len(void *userdata, const char *str, size_t len) {
  kest_json_string_sink *sink = static_cast<kest_json_string_sink *>(userdata);
  if (sink->free_space < len) {
    size_t shortfall = len - sink->free_space;
    // Rounds the shortfall up to whole steps: 290 missing bytes give 545 / 256 = 2 steps, or 512
    // bytes.
    size_t grow = (shortfall + kSinkGrowth - 1) / kSinkGrowth * kSinkGrowth;
    sink->allocated += grow;
    sink->free_space += grow;
    sink->data = static_cast<char *>(zup_realloc(sink->data, sink->allocated));
  }
  memcpy(sink->data + sink->length, str, len);
  sink->length += len;
  sink->free_space -= len;
}

void sink_output_char(void *userdata, char c) { sink_output_string_with_len(userdata, &c, 1); }

void sink_output_string(void *userdata, const char *str) {
  sink_output_string_with_len(userdata, str, strlen(str));
}

constexpr kest_json_writer_vtable kSinkVtable = {
    sink_output_char,
    sink_output_string,
    sink_output_string_with_len,
};

// Containers do not come here, as dump_siblings handles them itself. A number passes through the
// raw call with its stored text, so it is never converted.
void dump_scalar(kest_json_writer *writer, const kest_json *node) {
  switch (node->type) {
    case KEST_JSON_STRING: kest_json_writer_value_string(writer, node->value); break;
    case KEST_JSON_NUMBER: kest_json_writer_value_raw(writer, node->value); break;
    case KEST_JSON_TRUE: kest_json_writer_value_raw_with_len(writer, "true", 4); break;
    case KEST_JSON_FALSE: kest_json_writer_value_raw_with_len(writer, "false", 5); break;
    case KEST_JSON_NULL: kest_json_writer_value_raw_with_len(writer, "null", 4); break;
    default: ZUP_UNREACHABLE_CODE(return );
  }
}

/* Writes json and its next siblings, depth first. The walk follows the tree's links
   instead of recursing, so a tree of any depth is written within a fixed stack. */
void dump_siblings(kest_json_writer *writer, const kest_json *json) {
  size_t depth = 0; /* containers entered below json's level */
  const kest_json *node = json;
  while (node != nullptr) {
    // At depth 0 the start node may itself be an object's member; its key is left out because its
    // container is not being written.
    if (depth > 0 && node->parent->type == KEST_JSON_OBJECT) {
      kest_json_writer_object_key(writer, node->key);
    }
    if (node->type == KEST_JSON_OBJECT || node->type == KEST_JSON_ARRAY) {
      kest_json_writer_container_begins(writer, node->type);
      if (node->child != nullptr) {
        node = node->child;
        depth++;
        continue;
      }
      kest_json_writer_container_ends(writer, node->type);
    } else {
      dump_scalar(writer, node);
    }
    // Closes every container whose last child was just written. For {"a":[1]}, after the 1 this
    // ends the array and then the object. The depth test keeps the climb from passing the starting
    // level.
    while (node->next == nullptr && depth > 0) {
      node = node->parent;
      depth--;
      kest_json_writer_container_ends(writer, node->type);
    }
    node = node->next;
  }
}

}  // namespace

// Returns the first top-level node, to be released with kest_json_destroy, or null for null input
// or malformed text. The buffer may already be altered when parsing fails.
kest_json *kest_json_parse_string_with_len(char *input, size_t size) {
  if (input == nullptr) return nullptr;
  kest_json_tree_builder state;
  memset(&state, 0, sizeof(state));
  state.input = reinterpret_cast<uint8_t *>(input);
  state.string_ptr = state.input;
  state.remaining = size;
  kest_json_reader reader;
  kest_json_reader_init(&reader, &kReaderVtable, &state);
  kest_json_reader_status status = kest_json_reader_run(&reader);
  if (status == KEST_JSON_DONE) return state.top;
  // An error can come after nodes were linked, so the partial tree is released.
  if (state.top != nullptr) kest_json_destroy(state.top);
  return nullptr;
}

kest_json *kest_json_parse_string(char *input) {
  /* The text ends at its zero byte. */
  return kest_json_parse_string_with_len(input, 0x7fffffff);
}

// Returns a zero-terminated text that the caller must free with zup_free. If json has next
// siblings, they are written too.
char *kest_json_dump_to_string(const kest_json *json, int indent) {
  kest_json_string_sink sink;
  memset(&sink, 0, sizeof(sink));
  kest_json_writer writer;
  kest_json_writer_init(&writer, indent, &kSinkVtable, &sink);
  dump_siblings(&writer, json);
  sink_output_char(&sink, 0);
  return sink.data;
}
