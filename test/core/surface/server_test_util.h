#ifndef KEST_TEST_CORE_SURFACE_SERVER_TEST_UTIL_H
#define KEST_TEST_CORE_SURFACE_SERVER_TEST_UTIL_H

// What server tests share: a server on one queue whose events are collected while the
// test waits, and a raw HTTP/2 peer on a blocking socket that sends exactly the
// headers a case needs (also ones a client library would refuse to send).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <kest/kest.h>
#include <kest/support/time.h>

namespace kest_test {

inline void *Tag(intptr_t n) { return reinterpret_cast<void *>(n); }

inline zup_timespec MillisFromNow(long ms) {
  return zup_time_add(zup_now(ZUP_CLOCK_MONOTONIC), zup_time_from_millis(ms, ZUP_TIMESPAN));
}

inline bool Passed(zup_timespec deadline) {
  return zup_time_cmp(zup_now(ZUP_CLOCK_MONOTONIC), deadline) >= 0;
}

inline void ExpectEvent(const kest_event &ev, void *tag, int success) {
  EXPECT_EQ(KEST_OP_COMPLETE, ev.type);
  EXPECT_EQ(tag, ev.tag);
  EXPECT_EQ(success, ev.success);
}

// Every wait of these tests ends by this; the cases need far less.
constexpr long kWaitMs = 10000;

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

inline Headers RequestHeaders(const std::string &path, const std::string &authority) {
  return {{":method", "POST"},
          {":scheme", "http"},
          {":path", path},
          {":authority", authority},
          {"content-type", "application/kest"},
          {"te", "trailers"}};
}

inline Headers Without(Headers headers, const std::string &name) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const Header &h) { return h.first == name; }),
                headers.end());
  return headers;
}

inline Headers With(Headers headers, const std::string &name, const std::string &value) {
  headers.emplace_back(name, value);
  return headers;
}

struct RawFrame {
  uint8_t type;
  uint8_t flags;
  uint32_t stream_id;
  std::string payload;
};

constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7;

// One HTTP/2 client connection to 127.0.0.1:port. Headers go out as HPACK literals
// without indexing, so no table state is needed; a reader thread collects the frames.
class RawPeer {
 public:
  explicit RawPeer(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (!connected_) return;
    Write(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    Write(Frame(kSettings, 0, 0, ""));
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~RawPeer() { Close(); }
  RawPeer(const RawPeer &) = delete;
  RawPeer &operator=(const RawPeer &) = delete;

  bool connected() const { return connected_; }

  void Close() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    close(fd_);
    fd_ = -1;
  }

  void SendHeaders(uint32_t stream_id, const Headers &headers, bool end_stream) {
    std::string block;
    for (const Header &h : headers) {
      block.push_back('\0');
      AppendLength(&block, h.first.size());
      block += h.first;
      AppendLength(&block, h.second.size());
      block += h.second;
    }
    Write(Frame(kHeaders, 0x4 | (end_stream ? 0x1 : 0), stream_id, block));
  }

  // One message with its 5-byte prefix.
  void SendMessage(uint32_t stream_id, const std::string &bytes, bool end_stream) {
    std::string payload(5, '\0');
    uint32_t n = static_cast<uint32_t>(bytes.size());
    for (int i = 0; i < 4; i++) payload[1 + i] = static_cast<char>(n >> (24 - 8 * i));
    Write(Frame(kData, end_stream ? 0x1 : 0, stream_id, payload + bytes));
  }

  void SendEndStream(uint32_t stream_id) { Write(Frame(kData, 0x1, stream_id, "")); }

  // Sends a PING and waits for its ACK: everything sent before has been read.
  bool Ping(long ms = kWaitMs) {
    uint64_t id = ++ping_id_;
    std::string payload(8, '\0');
    for (int i = 0; i < 8; i++) payload[i] = static_cast<char>(id >> (56 - 8 * i));
    Write(Frame(kPing, 0, 0, payload));
    return WaitFor(
        [&](const RawFrame &f) { return f.type == kPing && (f.flags & 1) && f.payload == payload; },
        ms);
  }

  // Something that drives the server while the peer waits (its queue, usually); the
  // server makes no progress on its own.
  void set_pump(std::function<void()> pump) { pump_ = std::move(pump); }

  // Waits until a frame that matches has been received (also before the call).
  bool WaitFor(const std::function<bool(const RawFrame &)> &match, long ms = kWaitMs) {
    return WaitUntil([&] { return std::any_of(frames_.begin(), frames_.end(), match); }, ms);
  }

  bool WaitForClose(long ms = kWaitMs) {
    return WaitUntil([&] { return closed_; }, ms);
  }

  bool Has(const std::function<bool(const RawFrame &)> &match) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::any_of(frames_.begin(), frames_.end(), match);
  }

  static std::function<bool(const RawFrame &)> Type(uint8_t type, uint32_t stream_id) {
    return [=](const RawFrame &f) { return f.type == type && f.stream_id == stream_id; };
  }

