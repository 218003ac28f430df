// What the job control commands (vtcancel, vthold, vtprio, vtfavorjob, vtfavoruser,
// vtpreempt, vtrunscheduler) share beyond the frame and the core library's command
// objects: the local cluster's name, the invoking user's login name, the process's host
// name, the heap lists they collect, and the send of a request with its outcome's account.
#pragma once

#include <string>

class CmdParms;
class VtRequestCommand;

// Whether name is the local cluster's name (the multicluster record's when the
// configuration has one, else the cluster stanza's).
bool isThisMyLocalCluster(const std::string& name);
// The local cluster's name as isThisMyLocalCluster compares it; empty without a
// configuration.
std::string LocalClusterName();

// The login name of uid into name: 0, or -1 when the password entry cannot be read.
int getpwuid_vt(unsigned uid, std::string& name);

// This machine as the configuration names it (the name its schedd gives its jobs); without
// a configuration the process's host name, or gethostname's.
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

// Sends parms through cmd: to the central manager, or with a cluster name (-X) to that
// cluster (the local cluster's name sends as without one). The command object's result
// (1 sent, -1 not allowed, else not sent); a failure to send prints its account.
int send_request(VtRequestCommand& cmd, CmdParms& parms, const std::string* cluster);
