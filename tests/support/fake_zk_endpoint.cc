/*
 * Stands in for a ZooKeeper server on a loopback TCP port and records the steady-clock time of
 * each accepted connection. The constructor binds and listens, then starts a thread running serve.
 * That thread accepts connections, timestamps each one under mu_, and then handles it by mode: it
 * closes it at once, holds it open, or reads one request and answers "expired". Accepted and
 * AcceptedBetween read the timestamps under the same mutex. The destructor sets stop_, joins the
 * thread and only then closes the listener.
 */
#include "support/fake_zk_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace agent::testing {

FakeZkEndpoint::FakeZkEndpoint(Mode mode, int port) : mode_(mode) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, 128) != 0) {
    // errno is read before close, because close could overwrite it.
    std::string why = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  // The bound port is read back, so a port of 0 (one the kernel chooses) reports its real number.
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeZkEndpoint::~FakeZkEndpoint() {
  // serve checks stop_ at least every 50 ms, but a pending readFrame can delay the join by up to 2
  // s.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

size_t FakeZkEndpoint::Accepted() const {
  std::lock_guard g(mu_);
  return accepted_.size();
}

size_t FakeZkEndpoint::AcceptedBetween(std::chrono::steady_clock::time_point from,
                                       std::chrono::steady_clock::time_point to) const {
  std::lock_guard g(mu_);
  // The window is half-open, so a connection stamped exactly at `to` is not counted.
  return static_cast<size_t>(std::count_if(accepted_.begin(), accepted_.end(),
                                           [&](auto t) { return t >= from && t < to; }));
}

namespace {

// Reads one length-prefixed request within the time given; false when the
// peer closes or the time runs out.
bool readFrame(int fd, std::chrono::milliseconds limit) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (got.size() >= 4) {
      uint32_t n;
      std::memcpy(&n, got.data(), 4);
      // The prefix is a big-endian body length. For example, 00 00 00 2c means a 44-byte body, so
      // the frame is complete at 48 bytes.
      if (got.size() >= 4 + static_cast<size_t>(ntohl(n))) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[512];
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) return false;
    got.append(buf, static_cast<size_t>(r));
  }
}

// A handshake answer with a time-out of 0: the session is unknown or expired.
void answerExpired(int fd) {
  // All 37 bytes are zero except the password length, so the time-out is 0.
  unsigned char body[4 + 4 + 8 + 4 + 16 + 1] = {};  // version, time-out, id, password, read-only
  // Offset 19 is the low byte of the length field that follows the 4+4+8 bytes before it.
  body[19] = 16;                                    // password length, big-endian
  uint32_t len = htonl(sizeof body);
  unsigned char out[4 + sizeof body];
  std::memcpy(out, &len, 4);
  std::memcpy(out + 4, body, sizeof body);
  (void)!::write(fd, out, sizeof out);
}

}  // namespace

void FakeZkEndpoint::serve() {
  std::vector<int> held;  // silent connections stay open until the end
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    {
      std::lock_guard g(mu_);
      // The timestamp is taken before the mode's handling, so even a connection closed at once is
      // counted.
      accepted_.push_back(std::chrono::steady_clock::now());
    }
    switch (mode_) {
      case Mode::kCloseAtOnce:
        ::close(c);
        break;
      case Mode::kSilent:
        held.push_back(c);
        break;
      case Mode::kAnswerExpired:
        // This blocks the accept loop for up to 2 s, and new connections wait in the backlog
        // meanwhile.
        if (readFrame(c, std::chrono::seconds(2))) answerExpired(c);
        ::close(c);
        break;
    }
  }
  for (int c : held) ::close(c);
}

}  // namespace agent::testing
