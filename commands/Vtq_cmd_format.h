// The texts vtq's long listing prints on one labelled line: dates, limits, byte amounts
// and durations; a step's network usages and adapter requirements, CPU lists, task
// instances and resource requirements; and the resource usage lines of -l -x.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "commands/Vtq_cmd_records.h"

class VtResource;

// The local date and time of a time value ("Sun 27 Dec 2026 11:49:24 AM UTC"); 0 is a time
// like any other.
std::string NLS_Time_r(time_t when);

// Limit texts: "unlimited" for a negative value (no limit set); otherwise a time as
// "hh:mm:ss (n seconds)", bytes as an abbreviated amount, a count in decimal. Each
// replaces out and returns it.
std::string& FormatTimeLimit(std::string& out, int64_t seconds);
std::string& FormatByteLimit(std::string& out, int64_t bytes);
std::string& FormatUnitLimit(std::string& out, int64_t count);

// Bytes in the largest unit (b, kb, mb, gb, tb, pb, eb; powers of 1024) that keeps the
// amount at least 1: with two decimals ("1.50 mb") or three ("1.500 mb"); amounts below
// 1024 (negative ones included) in bytes ("512 b"). Each replaces out and returns it.
std::string& AbbreviatedByteFormat2(std::string& out, int64_t bytes);
std::string& AbbreviatedByteFormat3(std::string& out, int64_t bytes);

// The whole seconds of a duration as "hh:mm:ss" (hours not wrapped; a negative duration
// counts as 0).
std::string format_time(double seconds);

// A resource requirement of a node or task, as a listing shows it.
struct VtResourceReq {
  std::string name;
  uint64_t amount = 0;

  VtResourceReq() = default;
  VtResourceReq(std::string n, uint64_t a) : name(std::move(n)), amount(a) {}
  // A node's requirement (the amount per task).
  explicit VtResourceReq(const VtResource& req);

  // Appends " name(amount)": the memory resources (ConsumableMemory,
  // ConsumableVirtualMemory, ConsumableLargePageMemory, in any case) through
  // AbbreviatedByteFormat3, any other amount in decimal. Returns out.
  std::string& format(std::string& out) const;
};

// The step's network usages: "id(instances,protocol,mode,windows,exclusive),\n" each, the
// id all ones shown as -1, mode "IP" or "US", every entry after the first behind 21
// blanks (under the first value of its listing line). Empty without usages or step.
std::string& FormatNetworkUsage(Step* step, std::string& out);

// The adapter requirements joined with ",", each "(name,protocol,US|IP,sharing,
// instances=n,rcxt_blocks=n)"; a text longer than 1018 characters is cut to its first 1019
// and "...)" follows.
std::string FormatAdapterReqList(const std::vector<VTQ_ADAPTER_REQ*>& reqs);

// Appends "," and the text of each CPU entry (a non-empty result starts with ","); returns
// out.
std::string& FormatCpuList(const std::vector<VTQ_TASK_CPU*>& cpus, std::string& out);

// "host:instance:" then the CPU list: the host its machine's name up to the first dot (a
// longer part than 48 characters becomes its first 47 and "-"), "null" without a machine.
// Empty for a null instance.
std::string FormatTaskInstance(const VTQ_TASK_INST* instance);

// What the step uses of a consumable resource over all its machines: the amount per task
// of each node times the node's tasks on each of its machines. 0 without a step.
int64_t accountingTotalConsumableUsed(Step* step, const char* name);

// The seventeen resource usage lines of the starter or of the step (times, then the
// fourteen counters).
void display_rusage_starter(const vtq_rusage& usage);
void display_rusage_step(const vtq_rusage& usage);

// Text from another user (names, paths, expressions, messages) made safe to print: control
// characters escaped as in the logs, line ends kept when keep_lines is set.
std::string vtq_shown(const std::string& text, bool keep_lines = false);
