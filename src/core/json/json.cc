#include "src/core/json/json.h"

#include <cstring>

#include <kest/support/alloc.h>

kest_json *kest_json_create(kest_json_type type) {
  kest_json *json = static_cast<kest_json *>(zup_malloc(sizeof(kest_json)));
  memset(json, 0, sizeof(*json));
  json->type = type;
  return json;
}

static void unlink_and_free(kest_json *json) {
  if (json->next != nullptr) json->next->prev = json->prev;
  if (json->prev != nullptr) {
    json->prev->next = json->next;
  } else if (json->parent != nullptr) {
    json->parent->child = json->next;
  }
  zup_free(json);
}

static void destroy_one(kest_json *json) {
  /* Children go first, always the current first child. Walked down by hand rather than
     by recursion, so that a tree of any depth is freed within a fixed stack. */
  kest_json *node = json;
  for (;;) {
    while (node->child != nullptr) node = node->child;
    if (node == json) break;
    kest_json *parent = node->parent;
    unlink_and_free(node);
    node = parent;
  }
  unlink_and_free(json);
}

void kest_json_destroy(kest_json *json) {
  /* The head of a top-level list (a parsed text of comma-joined values) owns the values
     after it: nothing else reaches them once it is gone. */
  if (json->parent == nullptr && json->prev == nullptr) {
    while (json->next != nullptr) destroy_one(json->next);
  }
  destroy_one(json);
}
