/*
 * Exercises authentication contexts: lists of named properties that can be chained to a parent
 * context, with one property name marked as the peer's identity. The tests fill contexts through
 * the C interface, walk them with iterators that drain() turns into plain pairs, and look into the
 * struct fields where capacity, pointer identity or reference counts matter. The ownership tests
 * count live allocations, so each reference must be given back before the count is compared with
 * zero. The last two tests carry a context through channel arguments and compare the lines logged
 * while kest_api_trace is set.
 */
#include "src/core/security/auth_context.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <kest/support/atm.h>
#include <kest/support/string_util.h>

#include "src/core/debug/api_trace.h"
#include "test/core/util/alloc_counter.h"
#include "test/core/util/log_capture.h"

namespace {

using Props = std::vector<std::pair<std::string, std::string>>;

// Takes the iterator by value, so the caller's own iterator does not advance. Values are copied by
// length, which keeps an embedded NUL as in "b\0c".
Props drain(kest_auth_property_iterator it) {
  Props out;
  // Bounded: a context in these tests never holds more than 64 properties.
  for (int i = 0; i < 64; i++) {
    const kest_auth_property *p = kest_auth_property_iterator_next(&it);
    if (p == nullptr) return out;
    // A stored value has a NUL just past value_length even when it was added with an explicit
    // length. This read also needs a non-null value for empty properties.
    EXPECT_EQ(p->value[p->value_length], '\0');
    out.emplace_back(p->name, std::string(p->value, p->value_length));
  }
  // Reached after 64 properties without an end, so a chain that loops fails the test instead of
  // hanging it.
  ADD_FAILURE() << "iterator did not end";
  return out;
}

// Expected trace lines are built with the platform's own %p, since its format, above all for null,
// differs between C libraries.
std::string ptr(const void *p) {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// Unrefs a test's contexts at scope exit, so failing expectations leak nothing.
struct Ctx {
  explicit Ctx(kest_auth_context *chained = nullptr) : c(kest_auth_context_create(chained)) {}
  // Drops the creator's reference alone; a context chained on this one holds its own. Copying a
  // Ctx would unref the same context twice.
  ~Ctx() { kest_auth_context_unref(c); }
  kest_auth_context *c;
};

TEST(AuthContextTest, AddFindAndIterate) {
  Ctx ctx;
  kest_auth_context_add_cstring_property(ctx.c, "transport_security_type", "ssl");
  kest_auth_context_add_property(ctx.c, "x509_subject_alternative_name", "a.test", 6);
  // The length decides, not the NUL: 7 bytes of "cn.test-cut" are stored as "cn.test".
  kest_auth_context_add_property(ctx.c, "x509_common_name", "cn.test-cut", 7);
  kest_auth_context_add_property(ctx.c, "x509_subject_alternative_name", "b\0c", 3);
  // A null value is accepted when the length is 0 and is stored as an empty string, not as a null
  // pointer.
  kest_auth_context_add_property(ctx.c, "empty", nullptr, 0);

  const struct {
    const char *name;
    Props want;
  } cases[] = {
      {"x509_subject_alternative_name",
       {{"x509_subject_alternative_name", "a.test"},
        {"x509_subject_alternative_name", std::string("b\0c", 3)}}},
      {"x509_common_name", {{"x509_common_name", "cn.test"}}},
      {"empty", {{"empty", ""}}},
      {"x509_subject", {}},  // prefixes do not match
      {"", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drain(kest_auth_context_find_properties_by_name(ctx.c, c.name)), c.want);
  }
  // The iterator returns properties in the order they were added, so "empty", the fifth one added,
  // is at index 4.
  const Props all = drain(kest_auth_context_property_iterator(ctx.c));
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], (std::pair<std::string, std::string>{"transport_security_type", "ssl"}));
  EXPECT_EQ(all[4].first, "empty");

  // Properties are copies: the caller's buffers may go.
  char name[] = "mutable";
  char value[] = "v1";
  kest_auth_context_add_cstring_property(ctx.c, name, value);
  name[0] = value[0] = 'X';
  EXPECT_EQ(drain(kest_auth_context_find_properties_by_name(ctx.c, "mutable")),
            (Props{{"mutable", "v1"}}));

