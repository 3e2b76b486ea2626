/*
 * Runs argument lists through the command line parser and checks the return value, the text on
 * standard error and the variables the options write to. Argv supplies the argument array and
 * Parser registers one fixed set of options whose targets are its own members. Most tests let
 * parsing survive a failure, so it returns 0 and can be inspected in the same process. Tests in
 * which the process ends, by exit or by a failed assertion, run as death tests in a child process.
 */
#include <kest/support/cmdline.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kest/support/alloc.h>

#include "test/core/util/regex_quote.h"

namespace {

// Options appear in the order they are registered. The name is "prog" although Argv passes
// "/usr/bin/prog", so the directory part must be dropped.
constexpr char kUsage[] =
    "Usage: prog [--port=int] [--verbose|--no-verbose] [--name=string] [file...]\n";
constexpr char kUsageWithoutFiles[] =
    "Usage: prog [--port=int] [--verbose|--no-verbose] [--name=string]\n";
// Differs from 0, from 1 and from the numbers the tests parse, so a target that was not written
// can be told from one set to false or zero.
constexpr int kUnset = -7;

// Owns argv texts; the parser may keep pointers into them (string options).
struct Argv {
  explicit Argv(std::vector<std::string> args) : texts(std::move(args)) {
    // The program name goes in before any pointer is taken, because inserting moves the strings.
    // After this, ptrs[i + 1] belongs to args[i], and texts must stay unchanged while the pointers
    // are in use.
    texts.insert(texts.begin(), "/usr/bin/prog");
    for (std::string &t : texts) ptrs.push_back(t.data());
  }
  int argc() const { return static_cast<int>(ptrs.size()); }
  char **argv() { return ptrs.data(); }
  std::vector<std::string> texts;
  std::vector<char *> ptrs;
};

// The parser holds the addresses of this object's members, so the object has to stay in place
// until parsing is done. Those members have their starting values before the constructor body
// registers them.
struct Parser {
  explicit Parser(bool with_files, bool survive = true) : cl(zup_cmdline_create("test")) {
    zup_cmdline_add_int(cl, "port", "port to use", &port);
    zup_cmdline_add_flag(cl, "verbose", "say more", &verbose);
    zup_cmdline_add_string(cl, "name", "a name", &name);
    // Without this handler, plain arguments make the parse fail with the usage line, and that line
    // has no "[file...]" part.
    if (with_files) {
      zup_cmdline_on_extra_arg(
          cl, "file", "input files",
          [](void *user_data, const char *arg) {
            static_cast<std::vector<std::string> *>(user_data)->push_back(arg);
          },
          &files);
    }
    // With this set a failed parse returns 0; otherwise it ends the process with status 1.
    if (survive) zup_cmdline_set_survive_failure(cl);
  }
  ~Parser() { zup_cmdline_destroy(cl); }
  int parse(Argv &a) { return zup_cmdline_parse(cl, a.argc(), a.argv()); }

