/*
 * Turns limits, byte amounts, durations and the records of a step into listing text, and prints
 * the resource usage lines. Byte amounts go through abbreviated and durations through hms, whose
 * callers deal with negative values first. Sums over machines are kept unsigned and stop at the
 * largest value instead of wrapping. Of the functions that take a string to fill,
 * VtResourceReq::format and FormatCpuList append to it and the others replace it. No state is kept
 * between calls.
 */
#include "commands/Vtq_cmd_format.h"

#include <stdio.h>
#include <strings.h>

#include <cmath>

#include "log/Printer.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/VtNetworkUsage.h"
#include "model/VtResource.h"

namespace {

// What the adapter requirement line holds before it is cut.
constexpr size_t ADAPTER_TEXT_KEEP = 1018;
// One more than ADAPTER_TEXT_KEEP: a text of up to 1018 characters stays whole, a longer one keeps
// 1019 and gains the four of "...)", so no result exceeds 1023.
constexpr size_t ADAPTER_TEXT_CUT = 1019;
// Longest short host name of a task instance.
constexpr size_t INSTANCE_HOST_MAX = 48;

// Divides by 1024 until the amount is below 1024 or the unit table ends: 1572864 bytes give 1536
// kb, then 1.5 mb, shown as "1.50 mb" with two decimals.
std::string& abbreviated(std::string& out, int64_t bytes, int decimals) {
  static const char* const units[] = {"kb", "mb", "gb", "tb", "pb", "eb"};
  char buf[64];
  if (bytes < 1024) {
    snprintf(buf, sizeof buf, "%lld b", static_cast<long long>(bytes));
  } else {
    double v = static_cast<double>(bytes) / 1024.0;
    size_t u = 0;
    while (v >= 1024.0 && u + 1 < sizeof units / sizeof units[0]) {
      v /= 1024.0;
      ++u;
    }
    snprintf(buf, sizeof buf, "%.*f %s", decimals, v, units[u]);
  }
  out = buf;
  return out;
}

// %02lld sets a least width, so hours grow past two digits: 360000 seconds give "100:00:00". The
// argument must not be negative, since / and % would then put minus signs into the fields.
std::string hms(long long seconds) {
  char buf[64];
  snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
           seconds % 60);
  return buf;
}

bool memory_resource(const std::string& name) {
  const char* n = name.c_str();
  return strcasecmp(n, "ConsumableMemory") == 0 ||
         strcasecmp(n, "ConsumableVirtualMemory") == 0 ||
         strcasecmp(n, "ConsumableLargePageMemory") == 0;
}

// A plain cast of a value above INT64_MAX would come out negative, and a memory amount would then
// be shown as negative bytes.
int64_t saturated(uint64_t v) {
  return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
}