  // NULL contexts, names and iterators give nothing.
  EXPECT_TRUE(drain(kest_auth_context_find_properties_by_name(ctx.c, nullptr)).empty());
  EXPECT_TRUE(drain(kest_auth_context_find_properties_by_name(nullptr, "empty")).empty());
  EXPECT_TRUE(drain(kest_auth_context_property_iterator(nullptr)).empty());
  EXPECT_EQ(kest_auth_property_iterator_next(nullptr), nullptr);
  // A null name does not mean every property. It gives an iterator with null fields, which yields
  // nothing even though the context is filled.
  kest_auth_property_iterator it = kest_auth_context_find_properties_by_name(ctx.c, nullptr);
  EXPECT_EQ(it.ctx, nullptr);
  EXPECT_EQ(it.name, nullptr);

  // An exhausted iterator stays exhausted.
  it = kest_auth_context_property_iterator(ctx.c);
  drain(it);
  // The drain above moved a copy, so this iterator is still at the start. The context holds six
  // properties by now, the first five and "mutable", so six steps use them up and the next two
  // calls must both return null.
  for (int i = 0; i < 6; i++) kest_auth_property_iterator_next(&it);
  EXPECT_EQ(kest_auth_property_iterator_next(&it), nullptr);
  EXPECT_EQ(kest_auth_property_iterator_next(&it), nullptr);
}

// A nameless property would crash every later filtered walk; it is refused when added.
TEST(AuthContextDeathTest, NamelessOrValuelessPropertiesAreRefused) {
  Ctx ctx;
  // EXPECT_DEATH runs the statement in a child process and searches its stderr for the second
  // argument, so these strings are tied to the text of the checks in the code under test.
  EXPECT_DEATH(kest_auth_context_add_property(ctx.c, nullptr, "v", 1), "name != nullptr");
  EXPECT_DEATH(kest_auth_context_add_cstring_property(ctx.c, nullptr, "v"), "name != nullptr");
  // Here the length is 2, so the null value is refused, unlike the null value of length 0 that
  // AddFindAndIterate adds. The cstring form has no length to excuse a null.
  EXPECT_DEATH(kest_auth_context_add_property(ctx.c, "n", nullptr, 2), "value != nullptr");
  EXPECT_DEATH(kest_auth_context_add_cstring_property(ctx.c, "n", nullptr), "value != nullptr");
  EXPECT_EQ(ctx.c->properties.count, 0u);
}

TEST(AuthContextTest, ArrayGrowsByEightThenDoubles) {
  // Declared before ctx, so that it is counting when the context makes its first allocation and is
  // destroyed after the context.
  kest_test::ScopedAllocCounter counter;
  Ctx ctx;
  const size_t want_capacity[] = {8, 8, 16, 16, 32, 32};  // after 1, 8, 9, 16, 17, 32
  const size_t at[] = {1, 8, 9, 16, 17, 32};
  size_t added = 0;
  for (size_t k = 0; k < 6; k++) {
    // The added count carries over from step to step, so each row tops the same context up to
    // at[k]: the step to 9 adds one property and shows the growth from 8 to 16.
    for (; added < at[k]; added++) {
      // Each value is its own index, which lets the loop at the end see whether growing lost or
      // reordered entries. The temporary string is gone after this statement, so the context must
      // have copied it.
      kest_auth_context_add_cstring_property(ctx.c, "n", std::to_string(added).c_str());
    }
    EXPECT_EQ(ctx.c->properties.count, at[k]);
    EXPECT_EQ(ctx.c->properties.capacity, want_capacity[k]);
  }
  EXPECT_EQ(counter.reallocs(), 2u);  // 8 -> 16 -> 32; the first came from NULL
  const Props all = drain(kest_auth_context_property_iterator(ctx.c));
  ASSERT_EQ(all.size(), 32u);
  for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i].second, std::to_string(i));
}

