// The transaction codes the central manager accepts: code, the name its command table
// shows, the class whose CommandDriver<T>::run handles it and the roles that send it. Several codes share one
// class (the remote forms and their plain twins, 31 and 147); 19 and 23 share one name.
#pragma once

#include <cstdint>

struct cmCommandRow {
  int32_t code;
  const char* name;
  const char* handler_class;
  // The peer roles (PeerRole bits) that send the code: a schedd's reports from machines
  // that run a schedd, a startd's from those that run a startd, the master's from masters,
  // administrator requests from the administrators, user requests from any proven user
  // (their handlers check what the requester may do), the remote status reports and the
  // remote schedd reset (174..180) only from a daemon of another cluster, which no peer
  // is while the configuration names no other cluster.
  uint32_t roles;
};

class cmCommandTable {
 public:
  static constexpr int ROWS = 71;
  static constexpr int32_t LARGEST_CODE = 206;
  static const cmCommandRow rows[ROWS];
  // The row of a code, or null when the central manager does not accept it.
  static const cmCommandRow* find(int32_t code);
};
