#include "peers/startd/StepOrder.h"

#include "core/NetStream.h"
#include "core/string.h"

namespace {

int route_text(NetStream& s, std::string& v, size_t bound = StepOrder::MAX_TEXT) {
  string t(v.c_str());
  if (!s.route(t)) return 0;
  if (t.length() > static_cast<int>(bound)) return 0;
  v = t.c_str();
  return 1;
}

bool decoding(NetStream& s) { return s.xdr() && s.xdr()->x_op == XDR_DECODE; }

int route_texts(NetStream& s, std::vector<std::string>& v) {
  int32_t n = static_cast<int32_t>(v.size());
  if (!s.route(n) || n < 0 || n > StepOrder::MAX_ITEMS) return 0;
  if (decoding(s)) v.assign(static_cast<size_t>(n), std::string());
  for (auto& t : v)
    if (!route_text(s, t)) return 0;
  return 1;
}

}  // namespace

int StepOrder::route(NetStream& s) {
  if (!route_text(s, step_id) || !s.route(uid) || !s.route(gid) || !route_text(s, owner) ||
      !route_text(s, executable) || !route_texts(s, arguments) ||
      !route_texts(s, environment) || !route_text(s, initial_dir) || !route_text(s, input) ||
      !route_text(s, output) || !route_text(s, error))
    return 0;
  int32_t n = static_cast<int32_t>(limits.size());
  if (!s.route(n) || n < 0 || n > MAX_LIMITS) return 0;
  if (decoding(s)) limits.assign(static_cast<size_t>(n), Limit());
  for (Limit& l : limits)
    if (!s.route(l.resource) || !s.route(l.soft) || !s.route(l.hard)) return 0;
  return s.route(wall_clock_limit) && route_text(s, script, MAX_SCRIPT) && s.route(dispatch_time) &&
         route_text(s, shell) && route_text(s, job_id) && s.route(umask) && umask >= -1 &&
         umask <= 0777 && route_texts(s, machines) && s.route(task) && s.route(tasks) &&
         task >= 0 && tasks >= 1 &&
         (machines.empty() ? task == 0 && tasks == 1
                           : static_cast<size_t>(task) + static_cast<size_t>(tasks) <= machines.size());
}

void StepOrder::setMachines(const std::vector<std::string>& list, const std::string& machine) {
  machines = list;
  task = 0;
  tasks = 1;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == machine) {
      task = static_cast<int32_t>(i);
      size_t end = i + 1;
      while (end < list.size() && list[end] == machine) ++end;
      tasks = static_cast<int32_t>(end - i);
      break;
    }
}

const char* StepReport::stateName(int32_t state) {
  switch (state) {
    case STARTING: return "Starting";
    case RUNNING: return "Running";
    case COMPLETED: return "Completed";
    case START_FAILED: return "Start failed";
    case VACATED: return "Vacated";
    default: return "Unknown";
  }
}

int StepReport::route(NetStream& s, int version) {
  if (!route_text(s, step_id) || !s.route(state) || !s.route(exit_status) || !s.route(signal) ||
      !route_text(s, reason) || !s.route(dispatch_time))
    return 0;
  if (version < RUSAGE_VERSION) {
    if (decoding(s)) rusage = StepRusage();
    return 1;
  }
  return rusage.route(s);
}