// Product that stops at UINT64_MAX. b > UINT64_MAX / a holds exactly when a * b would overflow;
// the test for 0 keeps the division defined.
uint64_t times(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// The seventeen lines of one usage record: three times, then the fourteen counters.
struct RusageLines {
  int time_ids[3];
  const char* time_texts[3];
  // Index i here belongs to vtq_rusage::counters[i], so ids, texts and the record have to keep the
  // same order.
  int counter_ids[14];
  const char* counter_texts[14];
};

// Labels are padded on the left so that the colons line up. The precision in "%2$6.6d" fills the
// microseconds with zeros: 7 is shown as 000007, without which 1.000007 seconds would not read as
// such.
const RusageLines kStarterLines = {
    {504, 505, 506},
    {"  Starter User Time: %1$s.%2$6.6d\n", "Starter System Time: %1$s.%2$6.6d\n",
     " Starter Total Time: %1$s.%2$6.6d\n"},
    {455, 456, 457, 458, 459, 460, 461, 462, 463, 464, 465, 466, 467, 468},
    {"     Starter maxrss: %1$lld\n", "      Starter ixrss: %1$lld\n",
     "      Starter idrss: %1$lld\n", "      Starter isrss: %1$lld\n",
     "     Starter minflt: %1$lld\n", "     Starter majflt: %1$lld\n",
     "      Starter nswap: %1$lld\n", "    Starter inblock: %1$lld\n",
     "    Starter oublock: %1$lld\n", "     Starter msgsnd: %1$lld\n",
     "     Starter msgrcv: %1$lld\n", "   Starter nsignals: %1$lld\n",
     "      Starter nvcsw: %1$lld\n", "     Starter nivcsw: %1$lld\n"},
};

const RusageLines kStepLines = {
    {507, 508, 509},
    {"     Step User Time: %1$s.%2$6.6d\n", "   Step System Time: %1$s.%2$6.6d\n",
     "    Step Total Time: %1$s.%2$6.6d\n"},
    {469, 470, 471, 472, 473, 474, 475, 476, 477, 478, 479, 480, 481, 482},
    {"        Step maxrss: %1$lld\n", "         Step ixrss: %1$lld\n",
     "         Step idrss: %1$lld\n", "         Step isrss: %1$lld\n",
     "        Step minflt: %1$lld\n", "        Step majflt: %1$lld\n",
     "         Step nswap: %1$lld\n", "       Step inblock: %1$lld\n",
     "       Step oublock: %1$lld\n", "        Step msgsnd: %1$lld\n",
     "        Step msgrcv: %1$lld\n", "      Step nsignals: %1$lld\n",
     "         Step nvcsw: %1$lld\n", "        Step nivcsw: %1$lld\n"},
};

void display_rusage(const vtq_rusage& u, const RusageLines& lines) {
  int64_t total_sec = static_cast<int64_t>(u.utime_sec) + u.stime_sec;
  int64_t total_usec = static_cast<int64_t>(u.utime_usec) + u.stime_usec;
  // One carry is enough while each part is below a second, since the sum is then at most 1999998.
  // Example: 1.600000 plus 2.500000 has 1100000 microseconds, which become 100000 and one more
  // second: 4.100000.
  if (total_usec > 999999) {
    total_usec -= 1000000;
    total_sec += 1;
  }
  const int64_t secs[3] = {u.utime_sec, u.stime_sec, total_sec};
  const int64_t usecs[3] = {u.utime_usec, u.stime_usec, total_usec};
  for (int i = 0; i < 3; ++i)
    dprintfx(0x83, 14, lines.time_ids[i], lines.time_texts[i],
             format_time(static_cast<double>(secs[i])).c_str(), static_cast<int>(usecs[i]));
  for (int i = 0; i < 14; ++i)
    dprintfx(0x83, 14, lines.counter_ids[i], lines.counter_texts[i],
             static_cast<long long>(u.counters[i]));
}

}  // namespace

std::string NLS_Time_r(time_t when) {
  struct tm tm {};
  localtime_r(&when, &tm);
  char buf[128];
  // strftime returns 0 when the text does not fit, and buf then has no defined content.
  if (strftime(buf, sizeof buf, "%a %d %b %Y %I:%M:%S %p %Z", &tm) == 0) return "";
  return buf;
}

std::string& FormatTimeLimit(std::string& out, int64_t seconds) {
  if (seconds < 0) return out = "unlimited";
  out = hms(seconds) + " (" + std::to_string(seconds) + " seconds)";
  return out;
}

std::string& FormatByteLimit(std::string& out, int64_t bytes) {
  if (bytes < 0) return out = "unlimited";
  return AbbreviatedByteFormat3(out, bytes);
}

std::string& FormatUnitLimit(std::string& out, int64_t count) {
  if (count < 0) return out = "unlimited";
  return out = std::to_string(count);
}

std::string& AbbreviatedByteFormat2(std::string& out, int64_t bytes) {
  return abbreviated(out, bytes, 2);
}

std::string& AbbreviatedByteFormat3(std::string& out, int64_t bytes) {
  return abbreviated(out, bytes, 3);
}

std::string format_time(double seconds) {
  // Written as a negated comparison so that NaN, for which > is false, gives 00:00:00 as well.
  if (!(seconds > 0)) return hms(0);
  // Converting a double beyond the range of long long is undefined; 9.2e18 lies just below that
  // limit of about 9.22e18.
  if (seconds >= 9.2e18) return hms(INT64_MAX);
  return hms(static_cast<long long>(std::floor(seconds)));
}

VtResourceReq::VtResourceReq(const VtResource& req)
    : name(req.name().c_str()), amount(req.total()) {}

std::string& VtResourceReq::format(std::string& out) const {
  out += " ";
  out += name;
  out += "(";
  if (memory_resource(name)) {
    // AbbreviatedByteFormat3 replaces its target, so it gets a string of its own; writing into out
    // would wipe the text gathered so far.
    std::string bytes;
    out += AbbreviatedByteFormat3(bytes, saturated(amount));
  } else {
    out += std::to_string(amount);
  }
  out += ")";
  return out;
}

