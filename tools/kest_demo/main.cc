// kest_demo: a server and a client of the echo method, through the public interface
// only.

#include <stdio.h>
#include <string.h>

#include <string>

#include <kest/kest.h>
#include <kest/support/cmdline.h>

#include "tools/kest_demo/commands.h"

namespace {

// Keeps one run within what a demo or benchmark could want.
constexpr int kMaxCalls = 100000000;
// Keeps demo_serve's split of its 30000 request slots useful: 256 threads get 30000 / 256 = 117
// each, of which 113 go to the echo method and 3 to other methods.
constexpr int kMaxThreads = 256;

void usage(void) {
  fprintf(stderr,
          "usage: kest_demo serve [--host H] [--port P] [--threads T]\n"
          "                       [--tls_cert CHAIN.pem --tls_key KEY.pem]\n"
          "       kest_demo call --target HOST:PORT [--bytes N] [--calls K] [--concurrency C]\n"
          "                      [--method M] [--expect_status S]\n"
          "                      [--tls_roots ROOTS.pem [--tls_override NAME]]\n");
}

// ok points at the flag in parse's own frame, which parse reads once the command line has been
// gone through.
void no_positional(void *ok, const char *arg) {
  fprintf(stderr, "unexpected argument %s\n", arg);
  *static_cast<bool *>(ok) = false;
}

// Parses the options after the command word; false (after saying why) on a bad one.
bool parse(int argc, char **argv, zup_cmdline *cl) {
  bool ok = true;
  zup_cmdline_on_extra_arg(cl, "none", "no positional arguments", no_positional, &ok);
  // A bad option then comes back as a false result, so main can print the usage and choose the
  // exit code.
  zup_cmdline_set_survive_failure(cl);
  // argv + 1 puts the command word in the program name's place. The parse must stand left of ok,
  // because no_positional may change ok while it runs.
  return zup_cmdline_parse(cl, argc - 1, argv + 1) && ok;
}

// Both ends count as inside. Callers chain these checks with &&, so only the first bad value is
// reported.
bool in_range(const char *name, int value, int min, int max) {
  if (value >= min && value <= max) return true;
  fprintf(stderr, "--%s must be from %d to %d\n", name, min, max);
  return false;
}

// The string pointers start null so that an option left out keeps the default already in o. o is
// filled even when the result is false; main then stops without using it.
bool parse_serve(int argc, char **argv, demo_serve_options *o) {
  char *host = nullptr, *tls_cert = nullptr, *tls_key = nullptr;
  int port = 0, threads = 1;
  zup_cmdline *cl = zup_cmdline_create("kest_demo serve");
  zup_cmdline_add_string(cl, "tls_cert", "PEM certificate chain: serve TLS", &tls_cert);
  zup_cmdline_add_string(cl, "tls_key", "PEM private key of the chain", &tls_key);
  zup_cmdline_add_string(cl, "host", "address to listen on", &host);
  zup_cmdline_add_int(cl, "port", "port, 0 for any free one", &port);
  zup_cmdline_add_int(cl, "threads", "threads, each with its own server queue", &threads);
  bool ok = parse(argc, argv, cl) && in_range("port", port, 0, 65535) &&
            in_range("threads", threads, 1, kMaxThreads);
  zup_cmdline_destroy(cl);
  if (host != nullptr) o->host = host;
  if (tls_cert != nullptr) o->tls_cert = tls_cert;
  if (tls_key != nullptr) o->tls_key = tls_key;
  o->port = port;
  // A negative count would become huge here, but ok is already false in that case.
  o->threads = static_cast<size_t>(threads);
  // True when both are set or both are empty; an option given as an empty string counts as not
  // set.
  bool tls_ok = o->tls_cert.empty() == o->tls_key.empty();
  if (ok && !tls_ok) fprintf(stderr, "--tls_cert and --tls_key go together\n");
  return ok && tls_ok && !o->host.empty();
}

bool parse_call(int argc, char **argv, demo_call_options *o) {
  char *target = nullptr, *method = nullptr, *tls_roots = nullptr, *tls_override = nullptr;
  // These must match the defaults in demo_call_options, since they overwrite its fields even when
  // the option is absent.
  int bytes = 100, calls = 1, concurrency = 1, expect_status = 0;
  zup_cmdline *cl = zup_cmdline_create("kest_demo call");
  zup_cmdline_add_string(cl, "tls_roots", "PEM roots: call over TLS", &tls_roots);
  zup_cmdline_add_string(cl, "tls_override", "name the server certificate must carry",
                         &tls_override);
  zup_cmdline_add_string(cl, "target", "HOST:PORT of the server", &target);
  zup_cmdline_add_string(cl, "method", "method path", &method);
  zup_cmdline_add_int(cl, "bytes", "message size", &bytes);
  zup_cmdline_add_int(cl, "calls", "calls to make", &calls);
  zup_cmdline_add_int(cl, "concurrency", "calls at a time", &concurrency);
  zup_cmdline_add_int(cl, "expect_status", "the status every call must end with", &expect_status);
  // 0x7fffffff is the largest int, so for bytes only a negative value fails this check.
  bool ok = parse(argc, argv, cl) && in_range("bytes", bytes, 0, 0x7fffffff) &&
            in_range("calls", calls, 1, kMaxCalls) &&
            in_range("concurrency", concurrency, 1, kMaxCalls) &&
            in_range("expect_status", expect_status, 0, 16);
  zup_cmdline_destroy(cl);
  if (target != nullptr) o->target = target;
  if (method != nullptr) o->method = method;
  if (tls_roots != nullptr) o->tls_roots = tls_roots;
  if (tls_override != nullptr) o->tls_override = tls_override;
  o->bytes = static_cast<size_t>(bytes);
  o->calls = static_cast<size_t>(calls);
  o->concurrency = static_cast<size_t>(concurrency);
  o->expect_status = expect_status;
  if (ok && o->target.empty()) fprintf(stderr, "--target is required\n");
  // For an empty method, index 0 reads the string's terminating null, so the test fails without
  // reading out of bounds.
  if (ok && o->method[0] != '/') fprintf(stderr, "--method must start with '/'\n");
  return ok && !o->target.empty() && o->method[0] == '/';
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
  // Only the named command's parser runs; an unknown command leaves ok false.
  bool ok = (command == "serve" && parse_serve(argc, argv, &serve)) ||
            (command == "call" && parse_call(argc, argv, &call));
  if (!ok) {
    usage();
    return kExitUsage;
  }
  // Parsing comes first, so a usage error returns without starting the library.
  kest_init();
  int rc = command == "serve" ? demo_serve(serve) : demo_call(call);
  kest_shutdown();
  return rc;
}