  zup_cmdline *cl;
  int port = kUnset;
  int verbose = kUnset;
  // Points into the parsed Argv and is not freed here, so that Argv must outlive any use of it.
  char *name = nullptr;
  std::vector<std::string> files;
};

struct Case {
  std::vector<std::string> args;
  bool with_files;
  // 1 when parsing ran to the end, 0 after an error or a request for help.
  int result;
  std::string err;  // standard error, usage line included
  int port;
  int verbose;
  std::vector<std::string> files;
};

TEST(CmdlineTest, ArgumentTable) {
  const std::string usage = kUsage;
  // Integers follow C prefixes: 0x10 is 16 and 010 is 8. 4294967297 is 2^32 + 1 and would become 1
  // if cut to 32 bits, so an untouched port proves it was refused. Values stored before a stop
  // remain: "--port=3 --help --verbose" leaves port at 3 and verbose unset. A lone "-" has nothing
  // after the dash, hence the empty name in its message.
  const Case cases[] = {
      {{}, true, 1, "", kUnset, kUnset, {}},
      {{"--port=8080", "--verbose"}, true, 1, "", 8080, 1, {}},
      {{"-port", "8080", "--no-verbose"}, true, 1, "", 8080, 0, {}},
      {{"--verbose=false"}, true, 1, "", kUnset, 0, {}},
      {{"--verbose=true"}, true, 1, "", kUnset, 1, {}},
      {{"--verbose", "--verbose=0"}, true, 1, "", kUnset, 0, {}},
      {{"--verbose=maybe"},
       true,
       0,
       "expected boolean, got 'maybe' for verbose\n" + usage,
       kUnset,
       kUnset,
       {}},
      {{"--port=0x10"}, true, 1, "", 16, kUnset, {}},
      {{"--port=010"}, true, 1, "", 8, kUnset, {}},
      {{"--port", "-5"}, true, 1, "", -5, kUnset, {}},  // the next argument, dash or not
      {{"--port=2147483647"}, true, 1, "", INT_MAX, kUnset, {}},
      {{"--port=-2147483648"}, true, 1, "", INT_MIN, kUnset, {}},
      {{"--port=12ab"},
       true,
       0,
       "expected integer, got '12ab' for port\n" + usage,
       kUnset,
       kUnset,
       {}},
      // Out of int range, and empty: refused instead of stored truncated or as 0.
      {{"--port=4294967297"},
       true,
       0,
       "expected integer, got '4294967297' for port\n" + usage,
       kUnset,
       kUnset,
       {}},
      {{"--port=2147483648"},
       true,
       0,
       "expected integer, got '2147483648' for port\n" + usage,
       kUnset,
       kUnset,
       {}},
      {{"--port=-2147483649"},
       true,
       0,
       "expected integer, got '-2147483649' for port\n" + usage,
       kUnset,
       kUnset,
       {}},
      {{"--port", "99999999999999999999"},
       true,
       0,
       "expected integer, got '99999999999999999999' for port\n" + usage,
       kUnset,
       kUnset,
       {}},
      {{"--port="}, true, 0, "expected integer, got '' for port\n" + usage, kUnset, kUnset, {}},
      {{"--port", ""}, true, 0, "expected integer, got '' for port\n" + usage, kUnset, kUnset, {}},
      {{"--no-port"}, true, 0, "port is not a flag argument\n" + usage, kUnset, kUnset, {}},
      {{"--bogus"}, true, 0, "Unknown argument: bogus\n" + usage, kUnset, kUnset, {}},
      {{"--bogus=1"}, true, 0, "Unknown argument: bogus\n" + usage, kUnset, kUnset, {}},
      {{"--no-bogus"}, true, 0, "Unknown argument: bogus\n" + usage, kUnset, kUnset, {}},
      {{"-"}, true, 0, "Unknown argument: \n" + usage, kUnset, kUnset, {}},
      // Parsing stops at the first failure.
      {{"--bogus", "--port=5"}, true, 0, "Unknown argument: bogus\n" + usage, kUnset, kUnset, {}},
      {{"a", "--port=1", "b"}, true, 1, "", 1, kUnset, {"a", "b"}},
      {{"--", "-x", "--port=1"}, true, 1, "", kUnset, kUnset, {"-x", "--port=1"}},
      {{"x.txt"}, false, 0, kUsageWithoutFiles, kUnset, kUnset, {}},
      {{"--", "x.txt"}, false, 0, kUsageWithoutFiles, kUnset, kUnset, {}},
      {{"--help"}, true, 0, usage, kUnset, kUnset, {}},
      {{"-help"}, true, 0, usage, kUnset, kUnset, {}},
      {{"-h"}, true, 0, usage, kUnset, kUnset, {}},
      {{"--port=3", "--help", "--verbose"}, true, 0, usage, 3, kUnset, {}},
      // An option still waiting for its value at the end reports nothing.
      {{"--port"}, true, 1, "", kUnset, kUnset, {}},
  };
  for (const Case &c : cases) {
    std::string joined;
    // Quotes keep empty arguments visible in the trace.
    for (const std::string &a : c.args) joined += " '" + a + "'";
    SCOPED_TRACE("args:" + joined);
    Parser p(c.with_files);
    Argv a(c.args);
    // Capture surrounds only the parse and ends before the checks, so messages from failing
    // expectations are not swallowed.
    testing::internal::CaptureStderr();
    int result = p.parse(a);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.verbose, c.verbose);
    EXPECT_EQ(p.files, c.files);
  }
}

TEST(CmdlineTest, StringOptionKeepsTheArgumentItself) {
  Parser p(true);
  Argv a({"--name", "hello", "--name=world"});
  ASSERT_EQ(p.parse(a), 1);
  // Compares addresses, not text. Index 0 is the program name, so ptrs[3] is "--name=world", and
  // the value starts 7 characters in. The later option also replaces the earlier "hello".
  EXPECT_EQ(p.name, a.ptrs[3] + strlen("--name="));
  EXPECT_STREQ(p.name, "world");
  // An option waiting for its value takes the next argument even if it looks like an option, so
  // "--verbose" becomes the name and the flag stays unset.
  Argv b({"--name", "--verbose"});
  ASSERT_EQ(p.parse(b), 1);
  EXPECT_EQ(p.name, b.ptrs[2]);
  EXPECT_EQ(p.verbose, kUnset);
}

