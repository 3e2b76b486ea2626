#ifndef KEST_SUPPORT_AVL_H
#define KEST_SUPPORT_AVL_H

#include <stdint.h>

#include <kest/support/port_platform.h>
#include <kest/support/sync.h>

KEST_EXTERN_C_BEGIN

/* A persistent AVL map: every add or remove returns a new version that shares the
   untouched subtrees with the old one, so a held version never changes. */

typedef struct zup_avl_vtable {
  void (*destroy_key)(void *key);
  void *(*copy_key)(void *key);
  /* Negative, 0 or positive as node_key is less than, equal to or greater than key. */
  int (*compare_keys)(void *node_key, void *key);
  void (*destroy_value)(void *value);
  void *(*copy_value)(void *value);
} zup_avl_vtable;

typedef struct zup_avl_node {
  zup_refcount refs;
  void *key;
  void *value;
  struct zup_avl_node *left;
  struct zup_avl_node *right;
  int32_t height; /* 1 for a leaf; an absent subtree counts 0 */
} zup_avl_node;

typedef struct zup_avl {
  const zup_avl_vtable *vtable;
  zup_avl_node *root; /* NULL for an empty tree */
} zup_avl;

KEST_API zup_avl zup_avl_create(const zup_avl_vtable *vtable);
/* Takes one more reference on the version; release each with zup_avl_unref. */
KEST_API zup_avl zup_avl_ref(zup_avl avl);
KEST_API void zup_avl_unref(zup_avl avl);
/* Consumes key, value and the caller's reference to avl; returns the new version. */
KEST_API zup_avl zup_avl_add(zup_avl avl, void *key, void *value);
/* Consumes the caller's reference to avl (key stays the caller's); returns the new
   version. */
KEST_API zup_avl zup_avl_remove(zup_avl avl, void *key);
/* The value mapped to key, or NULL; avl is not consumed. */
KEST_API void *zup_avl_get(zup_avl avl, void *key);

KEST_EXTERN_C_END

#endif
