// ng2echo: the reference echo server of the server benchmark, on libnghttp2. Every
// stream's request body is kept in memory and sent back with ":status" 200, the RPC
// content type and the trailer "kest-status: 0". One thread, non-blocking sockets and
// poll(2); nothing is written to disk.
//   ng2echo [PORT]     prints "listening on port N"; SIGINT or SIGTERM stops it.
// Built by bench/server_vs_nghttpd.py: g++ -O2 ng2echo.cc -lnghttp2.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace {

// Serves every connection from one poll loop. Bytes read from a socket go into its nghttp2
// session, whose callbacks collect each request body in a Stream and submit the response once the
// request has ended. flush then has the session write its frames into the connection's out buffer
// and sends what the socket takes. Errors only mark a connection dead; main closes and frees it
// later. The signal handler touches nothing but this flag, which the loop checks on each pass.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

// body grows while the request arrives; sent is the offset up to which it has been echoed and
// never passes its size.
struct Stream {
  std::string body;
  size_t sent = 0;
};

// Serves as the user data of its session, so it must stay at one address while the session lives.
struct Connection {
  int fd = -1;
  nghttp2_session *session = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams;
  std::string out;  // bytes nghttp2 produced that the socket has not taken yet
  bool dead = false;
};

nghttp2_nv make_nv(const char *name, const char *value) {
  return {reinterpret_cast<uint8_t *>(const_cast<char *>(name)),
          reinterpret_cast<uint8_t *>(const_cast<char *>(value)), strlen(name), strlen(value),
          NGHTTP2_NV_FLAG_NONE};
}

// Called by nghttp2 for each piece of the response. A 40000-byte body asked for in pieces of 16384
// goes out as 16384, 16384 and 7232 bytes.
ssize_t read_body(nghttp2_session *session, int32_t stream_id, uint8_t *buf, size_t length,
                  uint32_t *data_flags, nghttp2_data_source *source, void *) {
  auto *s = static_cast<Stream *>(source->ptr);
  size_t n = std::min(length, s->body.size() - s->sent);
  memcpy(buf, s->body.data() + s->sent, n);
  s->sent += n;
  // An empty body gets here on the first call. The data ends without closing the stream, because
  // the trailer still has to follow and closes it.
  if (s->sent == s->body.size()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    nghttp2_nv trailer[] = {make_nv("kest-status", "0")};
    nghttp2_submit_trailer(session, stream_id, trailer, 1);
  }
  return static_cast<ssize_t>(n);
}

int on_begin_headers(nghttp2_session *, const nghttp2_frame *frame, void *user_data) {
  auto *c = static_cast<Connection *>(user_data);
  // Only the opening HEADERS of a request make a Stream; doing so for request trailers would
  // discard the collected body.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    c->streams[frame->hd.stream_id] = std::make_unique<Stream>();
  }
  return 0;
}

int on_data_chunk(nghttp2_session *, uint8_t, int32_t stream_id, const uint8_t *data, size_t len,
                  void *user_data) {
  auto *c = static_cast<Connection *>(user_data);
  auto it = c->streams.find(stream_id);
  if (it != c->streams.end()) it->second->body.append(reinterpret_cast<const char *>(data), len);
  return 0;
}

int on_frame_recv(nghttp2_session *session, const nghttp2_frame *frame, void *user_data) {
  auto *c = static_cast<Connection *>(user_data);
  // END_STREAM comes on a DATA frame, or on HEADERS when the request has no body or ends with
  // trailers. The answer waits for it.
  if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  auto it = c->streams.find(frame->hd.stream_id);
  if (it == c->streams.end()) return 0;
  nghttp2_nv headers[] = {make_nv(":status", "200"), make_nv("content-type", "application/kest")};
  nghttp2_data_provider provider;
  // The Stream stays at this address until on_stream_close erases it, so nghttp2 can read from it
  // across several calls.
  provider.source.ptr = it->second.get();
  provider.read_callback = read_body;
  nghttp2_submit_response(session, frame->hd.stream_id, headers, 2, &provider);
  return 0;
}

int on_stream_close(nghttp2_session *, int32_t stream_id, uint32_t, void *user_data) {
  static_cast<Connection *>(user_data)->streams.erase(stream_id);
  return 0;
}

