// test-labels: threaded
#include <kest/support/avl.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kest/support/alloc.h>

namespace {

// Keys and values are heap ints so that a missed or doubled destroy shows up under
// the address sanitizer, and every callback is counted.
// Atomic, as the readers of the threaded test run callbacks on their own threads.
struct Counts {
  std::atomic<int> key_copies{0}, key_destroys{0}, value_copies{0}, value_destroys{0};
  std::atomic<int> compares{0}, keys_made{0}, values_made{0};
  void reset() {
    for (auto *c : {&key_copies, &key_destroys, &value_copies, &value_destroys, &compares,
                    &keys_made, &values_made}) {
      c->store(0);
    }
  }
};
Counts g_counts;

int *box(int v) {
  int *p = static_cast<int *>(zup_malloc(sizeof(int)));
  *p = v;
  return p;
}
int unbox(void *p) { return *static_cast<int *>(p); }

void *new_key(int k) {
  g_counts.keys_made++;
  return box(k);
}
void *new_value(int v) {
  g_counts.values_made++;
  return box(v);
}

const zup_avl_vtable kVtable = {
    [](void *k) {
      g_counts.key_destroys++;
      zup_free(k);
    },
    [](void *k) -> void * {
      g_counts.key_copies++;
      return box(unbox(k));
    },
    [](void *a, void *b) {
      g_counts.compares++;
      int x = unbox(a), y = unbox(b);
      return x < y ? -1 : x > y ? 1 : 0;
    },
    [](void *v) {
      g_counts.value_destroys++;
      zup_free(v);
    },
    [](void *v) -> void * {
      g_counts.value_copies++;
      return box(unbox(v));
    },
};

class AvlTest : public ::testing::Test {
 protected:
  void SetUp() override { g_counts.reset(); }
  // Whatever was made or copied has been destroyed exactly once.
  void ExpectAllReleased() {
    EXPECT_EQ(g_counts.key_destroys, g_counts.keys_made + g_counts.key_copies);
    EXPECT_EQ(g_counts.value_destroys, g_counts.values_made + g_counts.value_copies);
  }
};

zup_avl add(zup_avl t, int k, int v) { return zup_avl_add(t, new_key(k), new_value(v)); }

zup_avl remove(zup_avl t, int k) {
  int key = k;
  return zup_avl_remove(t, &key);
}

int get(zup_avl t, int k, int missing = -1) {
  int key = k;
  void *v = zup_avl_get(t, &key);
  return v == nullptr ? missing : unbox(v);
}

// Checks order, stored heights and the AVL balance; collects the pairs in order.
int32_t check_node(const zup_avl_node *n, std::vector<std::pair<int, int>> *out) {
  if (n == nullptr) return 0;
  int32_t hl = check_node(n->left, out);
  out->emplace_back(unbox(n->key), unbox(n->value));
  int32_t hr = check_node(n->right, out);
  EXPECT_LE(hl - hr, 1);
  EXPECT_GE(hl - hr, -1);
  int32_t h = 1 + std::max(hl, hr);
  EXPECT_EQ(n->height, h);
  return h;
}

void expect_tree_equals(zup_avl t, const std::map<int, int> &m) {
  std::vector<std::pair<int, int>> pairs;
  check_node(t.root, &pairs);
  std::vector<std::pair<int, int>> want(m.begin(), m.end());
  ASSERT_EQ(pairs, want);
}

TEST_F(AvlTest, AscendingKeysGiveBalancedTree) {
  zup_avl t = zup_avl_create(&kVtable);
  for (int k = 1; k <= 7; k++) t = add(t, k, k * 10);
  ASSERT_NE(t.root, nullptr);
  EXPECT_EQ(unbox(t.root->key), 4);
  EXPECT_EQ(t.root->height, 3);
  for (int k = 1; k <= 7; k++) EXPECT_EQ(get(t, k), k * 10);
  EXPECT_EQ(get(t, 8), -1);
  zup_avl_unref(t);
  ExpectAllReleased();
}

TEST_F(AvlTest, GetOnEmptyTreeComparesNothing) {
  zup_avl t = zup_avl_create(&kVtable);
  EXPECT_EQ(get(t, 1), -1);
  EXPECT_EQ(g_counts.compares, 0);
  t = remove(t, 1);
  EXPECT_EQ(t.root, nullptr);
  zup_avl_unref(zup_avl_ref(t));
  zup_avl_unref(t);
}

TEST_F(AvlTest, ReplacedValueLivesAsLongAsTheOldVersion) {
  zup_avl t = add(zup_avl_create(&kVtable), 1, 100);
  zup_avl old = zup_avl_ref(t);
  t = add(t, 1, 200);
  EXPECT_EQ(get(t, 1), 200);
  EXPECT_EQ(get(old, 1), 100);
  EXPECT_EQ(g_counts.key_destroys, 0);
  EXPECT_EQ(g_counts.value_destroys, 0);
  zup_avl_unref(old);
  // The old node goes with its key and value; the new one is untouched.
  EXPECT_EQ(g_counts.key_destroys, 1);
  EXPECT_EQ(g_counts.value_destroys, 1);
  EXPECT_EQ(get(t, 1), 200);
  zup_avl_unref(t);
  ExpectAllReleased();
}

TEST_F(AvlTest, RemovingAnAbsentKeyCopiesThePath) {
  zup_avl t = zup_avl_create(&kVtable);
  for (int k : {2, 1, 3}) t = add(t, k, k);
  zup_avl_node *old_root = t.root;
  zup_avl old = zup_avl_ref(t);
  t = remove(t, 5);
  EXPECT_NE(t.root, old_root);
  EXPECT_EQ(t.root->left, old_root->left);  // the untouched subtree is shared
  expect_tree_equals(t, {{1, 1}, {2, 2}, {3, 3}});
  expect_tree_equals(old, {{1, 1}, {2, 2}, {3, 3}});
  zup_avl_unref(old);
  zup_avl_unref(t);
  ExpectAllReleased();
}

TEST_F(AvlTest, RemovingRootWithTallerRightTakesSmallestOnTheRight) {
  zup_avl t = zup_avl_create(&kVtable);
  for (int k : {20, 10, 30, 25, 40}) t = add(t, k, k);
  ASSERT_EQ(unbox(t.root->key), 20);
  ASSERT_LT(t.root->left->height, t.root->right->height);
  t = remove(t, 20);
  EXPECT_EQ(unbox(t.root->key), 25);
  expect_tree_equals(t, {{10, 10}, {25, 25}, {30, 30}, {40, 40}});
  zup_avl_unref(t);
  ExpectAllReleased();
}

// A seeded random run against std::map, checking the whole tree after every change;
// a snapshot kept every 1000 steps must still read as it was when it was taken.
TEST_F(AvlTest, RandomOperationsAgreeWithMapAndOldVersionsPersist) {
  constexpr int kSteps = 10000;
  constexpr int kKeyRange = 400;
  std::mt19937 rng(20260127);
  std::uniform_int_distribution<int> key_dist(0, kKeyRange - 1);
  std::uniform_int_distribution<int> op_dist(0, 2);
  zup_avl t = zup_avl_create(&kVtable);
  std::map<int, int> m;
  std::vector<std::pair<zup_avl, std::map<int, int>>> snapshots;
  for (int step = 0; step < kSteps; step++) {
    int k = key_dist(rng);
    if (op_dist(rng) == 0) {
      t = remove(t, k);
      m.erase(k);
    } else {
      t = add(t, k, step);
      m[k] = step;
    }
    ASSERT_NO_FATAL_FAILURE(expect_tree_equals(t, m)) << "step " << step;
    int probe = key_dist(rng);
    auto it = m.find(probe);
    ASSERT_EQ(get(t, probe), it == m.end() ? -1 : it->second);
    if (step % 1000 == 0) snapshots.emplace_back(zup_avl_ref(t), m);
  }
  for (auto &[version, contents] : snapshots) {
    expect_tree_equals(version, contents);
    zup_avl_unref(version);
  }
  zup_avl_unref(t);
  ExpectAllReleased();
}

// Readers on other threads keep and drop their own references to versions while the
// writer goes on building new ones: node counts are shared across threads.
TEST_F(AvlTest, VersionsAreReadableFromOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kVersions = 50;
  constexpr int kKeysPerVersion = 20;
  zup_avl t = zup_avl_create(&kVtable);
  std::vector<std::thread> readers;
  for (int v = 0; v < kVersions; v++) {
    for (int k = 0; k < kKeysPerVersion; k++) t = add(t, v * kKeysPerVersion + k, v);
    if (v % 3 == 0) t = remove(t, v * kKeysPerVersion);
    int size = (v + 1) * kKeysPerVersion;
    readers.emplace_back([version = zup_avl_ref(t), v, size] {
      int found = 0;
      for (int k = 0; k < size; k++) {
        int key = k;
        void *value = zup_avl_get(version, &key);
        if (value != nullptr) {
          found++;
          EXPECT_EQ(unbox(value), k / kKeysPerVersion);
        }
      }
      EXPECT_EQ(found, size - (v / 3 + 1));
      zup_avl_unref(version);
    });
    if (readers.size() == kThreads) {
      for (auto &r : readers) r.join();
      readers.clear();
    }
  }
  for (auto &r : readers) r.join();
  zup_avl_unref(t);
  ExpectAllReleased();
}

}  // namespace