TEST(AuthContextTest, PeerIdentity) {
  kest_test::ScopedLogCapture capture;
  Ctx ctx;
  // A context counts as authenticated once an identity property name is set. Until then the name
  // is null and the identity iterator is empty.
  EXPECT_EQ(kest_auth_context_peer_is_authenticated(ctx.c), 0);
  EXPECT_EQ(kest_auth_context_peer_identity_property_name(ctx.c), nullptr);
  EXPECT_TRUE(drain(kest_auth_context_peer_identity(ctx.c)).empty());

  kest_auth_context_add_cstring_property(ctx.c, "x509_common_name", "cn");
  kest_auth_context_add_cstring_property(ctx.c, "x509_subject_alternative_name", "san1");
  kest_auth_context_add_cstring_property(ctx.c, "x509_subject_alternative_name", "san2");

  ASSERT_EQ(kest_auth_context_set_peer_identity_property_name(ctx.c, "x509_common_name"), 1);
  // EXPECT_EQ on two char pointers compares addresses, so this checks where the name lives and not
  // just what it says.
  EXPECT_EQ(kest_auth_context_peer_identity_property_name(ctx.c), ctx.c->properties.array[0].name);
  // Setting a name again replaces the earlier identity. Two properties carry this name; the field
  // points at the first of them, index 1.
  ASSERT_EQ(
      kest_auth_context_set_peer_identity_property_name(ctx.c, "x509_subject_alternative_name"), 1);
  // The field points at the property's own text, never at the caller's.
  EXPECT_EQ(kest_auth_context_peer_identity_property_name(ctx.c), ctx.c->properties.array[1].name);
  EXPECT_EQ(kest_auth_context_peer_is_authenticated(ctx.c), 1);
  EXPECT_EQ(drain(kest_auth_context_peer_identity(ctx.c)),
            (Props{{"x509_subject_alternative_name", "san1"},
                   {"x509_subject_alternative_name", "san2"}}));
  // Growing the array does not move the name texts the identity points at.
  for (int i = 0; i < 20; i++) kest_auth_context_add_cstring_property(ctx.c, "pad", "x");
  EXPECT_STREQ(kest_auth_context_peer_identity_property_name(ctx.c),
               "x509_subject_alternative_name");
  EXPECT_EQ(drain(kest_auth_context_peer_identity(ctx.c)).size(), 2u);

  // Unknown and NULL names fail, logged, and leave the identity alone.
  EXPECT_EQ(capture.count(ZUP_LOG_SEVERITY_ERROR, "not found"), 0u);
  EXPECT_EQ(kest_auth_context_set_peer_identity_property_name(ctx.c, "nope"), 0);
  EXPECT_EQ(kest_auth_context_set_peer_identity_property_name(ctx.c, nullptr), 0);
  EXPECT_EQ(capture.count(ZUP_LOG_SEVERITY_ERROR, "Property name nope not found in auth context."),
            1u);
  EXPECT_EQ(capture.count(ZUP_LOG_SEVERITY_ERROR, "Property name NULL not found in auth context."),
            1u);
  EXPECT_STREQ(kest_auth_context_peer_identity_property_name(ctx.c),
               "x509_subject_alternative_name");

  // NULL contexts are unauthenticated.
  EXPECT_EQ(kest_auth_context_peer_is_authenticated(nullptr), 0);
  EXPECT_EQ(kest_auth_context_peer_identity_property_name(nullptr), nullptr);
  EXPECT_TRUE(drain(kest_auth_context_peer_identity(nullptr)).empty());
}

TEST(AuthContextTest, ChainedContextsShowOwnThenParents) {
  Ctx root;
  kest_auth_context_add_cstring_property(root.c, "a", "root-a");
  kest_auth_context_add_cstring_property(root.c, "b", "root-b");
  // A middle context without properties of its own: walks from the leaf must step over it and not
  // end there.
  Ctx empty(root.c);
  Ctx leaf(empty.c);
  kest_auth_context_add_cstring_property(leaf.c, "b", "leaf-b");
  kest_auth_context_add_cstring_property(leaf.c, "c", "leaf-c");

  EXPECT_EQ(drain(kest_auth_context_property_iterator(leaf.c)),
            (Props{{"b", "leaf-b"}, {"c", "leaf-c"}, {"a", "root-a"}, {"b", "root-b"}}));
  // Starting in the middle shows the parents' properties alone; what the leaf holds is not visible
  // from above.
  EXPECT_EQ(drain(kest_auth_context_property_iterator(empty.c)),
            (Props{{"a", "root-a"}, {"b", "root-b"}}));
  const struct {
    const char *name;
    Props want;
  } cases[] = {
      {"b", {{"b", "leaf-b"}, {"b", "root-b"}}},  // both levels, own first
      {"a", {{"a", "root-a"}}},                   // skips the leaf and the empty middle
      {"c", {{"c", "leaf-c"}}},
      {"d", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drain(kest_auth_context_find_properties_by_name(leaf.c, c.name)), c.want);
  }

  // Only the root holds "a"; the leaf's identity may still be set to it.
  EXPECT_EQ(kest_auth_context_set_peer_identity_property_name(leaf.c, "a"), 1);
  // The leaf borrows the name text from the root's property, so that text must live as long as the
  // leaf does. The leaf's reference on its parents sees to it.
  EXPECT_EQ(kest_auth_context_peer_identity_property_name(leaf.c),
            root.c->properties.array[0].name);
  // Marking the identity on the leaf leaves the contexts above it as they were.
  EXPECT_EQ(kest_auth_context_peer_is_authenticated(root.c), 0);

  // A context made on an authenticated one starts with its identity.
  EXPECT_EQ(kest_auth_context_set_peer_identity_property_name(root.c, "b"), 1);
  Ctx child(root.c);
  // The same pointer, not an equal copy: the child takes over the root's identity pointer when it
  // is created.
  EXPECT_EQ(kest_auth_context_peer_identity_property_name(child.c),
            kest_auth_context_peer_identity_property_name(root.c));
  EXPECT_EQ(drain(kest_auth_context_peer_identity(child.c)), (Props{{"b", "root-b"}}));
}