ssize_t on_send(nghttp2_session *, const uint8_t *data, size_t length, int, void *user_data) {
  // Accepts everything, so a slow socket shows up as a growing out buffer and never as an nghttp2
  // error.
  static_cast<Connection *>(user_data)->out.append(reinterpret_cast<const char *>(data), length);
  return static_cast<ssize_t>(length);
}

Connection *new_connection(int fd, nghttp2_session_callbacks *callbacks) {
  auto *c = new Connection;
  c->fd = fd;
  nghttp2_session_server_new(&c->session, callbacks, c);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, 2);
  // The setting above covers only single streams. Stream 0 stands for the whole connection, which
  // gets 16 MiB, room for 16 full stream windows of 1 MiB.
  nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, 1 << 24);
  return c;
}

// A full socket leaves the rest in out, and main then polls for POLLOUT to resume.
void flush(Connection *c) {
  if (nghttp2_session_send(c->session) != 0) c->dead = true;
  while (!c->out.empty()) {
    ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) c->dead = true;
      return;
    }
    c->out.erase(0, static_cast<size_t>(n));
  }
}

void on_readable(Connection *c) {
  char buf[65536];
  // Reads until the socket runs dry; replies prompted by the input wait for the next flush.
  for (;;) {
    ssize_t n = recv(c->fd, buf, sizeof(buf), 0);
    if (n == 0) {
      c->dead = true;
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) c->dead = true;
      return;
    }
    if (nghttp2_session_mem_recv(c->session, reinterpret_cast<uint8_t *>(buf),
                                 static_cast<size_t>(n)) < 0) {
      c->dead = true;
      return;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  int port = argc > 1 ? atoi(argv[1]) : 0;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGPIPE, SIG_IGN);
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(lfd, 128) != 0) {
    perror("ng2echo: listen");
    return 2;
  }
  socklen_t len = sizeof(addr);
  // With port 0 the system picks a free one, so the real number is read back for the message.
  getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &len);
  fcntl(lfd, F_SETFL, O_NONBLOCK);
  printf("listening on port %d\n", ntohs(addr.sin_port));
  // A reader on a pipe would otherwise not see the line until the buffer filled.
  fflush(stdout);

  nghttp2_session_callbacks *callbacks;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(callbacks, on_send);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);

  std::vector<Connection *> conns;
  while (!g_stop) {
    std::vector<pollfd> fds;
    fds.push_back({lfd, POLLIN, 0});
    for (Connection *c : conns) {
      short events = POLLIN;
      // Asked for only with bytes waiting, as an idle socket is nearly always writable and poll
      // would spin.
      if (!c->out.empty()) events |= POLLOUT;
      fds.push_back({c->fd, events, 0});
    }
    // The 100 ms limit bounds how long a stop request can go unnoticed; an interrupted poll goes
    // back to the check at once.
    if (poll(fds.data(), fds.size(), 100) < 0) continue;
    if (fds[0].revents & POLLIN) {
      for (int fd; (fd = accept(lfd, nullptr, nullptr)) >= 0;) {
        fcntl(fd, F_SETFL, O_NONBLOCK);
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        Connection *c = new_connection(fd, callbacks);
        flush(c);
        conns.push_back(c);
      }
    }
    for (size_t i = 0; i < conns.size(); i++) {
      Connection *c = conns[i];
      short revents = fds[i + 1].revents;
      if (revents & (POLLIN | POLLHUP | POLLERR)) on_readable(c);
      flush(c);
      // A session that wants neither direction is finished, but its last bytes must leave out
      // first.
      if (!c->dead && !nghttp2_session_want_read(c->session) &&
          !nghttp2_session_want_write(c->session) && c->out.empty()) {
        c->dead = true;
      }
    }
    for (size_t i = 0; i < conns.size();) {
      // After an erase the next connection sits at index i, so i does not advance.
      if (conns[i]->dead) {
        nghttp2_session_del(conns[i]->session);
        close(conns[i]->fd);
        delete conns[i];
        conns.erase(conns.begin() + static_cast<long>(i));
      } else {
        i++;
      }
    }
  }
  for (Connection *c : conns) {
    nghttp2_session_del(c->session);
    close(c->fd);
    delete c;
  }
  nghttp2_session_callbacks_del(callbacks);
  close(lfd);
  return 0;
}
