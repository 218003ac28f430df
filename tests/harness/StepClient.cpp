/*
 * Sends each order on a connection of its own and reads back one answer. start, remove and status
 * supply the order's code with two functions, one that writes the body and one that reads the
 * answer, and exchange does the rest; wait_for repeats status.
 */
#include "tests/harness/StepClient.h"

#include <unistd.h>

#include <functional>

#include "tests/harness/Harness.h"
#include "core/VtStream.h"
#include "core/string.h"

namespace vt_test {

namespace {

// One order on a new connection: the header of code, the body, then the answer.
bool exchange(const std::string& path, int version, int code, const std::function<int(VtStream&)>& body,
              const std::function<int(VtStream&)>& answer) {
  int fd = connect_unix(path);
  if (fd < 0) return false;
  bool ok;
  {
    // The inner block ends the stream before fd is closed below.
    VtStream s(fd);
    s.encode();
    int route = code, origin = 0;
    // The chain stops at the first failure, and then no answer is waited for.
    ok = s.route(route) && s.route(version) && s.route(origin) && body(s) && s.endofrecord(1);
    if (ok) {
      s.decode();
      ok = s.skiprecord() && answer(s);
    }
  }
  close(fd);
  return ok;
}

int routeId(VtStream& s, const std::string& id) {
  string t(id.c_str());
  return s.route(t);
}

}  // namespace

StepReport StepClient::start(const StepOrder& order) {
  StepOrder o = order;
  StepReport r;
  if (!exchange(path_, version_, 250, [&](VtStream& s) { return o.route(s); },
                [&](VtStream& s) { return r.route(s, version_); })) {
    // A failed read may have filled part of r, so it is replaced by a fresh report.
    r = StepReport();
    r.reason = "no answer";
  }
  return r;
}

int StepClient::remove(const std::string& id) {
  int v = -100;
  if (!exchange(path_, version_, 251, [&](VtStream& s) { return routeId(s, id); },
                [&](VtStream& s) { return s.route(v); }))
    return -100;
  return v;
}

StepReport StepClient::status(const std::string& id) {
  StepReport r;
  if (!exchange(path_, version_, 252, [&](VtStream& s) { return routeId(s, id); },
                [&](VtStream& s) { return r.route(s, version_); })) {
    r = StepReport();
    r.reason = "no answer";
  }
  return r;
}

StepReport StepClient::wait_for(const std::string& id, int32_t state,
                                std::chrono::milliseconds bound) {
  StepReport last;
  // Failed exchanges count as not there yet and polling goes on. Passing the bound is not
  // signalled, so callers must check the state of the report returned.
  poll_until([&] {
    last = status(id);
    return last.state == state;
  }, bound);
  return last;
}

}  // namespace vt_test