std::string& FormatNetworkUsage(Step* step, std::string& out) {
  out.clear();
  if (!step) return out;
  ContextList<VtNetworkUsage>::cursor_t c = nullptr;
  int n = 0;
  while (VtNetworkUsage* u = step->networkUsages().list().next(c)) {
    if (++n > 1) out.append(21, ' ');
    out += u->_network_id == VtNetworkUsage::ANY_NETWORK ? std::string("-1")
                                                         : std::to_string(u->_network_id);
    out += "(" + std::to_string(u->_instances) + "," + u->_protocol.c_str() + "," +
           (u->_mode == 0 ? "IP" : "US") + "," + std::to_string(u->_windows) + "," +
           std::to_string(static_cast<uint32_t>(u->_exclusive)) + "),\n";
  }
  return out;
}

std::string FormatAdapterReqList(const std::vector<VTQ_ADAPTER_REQ*>& reqs) {
  std::string text;
  bool first = true;
  for (const VTQ_ADAPTER_REQ* r : reqs) {
    if (!r) continue;
    if (!first) text += ",";
    first = false;
    const char* sharing = r->sharing == 1 ? "step_shared" : r->sharing == 2 ? "not_shared"
                                                                            : "shared";
    text += "(" + r->name + "," + r->comm + "," + (r->subsystem == 1 ? "US" : "IP") + "," +
            sharing + ",instances=" + std::to_string(r->instances) +
            ",rcxt_blocks=" + std::to_string(r->rcxt_blocks) + ")";
  }
  if (text.size() > ADAPTER_TEXT_KEEP) {
    text.resize(ADAPTER_TEXT_CUT);
    text += "...)";
  }
  return text;
}

std::string& FormatCpuList(const std::vector<VTQ_TASK_CPU*>& cpus, std::string& out) {
  for (const VTQ_TASK_CPU* c : cpus) {
    out += ",";
    // A null entry still leaves its comma: "0-3", null, "8" give ",0-3,,8".
    if (c) out += c->cpus;
  }
  return out;
}

std::string FormatTaskInstance(const VTQ_TASK_INST* instance) {
  std::string text;
  if (!instance) return text;
  if (instance->machine && !instance->machine->name.empty()) {
    std::string host = instance->machine->name.substr(0, instance->machine->name.find('.'));
    if (host.size() > INSTANCE_HOST_MAX) {
      host.resize(INSTANCE_HOST_MAX);
      host.back() = '-';
    }
    text += host;
  } else {
    text += "null";
  }
  text += ":" + std::to_string(instance->instance_id) + ":";
  // FormatCpuList returns a reference to the local text; returning by value copies it before text
  // goes away.
  return FormatCpuList(instance->cpus, text);
}

// Multiplies the amount per task by the tasks per machine and the machine's count, then sums. With
// 2 per task, 3 tasks and machines counted once and twice: 2 * 3 * (1 + 2) = 18.
int64_t accountingTotalConsumableUsed(Step* step, const char* name) {
  if (!step || !name) return 0;
  uint64_t total = 0;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    VtResource* req = node->resourceReqs().find(string(name));
    if (!req || req->total() == 0) continue;
    uint64_t per_machine = times(req->total(), static_cast<uint64_t>(
                                                   node->initiatorCount() > 0 ? node->initiatorCount() : 1));
    Node::machine_list_t::cursor_t mc = nullptr;
    while (auto* a = node->machines().list().next(mc)) {
      int32_t instances = a->attribute ? a->attribute->machineCount() : 1;
      // A negative count cast to uint64_t would turn into a huge factor.
      if (instances <= 0) continue;
      total = VtResource::add_clamped(total, times(per_machine, static_cast<uint64_t>(instances)));
    }
  }
  return saturated(total);
}

void display_rusage_starter(const vtq_rusage& usage) { display_rusage(usage, kStarterLines); }

void display_rusage_step(const vtq_rusage& usage) { display_rusage(usage, kStepLines); }

std::string vtq_shown(const std::string& text, bool keep_lines) {
  if (!keep_lines) return log_escaped(text.c_str());
  std::string out;
  size_t at = 0;
  // Cuts the text at each line end, escapes the piece before it and puts the line end back, since
  // log_escaped would escape that too. After a final "\n" one empty piece remains, so that line
  // end is kept.
  for (;;) {
    size_t nl = text.find('\n', at);
    out += log_escaped(text.substr(at, nl == std::string::npos ? nl : nl - at).c_str());
    if (nl == std::string::npos) return out;
    out += '\n';
    at = nl + 1;
  }
}
