// vtq -x: which schedds to ask and what to ask each (SCHEDD_RECORD), the central manager's
// jobs-to-schedds answer (147) grouped by schedd, and the command's small list routines. A
// list is a std::vector<std::string>; an empty list stands for none.
#pragma once

#include <string>
#include <vector>

#include "core/SimpleVector.h"
#include "core/string.h"

using VtqList = std::vector<std::string>;

// One schedd to ask: its host, and the job and step identifiers to ask it for (both
// empty: the cycle's user, class and reservation lists, or all its jobs).
struct SCHEDD_RECORD {
  std::string host;
  VtqList jobs;
  VtqList steps;
};

// With job or step identifiers: asks the central manager (147) which schedd holds each
// job and groups the identifiers by schedd, in the order of the first identifier of each
// (identifiers of jobs it does not know are dropped without a message; a failed question
// prints 2512-301 and ends the command with 1). Else one record per host, in list order
// (a host given twice, twice); with no host, one for this host. The fourth list is not read.
std::vector<SCHEDD_RECORD> CreateScheddRecords(const VtqList& jobs, const VtqList& steps,
                                               const VtqList& hosts, const VtqList& unused);
// The grouping of CreateScheddRecords: names[i] is a job the central manager knows and
// schedds[i] the host of its schedd.
std::vector<SCHEDD_RECORD> group_by_schedd(const VtqList& jobs, const VtqList& steps,
                                           const VtqList& names, const VtqList& schedds);

// A one-entry list holding text; empty for null text.
VtqList create_new_list(const char* text);
// Appends text unless it is null, list is null, or an equal text is in the list.
void add_string_to_list(VtqList* list, const char* text);
// The entries of list; 0 for a null list.
int size_of_list(const VtqList* list);
// A C list (NULL-terminated array): the entries before the first null; 0 for a null list.
int size_of_list(char** list);
// The entries joined by single blanks (no blank at the end); empty for an empty or a null
// vector.
std::string VectorStringToChar3(const SimpleVector<string>* v);
std::string VectorStringToChar3(const VtqList* v);
