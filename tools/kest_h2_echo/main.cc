// kest_h2_echo: drives the HTTP/2 transport directly, as an echo server or a client
// of unary calls. A test and measurement tool.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tools/kest_h2_echo/commands.h"
#include "tools/kest_h2_echo/runtime.h"

namespace {

// A message above this needs more than the 32-bit length of a message prefix.
constexpr size_t kMaxMessageBytes = 0xffffffffu;
// Keeps one run's calls within what a test or benchmark could want.
constexpr size_t kMaxCalls = 100000000;

void usage(void) {
  fprintf(stderr,
          "usage: kest_h2_echo serve [--host H] [--port P]\n"
          "       kest_h2_echo call --target HOST:PORT [--path P] [--bytes N] [--calls K]"
          " [--concurrency C]\n"
          "       kest_h2_echo ping --target HOST:PORT [--count N]\n");
}

// Accepts plain decimal digits only. The first character is checked by hand because strtoull would
// also take leading spaces and a sign, turning "-1" into a huge value; the end check turns away
// "12k". On failure *out is left alone, so an option's default survives.
bool parse_size(const char *text, size_t min, size_t max, size_t *out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would look
  // like a failure.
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
  // Options start after the program and command names. With "serve --port 80 --host" argc is 5: i
  // = 2 takes the port, then i = 4 finds no value and fails.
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
  echo_serve_options serve;
  echo_call_options call;
  echo_ping_options ping;
  // Stays false for an unknown command, which then ends in the usage text like a bad option.
  bool ok = false;
  if (command == "serve") {
    ok = parse_options(argc, argv, [&serve](const std::string &name, const char *value) {
      size_t port;
      if (name == "--host") {
        serve.host = value;
        return !serve.host.empty();
      }
      // Port 0 is allowed; echo_serve prints the port it was given in return.
      if (name == "--port" && parse_size(value, 0, 65535, &port)) {
        serve.port = static_cast<int>(port);
        return true;
      }
      return false;
    });
  } else if (command == "call") {
    ok = parse_options(argc, argv, [&call](const std::string &name, const char *value) {
      if (name == "--target") {
        call.target = value;
        return true;
      }
      if (name == "--path") {
        call.path = value;
        return !call.path.empty();
      }
      if (name == "--bytes") return parse_size(value, 0, kMaxMessageBytes, &call.bytes);
      if (name == "--calls") return parse_size(value, 1, kMaxCalls, &call.calls);
      if (name == "--concurrency") return parse_size(value, 1, kMaxCalls, &call.concurrency);
      return false;
    });
    // Checked after the walk because options come in any order; an empty --target value is caught
    // here too.
    if (ok && call.target.empty()) {
      fprintf(stderr, "call needs --target\n");
      ok = false;
    }
  } else if (command == "ping") {
    ok = parse_options(argc, argv, [&ping](const std::string &name, const char *value) {
      if (name == "--target") {
        ping.target = value;
        return true;
      }
      if (name == "--count") return parse_size(value, 1, kMaxCalls, &ping.count);
      return false;
    });
    if (ok && ping.target.empty()) {
      fprintf(stderr, "ping needs --target\n");
      ok = false;
    }
  }
  if (!ok) {
    usage();
    return kExitUsage;
  }

  // Reached only with valid arguments, so a usage error starts nothing. Handlers go in before the
  // runtime, so a signal during start-up is already recorded in the flag.
  echo_install_stop_signals();
  echo_runtime_init();
  int result;
  if (command == "serve") {
    result = echo_serve(serve);
  } else if (command == "call") {
    result = echo_call(call);
  } else {
    result = echo_ping(ping);
  }
  echo_runtime_shutdown();
  return result;
}
