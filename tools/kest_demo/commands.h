#ifndef KEST_TOOLS_KEST_DEMO_COMMANDS_H
#define KEST_TOOLS_KEST_DEMO_COMMANDS_H

#include <stddef.h>

#include <string>

// Exit codes of every command.
constexpr int kExitOk = 0;
constexpr int kExitCallFailed = 1;
constexpr int kExitUsage = 2;  // bad arguments, or no port

// The one method the demo serves; every other method gets status 12.
constexpr const char kEchoMethod[] = "/kest.Echo/Echo";

struct demo_serve_options {
  std::string host = "127.0.0.1";
  int port = 0;
  size_t threads = 1;
  // Both set: the port speaks TLS with this PEM certificate chain and key.
  std::string tls_cert;
  std::string tls_key;
};

struct demo_call_options {
  std::string target;  // HOST:PORT
  std::string method = kEchoMethod;
  size_t bytes = 100;
  size_t calls = 1;
  size_t concurrency = 1;
  int expect_status = 0;  // a call with any other final status fails
  // Set: the channel speaks TLS, trusting these PEM roots; tls_override, when set, is
  // the name the server's certificate must carry.
  std::string tls_roots;
  std::string tls_override;
};

// The whole of a file, or "" (after saying why) when it cannot be read.
std::string demo_read_file(const std::string &path);

// Each runs between kest_init and kest_shutdown and returns the process exit code.
int demo_serve(const demo_serve_options &options);
int demo_call(const demo_call_options &options);

#endif
