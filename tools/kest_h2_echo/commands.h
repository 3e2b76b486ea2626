#ifndef KEST_TOOLS_KEST_H2_ECHO_COMMANDS_H
#define KEST_TOOLS_KEST_H2_ECHO_COMMANDS_H

#include <stddef.h>

#include <string>

// Exit codes of every command.
constexpr int kExitOk = 0;
constexpr int kExitCallFailed = 1;
constexpr int kExitUsage = 2;  // bad arguments, or no connection

struct echo_serve_options {
  std::string host = "127.0.0.1";
  int port = 0;
};

struct echo_call_options {
  std::string target;  // HOST:PORT
  std::string path = "/kest.Echo/Echo";
  size_t bytes = 100;
  size_t calls = 1;
  size_t concurrency = 1;
};

struct echo_ping_options {
  std::string target;
  size_t count = 1;
};

// Each runs with the runtime initialised and returns the process exit code.
int echo_serve(const echo_serve_options &options);
int echo_call(const echo_call_options &options);
int echo_ping(const echo_ping_options &options);

#endif
