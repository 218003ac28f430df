#include "commands/Vtq_cmd_schedd.h"

#include <cstdlib>
#include <cstring>

#include "client/CmFile.h"
#include "client/VtQueryJobs.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "process/ApiProcess.h"

namespace {

// The record of host in records; null when there is none.
SCHEDD_RECORD* record_of(std::vector<SCHEDD_RECORD>& records, const std::string& host) {
  for (SCHEDD_RECORD& r : records)
    if (r.host == host) return &r;
  return nullptr;
}

// Places id (a job's, or a step's with its job's identifier job) with the record of its
// job's schedd, made when the schedd has none yet.
void place(std::vector<SCHEDD_RECORD>& records, const VtqList& names, const VtqList& schedds,
           const std::string& job, const std::string& id, bool is_step) {
  size_t at = 0;
  while (at < names.size() && names[at] != job) ++at;
  if (at == names.size()) return;   // a job the central manager does not know
  SCHEDD_RECORD* r = record_of(records, schedds[at]);
  if (!r) {
    records.push_back(SCHEDD_RECORD{schedds[at], {}, {}});
    r = &records.back();
  }
  VtqList& list = is_step ? r->steps : r->jobs;
  if (list.empty())
    list = create_new_list(id.c_str());
  else
    add_string_to_list(&list, id.c_str());
}

}  // namespace

std::vector<SCHEDD_RECORD> group_by_schedd(const VtqList& jobs, const VtqList& steps, const VtqList& names,
                                           const VtqList& schedds) {
  std::vector<SCHEDD_RECORD> records;
  for (const std::string& id : jobs) place(records, names, schedds, id, id, false);
  for (const std::string& id : steps) {
    size_t dot = id.rfind('.');
    place(records, names, schedds, dot == std::string::npos ? id : id.substr(0, dot), id, true);
  }
  return records;
}

std::vector<SCHEDD_RECORD> CreateScheddRecords(const VtqList& jobs, const VtqList& steps, const VtqList& hosts,
                                               const VtqList&) {
  if (!jobs.empty() || !steps.empty()) {
    VtQueryJobs query;
    if (!jobs.empty()) query.setRequest(VtQueryJobs::QUERY_JOBS_LIST, jobs, 0, 0);
    if (!steps.empty()) query.setRequest(VtQueryJobs::QUERY_STEPS_LIST, steps, 0, 0);
    query.setTransactionCode(VtQueryJobs::QUERY_JOB_SCHEDD);
    int count = 0, error = 0;
    Job* job = query.getObjs(VtQueryJobs::VT_CENTRAL_MANAGER, nullptr, &count, &error);
    if (!job && error < 0 && error != VtQueryJobs::NOTHING_MATCHED) {
      dprintfx(0x83, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
               MyName, "Vantrel_negotiator", query.host().c_str());
      exit(1);
    }
    VtqList names, schedds;
    for (; job; job = query.nextObj()) {
      names.emplace_back(job->id().c_str());
      schedds.emplace_back(job->scheddHost().c_str());
    }
    return group_by_schedd(jobs, steps, names, schedds);
  }
  std::vector<SCHEDD_RECORD> records;
  if (!hosts.empty()) {
    for (const std::string& h : hosts) records.push_back(SCHEDD_RECORD{h, {}, {}});
  } else {
    records.push_back(SCHEDD_RECORD{ApiProcess::create(0)->hostName().c_str(), {}, {}});
  }
  return records;
}

VtqList create_new_list(const char* text) {
  if (!text) return VtqList();
  return VtqList{text};
}

void add_string_to_list(VtqList* list, const char* text) {
  if (!text || !list) return;
  for (const std::string& s : *list)
    if (s == text) return;
  list->emplace_back(text);
}

int size_of_list(const VtqList* list) { return list ? static_cast<int>(list->size()) : 0; }

int size_of_list(char** list) {
  int n = 0;
  while (list && list[n]) ++n;
  return n;
}

std::string VectorStringToChar3(const SimpleVector<string>* v) {
  std::string out;
  for (int i = 0; v && i < v->size(); ++i) {
    if (i) out += ' ';
    out += (*v)[i].c_str();
  }
  return out;
}

std::string VectorStringToChar3(const VtqList* v) {
  std::string out;
  for (size_t i = 0; v && i < v->size(); ++i) {
    if (i) out += ' ';
    out += (*v)[i];
  }
  return out;
}
