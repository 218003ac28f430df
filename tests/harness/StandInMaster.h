// A stand-in for a host's master daemon: a loopback TCP listener that accepts connections
// and records every XDR record it receives, split by record marking (RFC 4506 record
// fragments). It answers nothing unless a reply is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt_test {

class StandInMaster {
 public:
  using Record = std::vector<uint8_t>;
  struct Connection {
    std::vector<Record> records;
    bool closed = false;
  };
  // Called for every complete record; the bytes it returns (already record-marked by the
  // caller with mark_record) are written back on the connection.
  using Reply = std::function<std::vector<uint8_t>(size_t connection, const Record& record)>;

  StandInMaster();
  ~StandInMaster();
  StandInMaster(const StandInMaster&) = delete;
  StandInMaster& operator=(const StandInMaster&) = delete;

  // Binds 127.0.0.1 on a free port and starts accepting. Returns false on failure.
  bool start();
  void stop();
  int port() const { return port_; }
  void set_reply(Reply reply);

  size_t connections();
  std::vector<Connection> snapshot();
  // Number of records whose first 32-bit big-endian word equals value.
  int count_records_starting_with(int32_t value);

  static std::vector<uint8_t> mark_record(const std::vector<uint8_t>& body);
  static int32_t word(const Record& r, size_t index);

 private:
  void accept_loop();
  void serve(int fd, size_t index);

  int listen_fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<Connection> conns_;
  std::vector<std::thread> servers_;
  std::vector<int> fds_;
  Reply reply_;
};

}  // namespace vt_test
