// Our TLS handshakers and protectors against the openssl command's s_server and
// s_client over loopback sockets.
// test-timeout: 120
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/tsi/ssl_transport_security.h"
#include "src/core/tsi/transport_security.h"
#include "test/core/util/tsi_util.h"

// Handed to posix_spawnp, so that the openssl child runs with this process's environment.
extern char **environ;

namespace {

using kest_test::Bytes;
using kest_test::Factory;
using kest_test::Handshaker;
using kest_test::Protector;

using Clock = std::chrono::steady_clock;
using kest_test::FindProperty;
using kest_test::ReadTsiTestFile;

// Every wait of these tests ends by this much after it began.
constexpr auto kStepTimeout = std::chrono::seconds(20);

// Turns a deadline into a poll timeout. A deadline already past gives 0, an immediate check; a
// negative number would make poll wait without limit.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// For files that the openssl command opens itself. Our own side gets its certificates as file
// contents, through ReadTsiTestFile.
std::string TestDataPath(const std::string &name) {
  return std::string(KEST_TEST_DATA_DIR) + "/tsi/" + name;
}

bool HaveOpensslCommand() {
  const char *path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // Takes PATH apart at the colons. For "/usr/bin:/bin" the first entry ends at 8 and the second
  // starts at 9 and runs to the end, 13; start then becomes 14 and the loop stops.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/openssl";
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A child process with a pipe to its standard input and one from its standard output
// and error. The destructor kills it if it still runs and reaps it.
class Child {
 public:
  Child() = default;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() {
    CloseStdin();
    // The check matters: after Wait has reaped the child, or when Start failed, pid_ is -1, and
    // kill with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  bool Start(const std::vector<std::string> &args) {
    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps our pipe ends out of the child. If it inherited the write end of its own
    // input, CloseStdin would not give it an end of file. The copies made by dup2 below do not
    // carry the flag, so descriptors 0 to 2 survive the exec.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return false;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
      close(in_pipe[0]);
      close(in_pipe[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // Standard error goes into the same pipe, so output() holds both streams in the order they
    // arrive.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
    std::vector<char *> argv;
    // These pointers borrow from args, which outlives the spawn call. The list must end with a
    // null pointer.
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Looks argv[0] up on PATH, and returns the error number instead of setting errno.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must be closed here. While this process held the write end of the output
    // pipe, ReadUntil would never see an end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (rc != 0) {
      close(in_pipe[1]);
      close(out_pipe[0]);
      return false;
    }
    // The members are set only after success, so a failed Start leaves an object whose destructor
    // has nothing to kill or close.
    pid_ = pid;
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    return true;
  }

  // One write without a retry: a short write counts as failure, so this is for small inputs such
  // as a single line. After CloseStdin it returns false.
  bool WriteStdin(const std::string &data) {
    return in_ >= 0 && write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }

  void CloseStdin() {
    if (in_ >= 0) close(in_);
    // Allows a second call, such as the destructor's, without closing a descriptor number that may
    // have been reused by then.
    in_ = -1;
  }

  // Collects output until it holds text (or, for an empty text, until end of file).
  bool ReadUntil(const std::string &text, Clock::time_point deadline) {
    // The empty text needs its own test, since find would match it at once. output_ is kept
    // between calls, so text that arrived earlier, or in several pieces, is found as well.
    while (text.empty() || output_.find(text) == std::string::npos) {
      pollfd pfd = {out_, POLLIN, 0};
      int ready = poll(&pfd, 1, MillisLeft(deadline));
      if (ready <= 0) return false;
      char buffer[4096];
      ssize_t n = read(out_, buffer, sizeof(buffer));
      // At end of file the wait for an empty text has succeeded, while a wait for a particular
      // text can no longer be met.
      if (n <= 0) return text.empty();
      output_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // The exit status, or -1 when it still runs at the deadline.
  int Wait(Clock::time_point deadline) {
    // waitpid has no timeout, hence the polling. The child is checked before the clock, so a
    // deadline of now makes one check without waiting, which StartSServer relies on.
    for (;;) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // The process id may be reused after reaping, so it is forgotten and the destructor will
        // not signal it. The value returned is the raw wait status: on Linux an exit code of 1
        // reads as 256.
        pid_ = -1;
        return status;
      }
      if (Clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const std::string &output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
};

// Closes its descriptor at the end of the scope. Copying is disabled, as two owners would close
// the same number twice; to pass a descriptor on, copy fd and then set it to -1.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Port 0 asks the kernel for a free port, which BoundPort then reads back.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

uint16_t BoundPort(int fd) {
  sockaddr_in addr = {};
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool SendAll(int fd, const std::string &data, Clock::time_point deadline) {
  size_t sent = 0;
  // send may take only part of the data, so the loop goes on from what was sent. Empty data
  // succeeds without touching the socket.
  while (sent < data.size()) {
    pollfd pfd = {fd, POLLOUT, 0};
    if (poll(&pfd, 1, MillisLeft(deadline)) <= 0) return false;
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
    // SIGPIPE.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// What arrives next; empty at end of stream, on error or at the deadline.
std::string RecvSome(int fd, Clock::time_point deadline) {
  pollfd pfd = {fd, POLLIN, 0};
  if (poll(&pfd, 1, MillisLeft(deadline)) <= 0) return "";
  char buffer[16384];
  // The pieces follow the arrival of bytes and not TLS records; the handshaker and the protector
  // have to put records together themselves.
  ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

bool FlushHandshaker(tsi_handshaker *h, int fd, Clock::time_point deadline) {
  std::vector<unsigned char> buffer(4096);
  for (int i = 0; i < 10000; i++) {
    size_t size = buffer.size();
    tsi_result result = tsi_handshaker_get_bytes_to_send_to_peer(h, buffer.data(), &size);
    if (result != TSI_OK && result != TSI_INCOMPLETE_DATA) return false;
    // Nothing to send is normal, for instance while the handshaker waits for its peer.
    if (size > 0 &&
        !SendAll(fd, std::string(reinterpret_cast<char *>(buffer.data()), size), deadline)) {
      return false;
    }
    // TSI_OK means that nothing more waits, TSI_INCOMPLETE_DATA that another round is needed.
    if (result == TSI_OK) return true;
  }
  return false;
}

// Runs the handshake over the socket; the result of the handshaker.
tsi_result HandshakeOverSocket(tsi_handshaker *h, int fd) {
  const Clock::time_point deadline = Clock::now() + kStepTimeout;
  while (Clock::now() < deadline) {
    // Flushing comes before the progress check and before the first read. A client has to speak
    // first, and a side whose last input completed the handshake may still owe the peer its final
    // messages.
    if (!FlushHandshaker(h, fd, deadline)) break;
    if (!tsi_handshaker_is_in_progress(h)) break;
    std::string in = RecvSome(fd, deadline);
    if (in.empty()) break;
    size_t size = in.size();
    tsi_result result = tsi_handshaker_process_bytes_from_peer(h, Bytes(in), &size);
    EXPECT_EQ(size, in.size());
    if (result != TSI_OK && result != TSI_INCOMPLETE_DATA) {
      FlushHandshaker(h, fd, deadline);  // the alert
      break;
    }
  }
  // A closed connection or a missed deadline ends the loop too, so the handshaker's own state
  // decides what the caller sees.
  return tsi_handshaker_get_result(h);
}

// Receives and opens records until the plain text holds text.
std::string ReadUntil(tsi_frame_protector *p, int fd, const std::string &text) {
  const Clock::time_point deadline = Clock::now() + kStepTimeout;
  tsi_result result = TSI_OK;
  // Bytes that arrived with the handshake wait inside already.
  std::string plain = kest_test::UnprotectAll(p, "", 1, 4096, &result);
  // Searches all the plain text so far, so text that straddles two records or two reads is found.
  while (result == TSI_OK && plain.find(text) == std::string::npos && Clock::now() < deadline) {
    std::string in = RecvSome(fd, deadline);
    if (in.empty()) break;
    // Input pieces of 1000 bytes and an output buffer of 777 do not line up with records, so
    // partly read records and partly delivered plain text occur as well.
    plain += kest_test::UnprotectAll(p, in, 1000, 777, &result);
  }
  // A record that fails to open fails the test here. Missing text does not, so the caller has to
  // check the returned string.
  EXPECT_EQ(result, TSI_OK);
  return plain;
}

// Builds all records in memory first, through small buffers, and sends nothing if protecting
// fails.
bool ProtectAndSend(tsi_frame_protector *p, int fd, const std::string &data) {
  tsi_result result;
  std::string frames = kest_test::ProtectAll(p, data, 1000, 333, &result);
  return result == TSI_OK && SendAll(fd, frames, Clock::now() + kStepTimeout);
}

// Setup shared by the interop tests. A failed ASSERT in SetUp makes gtest skip the test body, so
// no test goes on without the openssl command.
class SslInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // build.sh installs openssl: a missing one is a broken setup, not a pass.
    ASSERT_TRUE(HaveOpensslCommand()) << "the openssl command is not on PATH";
    // A child that ends early must not take the test with it.
    signal(SIGPIPE, SIG_IGN);
  }
};

// s_server on a port that was free a moment ago: a lost race is retried.
struct Server {
  // Destroying the Server destroys its Child, which kills an s_server that is still running.
  Child child;
  uint16_t port = 0;
};

std::unique_ptr<Server> StartSServer(const std::string &cert, Fd *connected) {
  for (int attempt = 0; attempt < 5; attempt++) {
    uint16_t port = 0;
    {
      // Binds only to learn a free port. The socket closes at the end of this block, before
      // s_server starts, because s_server has to bind the same port.
      Fd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr = Loopback(0);
      if (bind(probe.fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) continue;
      port = BoundPort(probe.fd);
    }
    auto server = std::make_unique<Server>();
    server->port = port;
    // With -naccept 1 the server ends after one connection, which lets the tests wait for its
    // exit. It also makes the first successful connect below the only one, so that socket is
    // handed to the caller and not dropped as a mere check.
    if (!server->child.Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                              "-cert", TestDataPath(cert + ".pem"), "-key",
                              TestDataPath(cert + ".key.pem"), "-alpn", "h2", "-tls1_2", "-rev",
                              "-naccept", "1"})) {
      // A spawn that fails has nothing to do with the port, so another attempt would not help.
      return nullptr;
    }
    const Clock::time_point deadline = Clock::now() + kStepTimeout;
    while (Clock::now() < deadline) {
      // Connects are refused until s_server listens. Each try uses a new socket, as POSIX leaves
      // the state of a socket unspecified after a failed connect.
      Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr = Loopback(port);
      if (connect(fd.fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
        // Hands the descriptor over; with -1 left behind, the local Fd does not close it. The
        // caller must pass an empty Fd, since the old value is overwritten.
        connected->fd = fd.fd;
        fd.fd = -1;
        return server;
      }
      if (server->child.Wait(Clock::now()) != -1) break;  // it could not listen there
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return nullptr;
}

// A client that trusts the test CA alone, has no certificate of its own and offers h2.
Factory ClientFactory() {
  std::string roots = ReadTsiTestFile("ca.pem");
  static const std::string h2 = "h2";
  const unsigned char *alpn[] = {Bytes(h2)};
  const unsigned char lengths[] = {2};
  tsi_ssl_handshaker_factory *factory = nullptr;
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(
      tsi_create_ssl_client_handshaker_factory(nullptr, 0, nullptr, 0, Bytes(roots), roots.size(),
                                               nullptr, alpn, lengths, 1, &factory),
      TSI_OK);
  return Factory(factory);
}

TEST_F(SslInteropTest, OurClientAgainstSServer) {
  Fd fd;
  std::unique_ptr<Server> server = StartSServer("server", &fd);
  ASSERT_NE(server, nullptr) << "s_server did not start";
  Factory factory = ClientFactory();
  tsi_handshaker *h = nullptr;
  ASSERT_EQ(
      tsi_ssl_handshaker_factory_create_handshaker(factory.get(), "foo.test.kest.example", &h),
      TSI_OK);
  // Owns h from here on, so the ASSERTs below may leave the test early. h itself stays usable as a
  // plain pointer.
  Handshaker client(h);
  ASSERT_EQ(HandshakeOverSocket(h, fd.fd), TSI_OK);

  tsi_peer peer;
  ASSERT_EQ(tsi_handshaker_extract_peer(h, &peer), TSI_OK);
  EXPECT_EQ(FindProperty(peer, "ssl_alpn_selected_protocol"), "h2");
  EXPECT_EQ(FindProperty(peer, "x509_subject_common_name"), "kest test server");
  EXPECT_TRUE(tsi_ssl_peer_matches_name(&peer, "foo.test.kest.example"));
  tsi_peer_destruct(&peer);

  tsi_frame_protector *p = nullptr;
  ASSERT_EQ(tsi_handshaker_create_frame_protector(h, nullptr, &p), TSI_OK);
  Protector protector(p);
  // s_server -rev answers each line reversed (lines up to its buffer size); ten lines
  // cross several records both ways.
  std::string lines, reversed;
  // Each line is 18 + 3000 characters and a newline, 30190 bytes for all ten. A TLS record carries
  // at most 16384 bytes of plain text, so one record cannot hold them.
  for (int i = 0; i < 10; i++) {
    const std::string line = "hello " + std::to_string(i) + " from kest " + std::string(3000, 'x');
    lines += line + "\n";
    // Only the text is reversed; the newline stays at the end of the line.
    reversed += std::string(line.rbegin(), line.rend()) + "\n";
  }
  ASSERT_TRUE(ProtectAndSend(p, fd.fd, lines));
  // The tail of the last line reversed ("hello 9 from kest " backwards), so by the time it arrives
  // the nine earlier answers are in as well.
  std::string answer = ReadUntil(p, fd.fd, "tsek morf 9 olleh\n");
  EXPECT_NE(answer.find(reversed), std::string::npos) << answer.substr(0, 200);

  // Closing the connection is what lets s_server finish. Setting -1 keeps the destructor from
  // closing the number again.
  close(fd.fd);
  fd.fd = -1;
  int status = server->child.Wait(Clock::now() + kStepTimeout);
  EXPECT_NE(status, -1) << "s_server still runs";
}

// This server presents the otherserver certificate, which the client's only root must not vouch
// for. The handshake itself has to fail, before any peer or protector exists.
TEST_F(SslInteropTest, OurClientRefusesAnUnknownServer) {
  Fd fd;
  std::unique_ptr<Server> server = StartSServer("otherserver", &fd);
  ASSERT_NE(server, nullptr) << "s_server did not start";
  Factory factory = ClientFactory();
  tsi_handshaker *h = nullptr;
  ASSERT_EQ(
      tsi_ssl_handshaker_factory_create_handshaker(factory.get(), "foo.test.kest.example", &h),
      TSI_OK);
  Handshaker client(h);
  EXPECT_EQ(HandshakeOverSocket(h, fd.fd), TSI_PROTOCOL_FAILURE);
  close(fd.fd);
  fd.fd = -1;
  // Reads the output to its end first: a child blocked on a full pipe could not exit, and Wait
  // would run into its deadline.
  server->child.ReadUntil("", Clock::now() + kStepTimeout);
  EXPECT_NE(server->child.Wait(Clock::now() + kStepTimeout), -1);
}

// Adds a parameter to the fixture, the s_client option that selects how the protocol is
// negotiated.
class SClientTest : public SslInteropTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(SClientTest, OurServerAgainstSClient) {
  const std::string protocol_option = GetParam();  // "-alpn" or "-nextprotoneg"
  std::string key = ReadTsiTestFile("server.key.pem");
  std::string cert = ReadTsiTestFile("server.pem");
  // These arrays point into key and cert, so both strings must stay alive and unchanged through
  // the factory call.
  const unsigned char *keys[] = {Bytes(key)};
  const size_t key_sizes[] = {key.size()};
  const unsigned char *certs[] = {Bytes(cert)};
  const size_t cert_sizes[] = {cert.size()};
  static const std::string h2 = "h2";
  const unsigned char *alpn[] = {Bytes(h2)};
  const unsigned char lengths[] = {2};
  tsi_ssl_handshaker_factory *f = nullptr;
  ASSERT_EQ(tsi_create_ssl_server_handshaker_factory(keys, key_sizes, certs, cert_sizes, 1, nullptr,
                                                     0, 0, nullptr, alpn, lengths, 1, &f),
            TSI_OK);
  Factory factory(f);

  Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = Loopback(0);
  ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  // Listening before the client starts means the port is already ours and an early connection
  // waits in the queue, so no retry is needed here.
  ASSERT_EQ(listen(listener.fd, 1), 0);
  const uint16_t port = BoundPort(listener.fd);

  Child client;
  // -verify_return_error makes s_client give up when verification fails, where it would otherwise
  // carry on. -tls1_2 is needed for the -nextprotoneg run, as TLS 1.3 has no such extension.
  ASSERT_TRUE(client.Start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                            protocol_option, "h2", "-tls1_2", "-CAfile", TestDataPath("ca.pem"),
                            "-servername", "foo.test.kest.example", "-verify_hostname",
                            "foo.test.kest.example", "-verify_return_error"}));
  pollfd pfd = {listener.fd, POLLIN, 0};
  // accept alone would block without limit if s_client ended before connecting.
  ASSERT_EQ(poll(&pfd, 1, MillisLeft(Clock::now() + kStepTimeout)), 1) << "no connection";
  Fd fd(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(fd.fd, 0);

  tsi_handshaker *h = nullptr;
  ASSERT_EQ(tsi_ssl_handshaker_factory_create_handshaker(factory.get(), nullptr, &h), TSI_OK);
  Handshaker server(h);
  ASSERT_EQ(HandshakeOverSocket(h, fd.fd), TSI_OK) << client.output();
  tsi_peer peer;
  ASSERT_EQ(tsi_handshaker_extract_peer(h, &peer), TSI_OK);
  // The same property reports the protocol in both runs, also when it was negotiated through
  // -nextprotoneg.
  EXPECT_EQ(FindProperty(peer, "ssl_alpn_selected_protocol"), "h2");
  EXPECT_EQ(FindProperty(peer, "certificate_type"), "<none>");  // no client certificate
  tsi_peer_destruct(&peer);

  tsi_frame_protector *p = nullptr;
  ASSERT_EQ(tsi_handshaker_create_frame_protector(h, nullptr, &p), TSI_OK);
  Protector protector(p);
  // s_client sends its standard input and prints what it receives.
  ASSERT_TRUE(client.WriteStdin("ping from s_client\n"));
  // ReadUntil also returns when time runs out, so its result has to be searched again.
  EXPECT_NE(ReadUntil(p, fd.fd, "ping from s_client\n").find("ping from s_client\n"),
            std::string::npos);
  // 50027 bytes in all, which needs at least four records of up to 16384 bytes.
  const std::string big = "pong from kest " + std::string(50000, 'y') + " end of pong";
  ASSERT_TRUE(ProtectAndSend(p, fd.fd, big));
  EXPECT_TRUE(client.ReadUntil("end of pong", Clock::now() + kStepTimeout));
  // Finding the tail shows only that the end arrived; this checks that everything before it came
  // through complete and in order.
  EXPECT_NE(client.output().find(big), std::string::npos);

  client.CloseStdin();  // s_client ends at the end of its input
  // Drains the pipe until s_client closes it, so the child can exit and output() is complete for
  // the checks below.
  client.ReadUntil("", Clock::now() + kStepTimeout);
  EXPECT_NE(client.Wait(Clock::now() + kStepTimeout), -1) << "s_client still runs";
  // s_client words its report differently for each mechanism. Any option other than -alpn falls
  // into the second form, so a new parameter value needs its own text here.
  const std::string negotiated =
      protocol_option == "-alpn" ? "ALPN protocol: h2" : "Next protocol: (1) h2";
  EXPECT_NE(client.output().find(negotiated), std::string::npos) << client.output();
  EXPECT_NE(client.output().find("Verify return code: 0 (ok)"), std::string::npos);
}

// Runs the test once for each option. The strings go to s_client unchanged, as the argument in
// front of "h2".
INSTANTIATE_TEST_SUITE_P(Protocols, SClientTest, ::testing::Values("-alpn", "-nextprotoneg"));

}  // namespace
