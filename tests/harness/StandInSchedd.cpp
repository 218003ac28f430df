/*
 * Accepts job submissions on a local socket, keeps a copy of each and answers it with a job number
 * or a refusal. One thread runs accept_loop and calls serve directly, so submissions are handled
 * strictly one after another. A submission is recorded only once it has been read in full; one
 * that fails earlier gets no answer and leaves no trace in submissions(). mu_ guards subs_,
 * refusal_ and next_number_, so a test can call refuse or submissions while the thread runs.
 * notify and token_of work on the monitor argument alone and need no started object.
 */
#include "tests/harness/StandInSchedd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "client/JobManagement.h"
#include "core/Context.h"
#include "core/Element.h"
#include "core/VtStream.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "net/Socket.h"
#include "net/TransAction.h"

namespace vt_test {

StandInSchedd::~StandInSchedd() { stop(); }

bool StandInSchedd::start(const std::string& path) {
  path_ = path;
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL. After a false return from here on,
  // listen_fd_ stays open until stop or the destructor closes it.
  if (path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A socket file left at this path would make bind fail with EADDRINUSE.
  unlink(path.c_str());
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    return false;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void StandInSchedd::stop() {
  if (stopping_.exchange(true)) return;
  // The shutdown makes the blocked accept4 fail, which ends accept_loop. The descriptor is closed
  // only after the join, so the thread cannot accept on a number that was reused. A submission in
  // progress is finished first.
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  if (!path_.empty()) unlink(path_.c_str());
}

void StandInSchedd::refuse(const std::string& message) {
  std::lock_guard<std::mutex> g(mu_);
  refusal_ = message;
}

std::vector<StandInSchedd::Submission> StandInSchedd::submissions() {
  std::lock_guard<std::mutex> g(mu_);
  return subs_;
}

void StandInSchedd::accept_loop() {
  while (!stopping_) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    serve(fd);   // one submission at a time, as the tests make them
  }
}

void StandInSchedd::serve(int fd) {
  Submission sub;
  pid_t pid;
  gid_t gid;
  if (Socket::peerCredentials(fd, pid, sub.uid, gid) != 0) {
    close(fd);
    return;
  }
  Socket::setTimeout(fd, 20);
  VtStream s(fd, true);
  s.decode();
  TransActionHeader h;
  Element* e = nullptr;
  string path, text, program, argument, clusters, option;
  if (!s.skiprecord() || !h.route(s) || h.code() != VT_SUBMIT_JOB ||
      !Element::route_decode(s, e) || !e) {
    Context::discard(e);
    return;
  }
  // The decoded element may be of another type; such a request is dropped without an answer, like
  // one whose strings do not read.
  Job* job = dynamic_cast<Job*>(e);
  if (!job || !s.route(path) || !s.route(text) || !s.route(program) || !s.route(argument) ||
      !s.route(clusters) || !s.route(option)) {
    Context::discard(e);
    return;
  }
  // Everything wanted from the job is copied into sub before the discard below, as its steps are
  // reached through it.
  sub.stated_owner = job->owner().c_str();
  sub.steps = job->stepCount();
  JobStepList::cursor_t cur = nullptr;
  for (Step* st = job->getFirstStep(cur); st; st = job->getNextStep(cur))
  {
    sub.step_names.push_back(st->id().c_str());
    sub.environments.push_back(st->stepVars().environment().c_str());
    sub.initial_dirs.push_back(st->stepVars().initial_dir().c_str());
  }
  Context::discard(e);
  sub.path = path.c_str();
  sub.text = text.c_str();
  sub.monitor_program = program.c_str();
  sub.monitor_argument = argument.c_str();
  sub.clusters = clusters.c_str();
  sub.option = option.c_str();
  struct stat st;
  // The mode is taken before the answer goes out, while the submitter is still waiting. The mask
  // drops the file type: 0100640 becomes 0640. path_mode stays -1 when stat fails.
  if (::stat(sub.path.c_str(), &st) == 0) sub.path_mode = st.st_mode & 07777;
  int result = 0;
  string message;
  string host(host_.c_str());
  int number = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A refused submission is recorded too, with job number 0, and uses up no number: if job 1 is
    // accepted and the next is refused, the one accepted after that is job 2.
    if (!refusal_.empty()) {
      result = 1;
      message = refusal_.c_str();
    } else {
      number = next_number_++;
      sub.job_number = number;
    }
    subs_.push_back(sub);
  }
  int steps = sub.steps;
  // The submitter reads these fields by position, so their order is fixed: result, host, number,
  // steps, message.
  s.encode();
  s.route(result);
  s.route(host);
  s.route(number);
  s.route(steps);
  s.route(message);
  s.endofrecord(1);
}

std::string StandInSchedd::token_of(const std::string& monitor_argument) {
  size_t last = monitor_argument.rfind(':');
  return last == std::string::npos ? std::string() : monitor_argument.substr(last + 1);
}

// The port is the text between the last two colons: in "h:5000:ab" they are at 6 and 1, which
// gives "5000". The host part is not used, as the connection goes to the loopback. Fewer than two
// colons give false.
bool StandInSchedd::notify(const std::string& monitor_argument, const std::string& data) {
  size_t last = monitor_argument.rfind(':');
  if (last == std::string::npos) return false;
  size_t prev = monitor_argument.rfind(':', last - 1);
  if (prev == std::string::npos) return false;
  int port = atoi(monitor_argument.substr(prev + 1, last - prev - 1).c_str());
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return false;
  }
  struct timeval tv {20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the test
  // process. Empty data only connects.
  if (!data.empty() && send(fd, data.data(), data.size(), MSG_NOSIGNAL) < 0) {
    close(fd);
    return false;
  }
  char buf[16];
  // What arrives is thrown away; the loop waits for the peer to close. An error or 20 seconds of
  // silence ends it as well, and the result is still true.
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
  close(fd);
  return true;
}

}  // namespace vt_test
