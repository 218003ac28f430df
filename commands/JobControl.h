// What the job control commands (vtcancel, vthold, vtprio, vtfavorjob, vtfavoruser,
// vtpreempt, vtrunscheduler) share beyond the frame: the local administrator test, the
// local cluster's name, the invoking user's login name, and the heap lists they collect.
#pragma once

#include <string>

class VtNetProcess;

// Nonzero when the invoking user is in the local cluster's administrator list
// (VANTREL_ADMIN). A command's early refusal only: the central manager decides by the
// connection's proven user.
int user_is_vt_administrator(VtNetProcess* process);

// Whether name is the local cluster's name (the multicluster record's when the
// configuration has one, else the cluster stanza's).
bool isThisMyLocalCluster(const std::string& name);
// The local cluster's name as isThisMyLocalCluster compares it; empty without a
// configuration.
std::string LocalClusterName();

// The refusal of a -X name that is not the local cluster's: no other cluster is reached from
// here. Prints the message naming it.
void refuse_other_cluster(const std::string& cluster);

// The login name of uid into name: 0, or -1 when the password entry cannot be read.
int getpwuid_vt(unsigned uid, std::string& name);

// The process's own host name (the core library's process object), or gethostname's.
std::string OfficialHostname();

// A NULL-terminated heap list of C strings (GetStrings, GetHosts) owned here.
class OwnedList {
 public:
  OwnedList() = default;
  ~OwnedList();
  OwnedList(const OwnedList&) = delete;
  OwnedList& operator=(const OwnedList&) = delete;
  // Takes list (null: none), freeing what was held.
  void reset(char** list = nullptr);
  // A list of one copy of word.
  void single(const std::string& word);
  char** get() const { return _list; }
  // Null or no first word.
  bool empty() const { return !_list || !_list[0]; }

 private:
  char** _list = nullptr;
};
