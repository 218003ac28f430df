// vtq -w: the workload statistics of running steps, asked of the startd of each machine
// a step runs on (VtQueryZormStat) and printed host by host.
#pragma once

#include <functional>
#include <string>
#include <vector>

class Job;
class ZormStat;
struct VtqOptions;

// The figures of one step on one host: 0; -1 for a null record (nothing printed).
int DisplayZormStatInfo(const char* host, const ZormStat* stat);

// One step (the first of steps) on one host (the first of hosts): 0, or -1 after the
// startd could not be asked (2512-301, exit code 1).
int ProcessZormStat(const std::vector<std::string>& hosts, const std::vector<std::string>& steps);

// Every running step of the jobs of a job query answer, on each of its machines: 0 (the
// exit code is 1 when a machine could not be asked).
int ProcessJobsForZormStat(const std::vector<Job*>& jobs);

// Whether the configuration in force enforces consumable resources (ZORM).
bool vtq_consumables_enforced();

// The workload cycle of vtq -w. Without enforcement it prints that and asks nothing. With
// a host list (and a step) it asks that host; otherwise ask_jobs makes the job query of
// the options (the steps and jobs named, else the whole queue) and fills jobs with its
// answer, returning 0, or negative when no answer came (it has then printed 2512-301 and
// set the exit code: a failed query is never "no job status"); the answer's running steps
// are then shown. Returns the exit code.
int vtq_workload_cycle(const VtqOptions& o,
                       const std::function<int(std::vector<Job*>& jobs)>& ask_jobs);
