/*
 * Implements a persistent AVL map. Adding or removing a key builds new nodes along the search path
 * and shares the untouched subtrees by reference count, so other versions stay readable. The
 * vtable compares, copies and destroys keys and values; path nodes copy theirs because the old
 * node may live on in another version. Add and remove use up the caller's reference to the map
 * passed in, so take another one first to keep the old version.
 */
#include <kest/support/avl.h>

#include <kest/support/alloc.h>
#include <kest/support/log.h>

// Every function below takes ownership of the node pointers it is given and returns
// an owned node; the nodes it only reads through are borrowed. Old nodes are never
// changed, only shared by taking a new reference.

namespace {

using node = zup_avl_node;

node *ref_node(node *n) {
  if (n != nullptr) zup_ref(&n->refs);
  return n;
}

// The descent stops at null and at nodes that another version still holds. The children are
// released before n is freed because their pointers are read from it.
void unref_node(const zup_avl_vtable *vt, node *n) {
  if (n == nullptr || !zup_unref(&n->refs)) return;
  vt->destroy_key(n->key);
  vt->destroy_value(n->value);
  unref_node(vt, n->left);
  unref_node(vt, n->right);
  zup_free(n);
}

int32_t height(const node *n) { return n == nullptr ? 0 : n->height; }

node *new_node(void *key, void *value, node *left, node *right) {
  node *n = static_cast<node *>(zup_malloc(sizeof(node)));
  zup_ref_init(&n->refs, 1);
  n->key = key;
  n->value = value;
  n->left = left;
  n->right = right;
  int32_t hl = height(left);
  int32_t hr = height(right);
  // The height is fixed at creation, so both children must be complete by then. A leaf has height
  // 1.
  n->height = 1 + (hl > hr ? hl : hr);
  return n;
}

// A new node carrying copies of n's key and value.
node *copy_of(const zup_avl_vtable *vt, const node *n, node *left, node *right) {
  void *key = vt->copy_key(n->key);
  void *value = vt->copy_value(n->value);
  return new_node(key, value, left, right);
}

// The node for (key, value, left, right), rotated when the children's heights differ
// by two.
node *rebalance(const zup_avl_vtable *vt, void *key, void *value, node *left, node *right) {
  // Both children must already be balanced. One insertion or removal changes a subtree's height by
  // at most one, so the difference stays within -2 to 2.
  int32_t d = height(left) - height(right);
  if (d == 2) {
    node *root;
    // The inner grandchild is the taller one, so it becomes the root: 3 with left child 1, whose
    // right child is 2, turns into 2 over 1 and 3.
    if (height(left->left) - height(left->right) == -1) {
      node *lr = left->right;
      void *root_key = vt->copy_key(lr->key);
      void *root_value = vt->copy_value(lr->value);
      node *new_left = copy_of(vt, left, ref_node(left->left), ref_node(lr->left));
      node *new_right = new_node(key, value, ref_node(lr->right), right);
      root = new_node(root_key, root_value, new_left, new_right);
    } else {
      // A single rotation also serves when left's children are equally high, which a removal on
      // the other side can cause.
      void *root_key = vt->copy_key(left->key);
      void *root_value = vt->copy_value(left->value);
      node *new_right = new_node(key, value, ref_node(left->right), right);
      root = new_node(root_key, root_value, ref_node(left->left), new_right);
    }
    // Dropped last, because the new nodes copy from left and take their own references to its
    // subtrees first.
    unref_node(vt, left);
    return root;
  }
  if (d == -2) {
    node *root;
    // The mirror case: 1 with right child 3, whose left child is 2, becomes 2 over 1 and 3.
    if (height(right->left) - height(right->right) == 1) {
      node *rl = right->left;
      void *root_key = vt->copy_key(rl->key);
      void *root_value = vt->copy_value(rl->value);
      node *new_left = new_node(key, value, left, ref_node(rl->left));
      node *new_right = copy_of(vt, right, ref_node(rl->right), ref_node(right->right));
      root = new_node(root_key, root_value, new_left, new_right);
    } else {
      void *root_key = vt->copy_key(right->key);
      void *root_value = vt->copy_value(right->value);
      node *new_left = new_node(key, value, left, ref_node(right->left));
      root = new_node(root_key, root_value, new_left, ref_node(right->right));
    }
    unref_node(vt, right);
    return root;
  }
  return new_node(key, value, left, right);
}

// n is borrowed; key and value are consumed.
node *add_key(const zup_avl_vtable *vt, node *n, void *key, void *value) {
  if (n == nullptr) return new_node(key, value, nullptr, nullptr);
  int cmp = vt->compare_keys(n->key, key);
  // An equal key is replaced along with its value. The children stay the same, so no height
  // changes and no rotation is needed.
  if (cmp == 0) return new_node(key, value, ref_node(n->left), ref_node(n->right));
  void *node_key = vt->copy_key(n->key);
  void *node_value = vt->copy_value(n->value);
  if (cmp > 0) {
    node *left = add_key(vt, n->left, key, value);
    return rebalance(vt, node_key, node_value, left, ref_node(n->right));
  }
  node *right = add_key(vt, n->right, key, value);
  return rebalance(vt, node_key, node_value, ref_node(n->left), right);
}

// n and key are borrowed.
node *remove_key(const zup_avl_vtable *vt, node *n, void *key) {
  // When the key is absent, the path above is still rebuilt, giving a new tree with the same
  // contents.
  if (n == nullptr) return nullptr;
  int cmp = vt->compare_keys(n->key, key);
  if (cmp != 0) {
    void *node_key = vt->copy_key(n->key);
    void *node_value = vt->copy_value(n->value);
    if (cmp > 0) {
      node *left = remove_key(vt, n->left, key);
      return rebalance(vt, node_key, node_value, left, ref_node(n->right));
    }
    node *right = remove_key(vt, n->right, key);
    return rebalance(vt, node_key, node_value, ref_node(n->left), right);
  }
  // With one child or none, the remaining subtree, possibly null, takes n's place.
  if (n->left == nullptr) return ref_node(n->right);
  if (n->right == nullptr) return ref_node(n->left);
  // The replacement comes from the taller side, or from the left on a tie, so losing a node there
  // cannot push the height difference beyond one.
  if (height(n->left) < height(n->right)) {
    const node *h = n->right;
    while (h->left != nullptr) h = h->left;
    void *h_key = vt->copy_key(h->key);
    void *h_value = vt->copy_value(h->value);
    // h->key is borrowed from the old tree, which stays intact during the removal.
    node *right = remove_key(vt, n->right, h->key);
    return rebalance(vt, h_key, h_value, ref_node(n->left), right);
  }
  const node *h = n->left;
  while (h->right != nullptr) h = h->right;
  void *h_key = vt->copy_key(h->key);
  void *h_value = vt->copy_value(h->value);
  node *left = remove_key(vt, n->left, h->key);
  return rebalance(vt, h_key, h_value, left, ref_node(n->right));
}

}  // namespace

