/*
 * Runs a loopback listener with one accepting thread and one thread per connection, and keeps what
 * each connection sends. start launches accept_loop, which gives a new connection its slot in
 * conns_ and passes the descriptor to serve; serve joins fragments into records, stores them and
 * writes back what the reply function returns. mu_ guards conns_, fds_ and reply_, which a test
 * may read or set while the servers run. stopping_ is not reset after stop, so an object serves
 * for one start and stop.
 */
#include "tests/harness/StandInMaster.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vt_test {

StandInMaster::StandInMaster() = default;

StandInMaster::~StandInMaster() { stop(); }

bool StandInMaster::start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0 here, so bind picks a free port; getsockname then reads it back into a for
  // port_.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

// The order matters: once the acceptor is joined, servers_ no longer grows and can be walked
// without mu_. The shutdown wakes servers waiting for input, and mu_ is released before the joins
// because serve takes it on its way out.
void StandInMaster::stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> g(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : servers_)
    if (t.joinable()) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

void StandInMaster::set_reply(Reply reply) {
  std::lock_guard<std::mutex> g(mu_);
  reply_ = std::move(reply);
}

void StandInMaster::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short wait lets the loop notice stopping_ within about 50 ms when nobody connects.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    size_t index;
    {
      std::lock_guard<std::mutex> g(mu_);
      index = conns_.size();
      conns_.emplace_back();
      fds_.push_back(fd);
    }
    servers_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void StandInMaster::serve(int fd, size_t index) {
  std::vector<uint8_t> buf;
  Record current;
  uint8_t chunk[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int pr = poll(&p, 1, 50);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) {
      if (stopping_) break;
      continue;
    }
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.insert(buf.end(), chunk, chunk + n);
    // Split complete fragments off the front of the buffer.
    for (;;) {
      if (buf.size() < 4) break;
      // For example, 80 00 00 08 has the top bit set (last fragment of its record) and length 8,
      // so 12 bytes leave buf. Without the top bit, current keeps growing with the next fragment.
      uint32_t mark = (uint32_t(buf[0]) << 24) | (uint32_t(buf[1]) << 16) |
                      (uint32_t(buf[2]) << 8) | uint32_t(buf[3]);
      uint32_t len = mark & 0x7fffffffu;
      if (buf.size() < 4 + size_t(len)) break;
      current.insert(current.end(), buf.begin() + 4, buf.begin() + 4 + len);
      buf.erase(buf.begin(), buf.begin() + 4 + len);
      if (mark & 0x80000000u) {
        Reply reply;
        {
          std::lock_guard<std::mutex> g(mu_);
          conns_[index].records.push_back(current);
          // The reply is copied under mu_ but called after its release, so it may itself call
          // connections or snapshot, which lock mu_.
          reply = reply_;
        }
        if (reply) {
          std::vector<uint8_t> out = reply(index, current);
          size_t off = 0;
          while (off < out.size()) {
            ssize_t w = write(fd, out.data() + off, out.size() - off);
            if (w <= 0) break;
            off += size_t(w);
          }
        }
        current.clear();
      }
    }
  }
  // Closing fd and clearing its entry in fds_ under one lock keeps stop from shutting down a
  // descriptor number that has since been reused.
  std::lock_guard<std::mutex> g(mu_);
  conns_[index].closed = true;
  shutdown(fd, SHUT_RDWR);
  close(fd);
  for (auto& f : fds_)
    if (f == fd) f = -1;
}

size_t StandInMaster::connections() {
  std::lock_guard<std::mutex> g(mu_);
  return conns_.size();
}

std::vector<StandInMaster::Connection> StandInMaster::snapshot() {
  std::lock_guard<std::mutex> g(mu_);
  return conns_;
}

int32_t StandInMaster::word(const Record& r, size_t index) {
  size_t at = index * 4;
  // Words count from 0, so word 1 needs 8 bytes; a shorter record gives INT32_MIN.
  if (r.size() < at + 4) return INT32_MIN;
  return static_cast<int32_t>((uint32_t(r[at]) << 24) | (uint32_t(r[at + 1]) << 16) |
                              (uint32_t(r[at + 2]) << 8) | uint32_t(r[at + 3]));
}

int StandInMaster::count_records_starting_with(int32_t value) {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  for (const auto& c : conns_)
    for (const auto& r : c.records)
      if (word(r, 0) == value) ++n;
  return n;
}

std::vector<uint8_t> StandInMaster::mark_record(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out(4 + body.size());
  // The body goes out as one last fragment: 5 bytes get the mark 80 00 00 05. The length has 31
  // bits.
  uint32_t mark = 0x80000000u | uint32_t(body.size());
  out[0] = uint8_t(mark >> 24);
  out[1] = uint8_t(mark >> 16);
  out[2] = uint8_t(mark >> 8);
  out[3] = uint8_t(mark);
  if (!body.empty()) memcpy(out.data() + 4, body.data(), body.size());
  return out;
}

}  // namespace vt_test