TEST(AuthContextTest, ReferencesAndCountedAllocations) {
  kest_test::ScopedAllocCounter counter;
  kest_auth_context *parent = kest_auth_context_create(nullptr);
  kest_auth_context_add_cstring_property(parent, "x509_common_name", "cn");
  ASSERT_EQ(kest_auth_context_set_peer_identity_property_name(parent, "x509_common_name"), 1);
  kest_auth_context *child = kest_auth_context_create(parent);
  kest_auth_context_add_property(child, "k", "v", 1);

  // The child now has two references, and the parent also has two: the creator's and the child's.
  EXPECT_EQ(kest_auth_context_ref(child), child);
  EXPECT_EQ(kest_auth_context_ref(nullptr), nullptr);
  kest_auth_context_unref(nullptr);
  kest_auth_context_release(nullptr);
  kest_auth_context_release(child);  // the extra reference
  // The child keeps its parent alive: properties and the borrowed identity stay valid.
  kest_auth_context_release(parent);
  // The parent is down to the child's reference, so neither context has been freed.
  EXPECT_GT(counter.outstanding(), 0);
  EXPECT_STREQ(kest_auth_context_peer_identity_property_name(child), "x509_common_name");
  EXPECT_EQ(drain(kest_auth_context_property_iterator(child)),
            (Props{{"k", "v"}, {"x509_common_name", "cn"}}));
  // The last reference on the child. Freeing it gives back its reference on the parent, which goes
  // too, and the count falls to zero.
  kest_auth_context_unref(child);
  EXPECT_EQ(counter.outstanding(), 0);

  kest_auth_property prop = {};
  // Both strings come from the counted allocator because the reset frees them. The struct is on
  // the stack, so the reset must clear its fields but not free the struct.
  prop.name = zup_strdup("n");
  prop.value = zup_strdup("v");
  prop.value_length = 1;
  kest_auth_property_reset(&prop);
  EXPECT_EQ(prop.name, nullptr);
  EXPECT_EQ(prop.value, nullptr);
  EXPECT_EQ(prop.value_length, 0u);
  EXPECT_EQ(counter.outstanding(), 0);
}

TEST(AuthContextTest, ChannelArgument) {
  kest_test::ScopedAllocCounter counter;
  kest_test::ScopedLogCapture capture;
  kest_auth_context *ctx = kest_auth_context_create(nullptr);
  const kest_arg arg = kest_auth_context_to_arg(ctx);
  EXPECT_EQ(arg.type, KEST_ARG_POINTER);
  EXPECT_STREQ(arg.key, "kest.auth_context");
  EXPECT_EQ(kest_auth_context_from_arg(&arg), ctx);
  EXPECT_EQ(zup_atm_no_barrier_load(&ctx->refcount.count),
            1);  // making the argument took no reference

  kest_arg other[3];
  other[0].type = KEST_ARG_INTEGER;
  other[0].key = const_cast<char *>("kest.other");
  other[0].value.integer = 1;
  other[1].type = KEST_ARG_STRING;  // right key, wrong type: treated as absent
  other[1].key = const_cast<char *>("kest.auth_context");
  other[1].value.string = const_cast<char *>("not a context");
  // The real context comes last, so the lookup has to pass the entry with the wrong type, logging
  // it, and go on to this one.
  other[2] = arg;
  kest_channel_args *args = kest_channel_args_copy_and_add(nullptr, other, 3);
  EXPECT_EQ(zup_atm_no_barrier_load(&ctx->refcount.count), 2);  // the list's copy holds one
  EXPECT_EQ(kest_auth_context_from_arg(&other[0]), nullptr);
  EXPECT_EQ(kest_find_auth_context_in_args(args), ctx);
  EXPECT_EQ(capture.count(ZUP_LOG_SEVERITY_ERROR, "Invalid type 0 for arg kest.auth_context"), 1u);
  EXPECT_EQ(kest_find_auth_context_in_args(nullptr), nullptr);
  // Copies just the first entry, the integer under another key, so there is no context to find.
  kest_channel_args *none = kest_channel_args_copy_and_add(nullptr, other, 1);
  EXPECT_EQ(kest_find_auth_context_in_args(none), nullptr);
  kest_channel_args_destroy(none);

  kest_channel_args *copy = kest_channel_args_copy(args);
  EXPECT_EQ(zup_atm_no_barrier_load(&ctx->refcount.count), 3);
  kest_channel_args_destroy(args);
  kest_channel_args_destroy(copy);
  // The count went 1, 2 with the first list, 3 with its copy, and is back at 1 now that both lists
  // are gone.
  EXPECT_EQ(zup_atm_no_barrier_load(&ctx->refcount.count), 1);

  // A server call's security context owns one reference.
  kest_server_security_context *sctx = kest_server_security_context_create();
  EXPECT_EQ(sctx->auth_context, nullptr);
  sctx->auth_context = ctx;  // hands over the last reference
  kest_server_security_context_destroy(sctx);
  // A security context whose auth_context was not set can be destroyed as well.
  kest_server_security_context_destroy(kest_server_security_context_create());
  EXPECT_EQ(counter.outstanding(), 0);
}

