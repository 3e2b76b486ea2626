// kest_demo: a server and a client of the echo method, through the public interface
// only.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <kest/kest.h>

#include "tools/kest_demo/commands.h"

namespace {

// Keeps one run within what a demo or benchmark could want.
constexpr size_t kMaxCalls = 100000000;
constexpr size_t kMaxThreads = 256;
// A message above this needs more than the 32-bit length of a message prefix.
constexpr size_t kMaxMessageBytes = 0xffffffffu;

void usage(void) {
  fprintf(stderr,
          "usage: kest_demo serve [--host H] [--port P] [--threads T]\n"
          "       kest_demo call --target HOST:PORT [--bytes N] [--calls K] [--concurrency C]\n"
          "                      [--method M] [--expect-status S]\n");
}

bool parse_size(const char *text, size_t min, size_t max, size_t *out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<size_t>(v);
  return true;
}

// Walks "--name value" pairs; false on an unknown name, a missing or bad value.
template <typename Handler>
bool parse_options(int argc, char **argv, Handler handle) {
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) {
      fprintf(stderr, "%s needs a value\n", argv[i]);
      return false;
    }
    if (!handle(std::string(argv[i]), argv[i + 1])) {
      fprintf(stderr, "bad option %s %s\n", argv[i], argv[i + 1]);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    usage();
    return kExitUsage;
  }
  std::string command = argv[1];
  demo_serve_options serve;
  demo_call_options call;
  bool ok = false;
  if (command == "serve") {
    ok = parse_options(argc, argv, [&serve](const std::string &name, const char *value) {
      size_t n;
      if (name == "--host") {
        serve.host = value;
        return !serve.host.empty();
      }
      if (name == "--port" && parse_size(value, 0, 65535, &n)) {
        serve.port = static_cast<int>(n);
        return true;
      }
      if (name == "--threads") return parse_size(value, 1, kMaxThreads, &serve.threads);
      return false;
    });
  } else if (command == "call") {
    ok = parse_options(argc, argv, [&call](const std::string &name, const char *value) {
      size_t n;
      if (name == "--target") {
        call.target = value;
        return !call.target.empty();
      }
      if (name == "--method") {
        call.method = value;
        return !call.method.empty() && call.method[0] == '/';
      }
      if (name == "--bytes") return parse_size(value, 0, kMaxMessageBytes, &call.bytes);
      if (name == "--calls") return parse_size(value, 1, kMaxCalls, &call.calls);
      if (name == "--concurrency") return parse_size(value, 1, kMaxCalls, &call.concurrency);
      if (name == "--expect-status" && parse_size(value, 0, 16, &n)) {
        call.expect_status = static_cast<int>(n);
        return true;
      }
      return false;
    });
    ok = ok && !call.target.empty();
  }
  if (!ok) {
    usage();
    return kExitUsage;
  }
  kest_init();
  int rc = command == "serve" ? demo_serve(serve) : demo_call(call);
  kest_shutdown();
  return rc;
}
