// test-link: shared
// The runtime's byte and text functions, called through the shared library alone.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <kest/kest.h>

namespace {

TEST(RuntimeSharedTest, SlicesBuffersAndTexts) {
  zup_slice_buffer sb;
  zup_slice_buffer_init(&sb);
  zup_slice big = zup_slice_from_copied_string("a text longer than any inline slice");
  // Takes bytes 2 up to 30, so 28 bytes without the leading "a ". The piece holds its own
  // reference, which lets big be released before the piece is read.
  zup_slice_buffer_add(&sb, zup_slice_sub(big, 2, 30));
  zup_slice_buffer_add(&sb, zup_slice_from_static_string("!"));
  zup_slice_unref(big);
  zup_slice first = zup_slice_buffer_take_first(&sb);
  EXPECT_EQ(zup_slice_str_cmp(first, "text longer than any inline "), 0);
  // Taking the first slice passed its reference to this test; the "!" left behind is released by
  // the destroy below.
  zup_slice_unref(first);
  zup_slice_buffer_destroy(&sb);

  char *host = nullptr;
  char *port = nullptr;
  EXPECT_EQ(zup_split_host_port("[::1]:443", &host, &port), 1);
  char *joined = nullptr;
  // Splitting removed the brackets, and joining puts them back because the host contains colons,
  // giving 9 characters again.
  EXPECT_EQ(zup_join_host_port(&joined, host, atoi(port)), 9);
  EXPECT_STREQ(joined, "[::1]:443");
  zup_free(host);
  zup_free(port);
  zup_free(joined);

  char *text = zup_format_message(ENOENT);
  EXPECT_STREQ(text, strerror(ENOENT));
  zup_free(text);
}

TEST(RuntimeSharedTest, TracerSwitchBeforeAnyRegistration) {
  // "all" is accepted whatever is registered, while an unknown single name is reported with 0.
  EXPECT_EQ(kest_tracer_set_enabled("all", 0), 1);
  EXPECT_EQ(kest_tracer_set_enabled("no_such_tracer", 1), 0);
}

}  // namespace