extern "C" {

zup_avl zup_avl_create(const zup_avl_vtable *vtable) {
  zup_avl avl;
  avl.vtable = vtable;
  avl.root = nullptr;
  return avl;
}

zup_avl zup_avl_ref(zup_avl avl) {
  ref_node(avl.root);
  return avl;
}

void zup_avl_unref(zup_avl avl) { unref_node(avl.vtable, avl.root); }

zup_avl zup_avl_add(zup_avl avl, void *key, void *value) {
  node *old_root = avl.root;
  avl.root = add_key(avl.vtable, old_root, key, value);
  // The old root is released only after the new tree holds its own references to the shared
  // subtrees.
  unref_node(avl.vtable, old_root);
  return avl;
}

// The key is only compared, so it remains the caller's to destroy.
zup_avl zup_avl_remove(zup_avl avl, void *key) {
  node *old_root = avl.root;
  avl.root = remove_key(avl.vtable, old_root, key);
  unref_node(avl.vtable, old_root);
  return avl;
}

void *zup_avl_get(zup_avl avl, void *key) {
  const node *n = avl.root;
  while (n != nullptr) {
    int cmp = avl.vtable->compare_keys(n->key, key);
    // The value is borrowed and lasts only as long as some reference keeps its node. A stored null
    // value looks the same as an absent key.
    if (cmp == 0) return n->value;
    n = cmp > 0 ? n->left : n->right;
  }
  return nullptr;
}

}  // extern "C"