TEST(CmdlineTest, EachParseStartsInTheNormalState) {
  Parser p(true);
  // After "--" the remaining arguments count as plain files. If that state carried over, the next
  // parse would put "--port=3" in files and leave port unset.
  Argv first({"--"});
  ASSERT_EQ(p.parse(first), 1);
  Argv second({"--port=3"});
  ASSERT_EQ(p.parse(second), 1);
  EXPECT_EQ(p.port, 3);
  EXPECT_TRUE(p.files.empty());
  // Ends with port still waiting for a value. If that were remembered, the next parse would try to
  // read "--verbose" as the number.
  Argv waiting({"--port"});
  ASSERT_EQ(p.parse(waiting), 1);
  Argv third({"--verbose"});
  ASSERT_EQ(p.parse(third), 1);
  EXPECT_EQ(p.verbose, 1);
  EXPECT_EQ(p.port, 3);
}

TEST(CmdlineTest, FailureExitsWithoutSurviveFailure) {
  const std::string usage = kUsage;
  struct ExitCase {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--help"}, usage},
      {{"--port=12ab"}, "expected integer, got '12ab' for port\n" + usage},
      {{"--port=4294967297"}, "expected integer, got '4294967297' for port\n" + usage},
  };
  for (const ExitCase &c : cases) {
    // The parser is built inside the statement because that runs in the child process. The exit(0)
    // is reached only if parse returns, and then fails the check for status 1. The expected text
    // is quoted because the brackets, bars and dots in the usage line are special in a regular
    // expression.
    EXPECT_EXIT(
        {
          Parser p(true, /*survive=*/false);
          Argv a(c.args);
          p.parse(a);
          exit(0);
        },
        testing::ExitedWithCode(1), kest_test::RegexQuote(c.err));
  }
}

TEST(CmdlineTest, UsageString) {
  zup_cmdline *cl = zup_cmdline_create("usage");
  int a = 0, b = 0;
  char *c = nullptr;
  zup_cmdline_add_int(cl, "a", "an int", &a);
  zup_cmdline_add_flag(cl, "b", "a flag", &b);
  zup_cmdline_add_string(cl, "c", "a string", &c);
  // The caller owns the returned string and releases it with zup_free.
  char *usage = zup_cmdline_usage_string(cl, "prog");
  EXPECT_STREQ(usage, "Usage: prog [--a=int] [--b|--no-b] [--c=string]\n");
  zup_free(usage);
  zup_cmdline_on_extra_arg(
      cl, "file", "files", [](void *, const char *) {}, nullptr);
  // Asking again after adding the handler must give a text with "[file...]", so the result
  // reflects the options registered at the time of the call. The path is reduced to its last part.
  usage = zup_cmdline_usage_string(cl, "/bin/prog");
  EXPECT_STREQ(usage, "Usage: prog [--a=int] [--b|--no-b] [--c=string] [file...]\n");
  zup_free(usage);
  zup_cmdline_destroy(cl);
}

TEST(CmdlineTest, MisuseIsAnAssertionFailure) {
  int v = 0;
  // Names must be unique across option types: an int and a flag cannot share "port".
  EXPECT_DEATH(
      {
        zup_cmdline *cl = zup_cmdline_create("dup");
        zup_cmdline_add_int(cl, "port", "", &v);
        zup_cmdline_add_flag(cl, "port", "", &v);
      },
      kest_test::AssertionRegex("0 != strcmp(a->name, name)"));
  // Here another option stands between the two uses of "s", so checking only the most recently
  // added name would not catch it.
  EXPECT_DEATH(
      {
        zup_cmdline *cl = zup_cmdline_create("dup");
        zup_cmdline_add_string(cl, "s", "", nullptr);
        zup_cmdline_add_int(cl, "t", "", &v);
        zup_cmdline_add_string(cl, "s", "", nullptr);
      },
      kest_test::AssertionRegex("0 != strcmp(a->name, name)"));
  // A parser accepts a single handler for extra arguments.
  EXPECT_DEATH(
      {
        zup_cmdline *cl = zup_cmdline_create("twice");
        zup_cmdline_on_extra_arg(
            cl, "f", "", [](void *, const char *) {}, nullptr);
        zup_cmdline_on_extra_arg(
            cl, "g", "", [](void *, const char *) {}, nullptr);
      },
      kest_test::AssertionRegex("!cl->extra_arg"));
  EXPECT_DEATH(
      {
        zup_cmdline *cl = zup_cmdline_create("null");
        zup_cmdline_on_extra_arg(cl, "f", "", nullptr, nullptr);
      },
      kest_test::AssertionRegex("on_extra_arg"));
  // The argument count includes the program name, so 0 is refused.
  EXPECT_DEATH(
      {
        zup_cmdline *cl = zup_cmdline_create("argc");
        zup_cmdline_parse(cl, 0, nullptr);
      },
      kest_test::AssertionRegex("argc >= 1"));
}

}  // namespace
