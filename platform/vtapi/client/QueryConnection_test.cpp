// QueryConnection: where each daemon is asked, and the one set of error words every query
// object gives for the same failure of the connection or the answer.
#include "client/QueryConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/VtCQuery.h"
#include "client/VtQueryJobs.h"
#include "client/VtQueryMachines.h"
#include "client/VtQueryZormStat.h"
#include "model/QueryParms.h"
#include "tests/support/PrivateMunged.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

using QC = QueryConnection;

// A TCP listener on 127.0.0.1 at a port of its own.
int listen_loopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  listen(fd, 4);
  return fd;
}

bool read_all(int fd, void* into, size_t n) {
  char* p = static_cast<char*>(into);
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Reads one record-marked record, whatever it holds.
bool read_record(int fd) {
  for (;;) {
    uint32_t mark = 0;
    if (!read_all(fd, &mark, 4)) return false;
    mark = ntohl(mark);
    std::vector<char> body(mark & 0x7fffffff);
    if (!body.empty() && !read_all(fd, body.data(), body.size())) return false;
    if (mark & 0x80000000u) return true;
  }
}

TEST(QueryConnectionFind, EachDaemonWhereItListens) {
  vt_test::TempDir log;
  ASSERT_TRUE(log.ok());
  vt_test::install_config("LOG = " + log.path() +
                          "\nNEGOTIATOR_STREAM_PORT = 19614\nSCHEDD_STREAM_PORT = 19605\n"
                          "STARTD_STREAM_PORT = 19611\nMUNGE_SOCKET = /run/test/munge.socket\n"
                          "machine cm1 {\n  central_manager = true\n  address = 127.0.0.9\n"
                          "  NEGOTIATOR_STREAM_PORT = 29614\n}\n"
                          "machine node2 {\n  address = 127.0.0.2\n  startd_stream_port = 29611\n}\n"
                          "machine node3 {\n}\n");
  const struct {
    const char* what;
    int daemon;
    const char* host;
    int error;
    const char* name;
    const char* address;
    int port;
  } rows[] = {
      {"the first central manager, its own address and port", QC::CENTRAL_MANAGER, nullptr, QC::OK,
       "cm1", "127.0.0.9", 29614},
      {"a central manager named", QC::CENTRAL_MANAGER, "node3", QC::OK, "node3", "node3", 19614},
      {"a schedd: the cluster's port", QC::SCHEDD, "node2", QC::OK, "node2", "127.0.0.2", 19605},
      {"a schedd of no machine stanza", QC::SCHEDD, "elsewhere", QC::OK, "elsewhere", "elsewhere",
       19605},
      {"a startd of its own port", QC::STARTD, "node2", QC::OK, "node2", "127.0.0.2", 29611},
      {"a startd of the cluster's port", QC::STARTD, "node3", QC::OK, "node3", "node3", 19611},
      {"a startd of no machine", QC::STARTD, "elsewhere", QC::NO_CONFIG, "elsewhere", "", 0},
      {"no such daemon", 7, "node2", QC::BAD_REQUEST, "node2", "", 0},
  };
  for (const auto& r : rows) {
    QC::Destination d;
    std::string why;
    EXPECT_EQ(QC::find(r.daemon, r.host, d, why), r.error) << r.what << ": " << why;
    EXPECT_EQ(d.host, r.name) << r.what;
    if (r.error != QC::OK) {
      EXPECT_FALSE(why.empty()) << r.what;
      continue;
    }
    EXPECT_EQ(d.address, r.address) << r.what;
    EXPECT_EQ(d.port, r.port) << r.what;
    EXPECT_EQ(d.munge_socket, "/run/test/munge.socket") << r.what;
  }
  // The record file in LOG names the central manager ahead of the configuration's.
  std::ofstream(log.file("Vantrel_CM")) << "node2\n";
  QC::Destination d;
  std::string why;
  ASSERT_EQ(QC::find(QC::CENTRAL_MANAGER, nullptr, d, why), QC::OK) << why;
  EXPECT_EQ(d.host, "node2");
  EXPECT_EQ(d.address, "127.0.0.2");
  EXPECT_EQ(d.port, 19614);
}

// The same failure reads as the same error word from every query object.
TEST(QueryConnectionErrors, EveryQueryObjectSaysTheSame) {
  vt_test::PrivateMunged& munged = vt_test::PrivateMunged::shared();
  ASSERT_TRUE(munged.running()) << munged.why();
  vt_test::TempDir log;
  ASSERT_TRUE(log.ok());
  int port = 0;
  int listener = listen_loopback(port);
  const std::string p = std::to_string(port);
  vt_test::install_config("LOG = " + log.path() + "\nMUNGE_SOCKET = " + munged.socket() +
                          "\nmachine cm1 {\n  central_manager = true\n  address = 127.0.0.1\n"
                          "  NEGOTIATOR_STREAM_PORT = " + p + "\n  startd_stream_port = " + p +
                          "\n}\n");
  // Each query object asks once: the error word of its getObjs.
  const struct {
    const char* what;
    std::function<int()> ask;
  } queries[] = {
      {"VtQueryJobs",
       [] {
         VtQueryJobs q;
         q.setRequest(VtQueryJobs::QUERY_ALL, nullptr, 0, 0);
         int count = 0, error = 0;
         q.getObjs(VtQueryJobs::VT_CENTRAL_MANAGER, nullptr, &count, &error);
         return error;
       }},
      {"VtQueryMachines",
       [] {
         VtQueryMachines q;
         q.setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0);
         int count = 0, error = 0;
         q.getObjs(VtQueryMachines::CENTRAL_MANAGER, nullptr, &count, &error);
         return error;
       }},
      {"vt_get_objs",
       [] {
         void* q = vt_query(VT_QUERY_CLUSTER);
         vt_set_request(q, QueryParms::QUERY_ALL, nullptr, 0);
         int count = 0, error = 0;
         vt_get_objs(q, QC::CENTRAL_MANAGER, nullptr, &count, &error);
         vt_deallocate(q);
         return error;
       }},
      {"VtQueryZormStat",
       [] {
         VtQueryZormStat q;
         std::string step = "cm1.1.0";
         char* list[] = {step.data(), nullptr};
         q.setRequest(VtQueryZormStat::QUERY_STEP, list, 0, 0);
         int count = 0, error = 0;
         q.getObjs(VtQueryZormStat::STARTD, "cm1", &count, &error);
         return error;
       }},
  };
  // What the daemon does after it has read the opening and the request.
  const struct {
    const char* what;
    std::function<void(int)> answer;   // null: nothing listens
    int error;
  } rows[] = {
      {"closes without an answer", [](int) {}, QC::BAD_ANSWER},
      {"answers a record that reads as nothing of the query",
       [](int fd) {
         uint32_t record[] = {htonl(0x80000004u), htonl(99)};
         (void)!write(fd, record, sizeof record);
       },
       QC::BAD_ANSWER},
      {"not there", nullptr, QC::CANNOT_CONNECT},
  };
  for (const auto& r : rows) {
    if (!r.answer && listener >= 0) {
      close(listener);   // its port is free now
      listener = -1;
    }
    for (const auto& q : queries) {
      std::thread peer;
      if (r.answer)
        peer = std::thread([&] {
          pollfd w{listener, POLLIN, 0};
          if (poll(&w, 1, 30000) != 1) return;   // the query never connected
          int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) return;
          if (read_record(fd) && read_record(fd)) r.answer(fd);
          close(fd);
        });
      EXPECT_EQ(q.ask(), r.error) << q.what << ", " << r.what;
      if (peer.joinable()) peer.join();
    }
  }
  if (listener >= 0) close(listener);
}

}  // namespace
