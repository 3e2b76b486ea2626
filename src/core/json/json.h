#ifndef KEST_CORE_JSON_JSON_H
#define KEST_CORE_JSON_JSON_H

/* A JSON document as a tree of nodes. The texts of `key` and `value` live in the buffer
   that was parsed (see json_string.h); the tree never owns or frees them. */

typedef enum kest_json_type {
  KEST_JSON_OBJECT,
  KEST_JSON_ARRAY,
  KEST_JSON_STRING,
  KEST_JSON_NUMBER,
  KEST_JSON_TRUE,
  KEST_JSON_FALSE,
  KEST_JSON_NULL,
  /* Never a node's type: the reader's answer when the outermost container closed. */
  KEST_JSON_TOP_LEVEL
} kest_json_type;

typedef struct kest_json {
  struct kest_json *next;
  struct kest_json *prev;
  struct kest_json *child;
  struct kest_json *parent;
  kest_json_type type;
  /* Member name when the parent is an object, else NULL. */
  const char *key;
  /* Decoded text of a string, or a number as written; NULL for other types. */
  const char *value;
} kest_json;

/* A zeroed, unlinked node of that type. */
kest_json *kest_json_create(kest_json_type type);

/* Destroys the node with all its descendants and unlinks it from its siblings and
   parent. A node without parent and without `prev` is the head of a top-level list:
   its `next` siblings are destroyed too. The texts it points to are left alone. */
void kest_json_destroy(kest_json *json);

#endif