 private:
  static void AppendLength(std::string *out, size_t n) {
    // HPACK integer with a 7-bit prefix, no Huffman coding.
    if (n < 127) {
      out->push_back(static_cast<char>(n));
      return;
    }
    out->push_back(127);
    n -= 127;
    while (n >= 128) {
      out->push_back(static_cast<char>(0x80 | (n & 0x7f)));
      n >>= 7;
    }
    out->push_back(static_cast<char>(n));
  }

  static std::string Frame(uint8_t type, uint8_t flags, uint32_t stream_id,
                           const std::string &payload) {
    std::string f(9, '\0');
    uint32_t n = static_cast<uint32_t>(payload.size());
    f[0] = static_cast<char>(n >> 16);
    f[1] = static_cast<char>(n >> 8);
    f[2] = static_cast<char>(n);
    f[3] = static_cast<char>(type);
    f[4] = static_cast<char>(flags);
    for (int i = 0; i < 4; i++) f[5 + i] = static_cast<char>(stream_id >> (24 - 8 * i));
    return f + payload;
  }

  void Write(const std::string &bytes) {
    std::lock_guard<std::mutex> lock(write_mu_);  // the reader thread acknowledges SETTINGS
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  void ReadLoop() {
    std::string buf;
    char chunk[16384];
    for (;;) {
      ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      while (buf.size() >= 9) {
        size_t len = (static_cast<uint8_t>(buf[0]) << 16) | (static_cast<uint8_t>(buf[1]) << 8) |
                     static_cast<uint8_t>(buf[2]);
        if (buf.size() < 9 + len) break;
        RawFrame f;
        f.type = static_cast<uint8_t>(buf[3]);
        f.flags = static_cast<uint8_t>(buf[4]);
        f.stream_id = 0;
        for (int i = 0; i < 4; i++)
          f.stream_id = (f.stream_id << 8) | static_cast<uint8_t>(buf[5 + i]);
        f.stream_id &= 0x7fffffff;
        f.payload = buf.substr(9, len);
        buf.erase(0, 9 + len);
        if (f.type == kSettings && !(f.flags & 1)) Write(Frame(kSettings, 1, 0, ""));
        std::lock_guard<std::mutex> lock(mu_);
        frames_.push_back(std::move(f));
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // cond is read under mu_.
  bool WaitUntil(const std::function<bool()> &cond, long ms) {
    zup_timespec deadline = MillisFromNow(ms);
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (cond()) return true;
        if (Passed(deadline)) return false;
        if (!pump_) {
          cv_.wait_for(lock, std::chrono::milliseconds(10));
          continue;
        }
      }
      pump_();
    }
  }

  int fd_ = -1;
  std::function<void()> pump_;
  bool connected_ = false;
  std::thread reader_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RawFrame> frames_;
  bool closed_ = false;
  uint64_t ping_id_ = 0;
};

// Takes events off a queue while a test waits for one tag; events of other tags are
// kept for later waits.
class EventLog {
 public:
  explicit EventLog(kest_completion_queue *cq) : cq_(cq) {}

  // The event with tag, or type KEST_QUEUE_TIMEOUT when none came within ms.
  kest_event Wait(void *tag, long ms = kWaitMs) {
    zup_timespec deadline = MillisFromNow(ms);
    for (;;) {
      for (size_t i = 0; i < seen_.size(); i++) {
        if (seen_[i].tag == tag) {
          kest_event ev = seen_[i];
          seen_.erase(seen_.begin() + static_cast<long>(i));
          return ev;
        }
      }
      if (Passed(deadline)) {
        kest_event none;
        memset(&none, 0, sizeof(none));
        none.type = KEST_QUEUE_TIMEOUT;
        return none;
      }
      PollOnce(20);
    }
  }

  // Whether tag arrives within ms (for cases where it must not).
  bool Arrives(void *tag, long ms) { return Wait(tag, ms).type == KEST_OP_COMPLETE; }

  // Drives the queue (and so the server) for about ms, keeping what arrives.
  void Pump(long ms) {
    zup_timespec deadline = MillisFromNow(ms);
    while (!Passed(deadline)) PollOnce(10);
  }

  // Keeps polling until cond holds or the wait is over.
  bool PumpUntil(const std::function<bool()> &cond, long ms = kWaitMs) {
    zup_timespec deadline = MillisFromNow(ms);
    while (!cond()) {
      if (Passed(deadline)) return false;
      PollOnce(10);
    }
    return true;
  }

  size_t pending() const { return seen_.size(); }

 private:
  void PollOnce(long ms) {
    kest_event ev = kest_completion_queue_next(cq_, MillisFromNow(ms), nullptr);
    if (ev.type == KEST_OP_COMPLETE) seen_.push_back(ev);
  }

  kest_completion_queue *cq_;
  std::vector<kest_event> seen_;
};

// Drains and destroys a queue whose announced events have all been taken.
inline void DrainAndDestroy(kest_completion_queue *cq) {
  kest_completion_queue_shutdown(cq);
  zup_timespec deadline = MillisFromNow(kWaitMs);
  while (kest_completion_queue_next(cq, MillisFromNow(100), nullptr).type != KEST_QUEUE_SHUTDOWN) {
    if (Passed(deadline)) {
      ADD_FAILURE() << "queue did not drain";
      break;
    }
  }
  kest_completion_queue_destroy(cq);
}

}  // namespace kest_test

#endif
