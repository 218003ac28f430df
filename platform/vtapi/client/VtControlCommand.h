// The administrator's side of the control request (71): the command object of vtctl, which
// checks the caller and the configuration, checks class lists, and sends a CtlParms to the
// master of a host (or, for purge, to its schedd) and reads the one-int answer (0 accepted,
// -1 refused). The connection is QueryConnection's: the daemon's address and port from the
// configuration (MASTER_STREAM_PORT, the machine stanza's own value first), a MUNGE
// credential of the cluster's munged that speaks for no machine; the master believes the
// credential's user, never the name the request carries.
//
// The master's inbound handler of the same transaction (master/MasterCommands.h) has the
// same class name; the two never share a program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CtlParms;

class ControlCommand {
 public:
  // What sendTransaction gives.
  enum : int {
    ACCEPTED = 0,
    FAILED = -1,     // not reached, not sent, or no answer that reads (why())
    REFUSED = -3,    // the daemon answered -1: the caller is no administrator
  };
  // What verifyConfig gives.
  enum : int {
    CONFIG_OK = 0,
    NO_CONFIG = -1,         // no configuration could be read
    NO_ADMIN_LIST = -2,     // VANTREL_ADMIN is empty
    NOT_ADMINISTRATOR = -3, // the invoking user is not in VANTREL_ADMIN
    DCE_GROUP = -4,         // SECURITY_MECHANISM DCE: its group test cannot be made here
    NO_MASTER = -8,         // MASTER names no executable file (masterPath())
  };
  // Seconds each read and write of a request may wait.
  static int answer_seconds;

  // Starts the core library (the command's process object and its configuration) when it
  // has not been started; prints nothing.
  explicit ControlCommand(const std::string& name);
  ControlCommand(const ControlCommand&) = delete;
  ControlCommand& operator=(const ControlCommand&) = delete;

  // Checks the configuration and the caller; keeps the settings below.
  int verifyConfig();
  // The class list of a request (DRAINCLASS, RESUMECLASS) against the configuration: 1 when
  // every class is a class stanza and every host of the count hosts (null: none) a machine
  // of the configuration; 0 a class is not configured, -1 no configuration, -2 a host is
  // not a machine (why() names it).
  int verifyClasses(CtlParms* request, int count, char** hosts);
  // Sends the request to daemon (QueryConnection::MASTER, the master, or SCHEDD) on host,
  // the requester's name and uid filled in: ACCEPTED, REFUSED or FAILED.
  int sendTransaction(CtlParms* request, int daemon, const char* host);

  const std::string& name() const { return _name; }
  const std::string& why() const { return _why; }
  // Settings read by verifyConfig.
  const std::string& masterPath() const { return _master; }   // MASTER
  const std::string& binDirectory() const { return _bin; }    // BIN
  const std::string& securityMechanism() const { return _security; }
  // This host as the configuration names it.
  const std::string& localName() const { return _local; }
  bool machineAuthenticate() const { return _authenticate; }
  // The master file's source flags (MasterConfig::SOURCE_*).
  int32_t sourceFlags() const { return _source_flags; }
  // VT_RSH_COMMAND as written ("" when unset).
  const std::string& rshSetting() const { return _rsh; }

 private:
  std::string _name;
  std::string _why;
  std::string _master, _bin, _security, _local, _rsh;
  bool _authenticate = false;
  int32_t _source_flags = 0;
};

// The machine names of the cluster into names, in the configuration's order. which 0: every
// machine of the configuration (the hosts a start goes to); 1: the machines the central
// manager knows (the hosts whose masters run), in the configuration's order, then any the
// configuration does not name. The count; 0 when there are none or the central manager is
// not reached.
int getClusterMachineNames(std::vector<std::string>& names, int which);

// A host name as the cluster knows it: the name of the configuration's machine it matches
// (the same name, or its first component), else the resolver's canonical name, else the
// name as given. Empty when the text is no host name (Machine::validName).
std::string formFullHostname(const std::string& host);

// Whether host names a machine of the configuration in force.
bool isConfiguredMachine(const std::string& host);
