// CtlParms: the control request (71) an administrator's vtctl sends to a master, which
// also carries it on to its startd (drain class 85, resume class 86, accounting event 61):
// operation, requester's name and uid, a list of names (the classes of DRAINCLASS and
// RESUMECLASS), in the plain form (docs/wire.md, "The master's transactions"). The
// requester's fields are what the request says; a receiver decides on the peer's proven
// identity alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class NetStream;

class CtlParms {
 public:
  enum CtlOperation : int32_t {
    START = 0, SHUTDOWN = 1, RECYCLE = 2, RECONFIG = 3, DRAIN = 4, DRAINSTARTD = 5,
    DRAINSCHEDD = 6, DRAINCLASS = 7, FLUSH = 8, PURGE = 9, SUSPEND = 10, RESUME = 11,
    RESUMESTARTD = 12, RESUMESCHEDD = 13, RESUMECLASS = 14, CAPTURE = 15, VERSION = 16,
    START_DRAINED = 18, DUMPLOGS = 19, CKCONFIG = 20, RMSHM = 21
  };
  // What setCtlParms refuses.
  enum : int {
    NO_MACHINE_LIST = -1,   // purge without a machine list
    BAD_KEYWORD = -2,       // no such keyword, or a word the keyword does not take (word)
    NO_EVENT_NAME = -3,     // capture without an event name
    BAD_DUMPLOGS = -4,      // dumplogs followed by a word (word)
  };
  // What one record read from a peer may hold: names in the list, bytes of one name.
  static constexpr int MAX_NAMES = 1024;
  static constexpr size_t MAX_NAME_LENGTH = 1024;

  // Reads or writes the fields in the stream's direction: 1, or 0 on failure (a count out
  // of bounds fails the read before anything is allocated, a name too long as it is read).
  int route(NetStream& s);

  // Sets the request from vtctl's keyword argv[index] and the words after it: the
  // operation code, or one of the refusals above (the record is then left as it was).
  //   start [drained] | stop | recycle | reconfig | dumplogs | flush | suspend | version |
  //   ckconfig | rmshm | purge <machine>... | capture <eventname> |
  //   drain|resume [schedd | startd [<class>... | allclasses]]
  // The purge machines, the capture event and the classes
  // (a word may hold several, separated by blanks or commas) go into names, at most
  // MAX_NAMES of at most MAX_NAME_LENGTH bytes each (more is BAD_KEYWORD).
  int setCtlParms(int argc, char** argv, int index);
  // The word setCtlParms refused (BAD_KEYWORD, BAD_DUMPLOGS).
  std::string word;

  int32_t operation = 0;
  std::string user;
  int32_t uid = -1;
  std::vector<std::string> names;
};