TEST(AuthContextTest, ApiTraceLines) {
  Ctx parent;
  kest_auth_context_add_cstring_property(parent.c, "x", "px");
  Ctx ctx(parent.c);
  kest_auth_context_add_cstring_property(ctx.c, "a", "1");
  kest_auth_property_iterator it;
  const std::string c = ptr(ctx.c);
  // The iterator is advanced in place and reassigned but stays the same variable, so this one
  // address fits each of the traced calls on it.
  const std::string i = ptr(&it);

  kest_test::ScopedLogCapture capture;
  // A process-wide switch, set after the setup above so that those calls leave no lines. It must
  // be cleared again before the contexts are destroyed and other tests run.
  kest_api_trace = 1;
  // %*.*s: at most value_length bytes, stopping at a NUL, padded to value_length.
  kest_auth_context_add_property(ctx.c, "bin", "ab\0cdef", 3);
  kest_auth_context_add_cstring_property(ctx.c, "n", "v");
  kest_auth_context_peer_identity_property_name(ctx.c);
  kest_auth_context_peer_is_authenticated(ctx.c);
  it = kest_auth_context_property_iterator(ctx.c);
  it = kest_auth_context_find_properties_by_name(ctx.c, "x");
  // Own context has no "x": one line, a fresh start on the parent, one more line.
  kest_auth_property_iterator_next(&it);
  kest_auth_property_iterator_next(&it);  // parent exhausted: one line
  // No identity is set on either context, so this logs its own line and no lookup by name.
  it = kest_auth_context_peer_identity(ctx.c);
  kest_auth_context_find_properties_by_name(ctx.c, nullptr);
  kest_auth_context_release(nullptr);
  kest_api_trace = 0;
  kest_auth_context_peer_is_authenticated(ctx.c);  // tracer off: no line

  const std::vector<std::string> want = {
      "kest_auth_context_add_property(ctx=" + c + ", name=bin, value= ab, value_length=3)",
      "kest_auth_context_add_cstring_property(ctx=" + c + ", name=n, value=v)",
      "kest_auth_context_peer_identity_property_name(ctx=" + c + ")",
      "kest_auth_context_peer_is_authenticated(ctx=" + c + ")",
      "kest_auth_context_property_iterator(ctx=" + c + ")",
      "kest_auth_context_find_properties_by_name(ctx=" + c + ", name=x)",
      "kest_auth_property_iterator_next(it=" + i + ")",
      "kest_auth_property_iterator_next(it=" + i + ")",
      "kest_auth_property_iterator_next(it=" + i + ")",
      "kest_auth_context_peer_identity(ctx=" + c + ")",
      "kest_auth_context_find_properties_by_name(ctx=" + c + ", name=(null))",
      "kest_auth_context_release(context=" + ptr(nullptr) + ")",
  };
  const std::vector<kest_test::CapturedLog> lines = capture.lines();
  // An assertion rather than an expectation, since the loop below indexes lines by the size of
  // want.
  ASSERT_EQ(lines.size(), want.size());
  for (size_t k = 0; k < want.size(); k++) {
    EXPECT_EQ(lines[k].severity, ZUP_LOG_SEVERITY_INFO);
    EXPECT_EQ(lines[k].message, want[k]);
  }
}

}  // namespace
