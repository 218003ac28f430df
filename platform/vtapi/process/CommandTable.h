// CommandTable: the inbound handler of every transaction code a daemon accepts, indexed
// directly by code.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "net/PeerIdentity.h"

class Machine;
class VtStream;

// An inbound handler: the connection's stream, the peer machine (never null) and the
// listener's argument (the connection's PeerIdentity). Returns 1 when the transaction and
// its connection are still good, 0 otherwise.
typedef int (*CommandHandler)(VtStream& stream, Machine* machine, void* arg);

struct CommandTableEntry {
  string name;
  CommandHandler handler = nullptr;
  // The roles (PeerRole bits) a peer must hold one of to send the code.
  uint32_t roles = ROLE_DAEMON;
  // Reads the refused record and writes the transaction's failure answer; null: the
  // record is skipped unanswered and the connection closed.
  CommandHandler refuse = nullptr;
  // A person may send the code (set_user_command).
  bool user_command = false;
};

class CommandTable {
 public:
  // Codes 0 to SIZE-1; the largest code in use is well below.
  static constexpr int SIZE = 512;

  CommandTable() = default;
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // Empties every entry.
  void clear();
  int size() const { return SIZE; }
  // The entry of a code; null outside the table.
  CommandTableEntry* entry(int code);
  // The roles a code needs when its entry does not say: the daemons' (never a command's).
  static constexpr uint32_t DEFAULT_ROLES = ROLE_DAEMON;

  // Writes the name, the handler, the roles that may send the code and the refusal
  // answer of a code: 1, or 0 for a code outside the table.
  int set(int code, const char* name, CommandHandler handler,
          uint32_t roles = DEFAULT_ROLES, CommandHandler refuse = nullptr);
  // The roles that may send a code; ROLE_NONE outside the table.
  uint32_t roles(int code) const;
  // The refusal answer of a code; null when it has none.
  CommandHandler refusal(int code) const;
  // The handler of a code; null for a code outside the table or without a handler.
  CommandHandler handler(int code) const;
  // The name of a code; "" when it has none or is outside the table.
  const char* name(int code) const;
  // Marks a code as a user command (a person may send it, also from a local peer that does
  // not speak for the machine; the handler acts with the peer's proven identity) or takes
  // the mark away: 1, or 0 for a code outside the table. Marking a code whose roles name
  // no person's role (command, administrator) adds the command role; otherwise the roles
  // stay and decide, a refused record getting the code's refusal answer.
  int set_user_command(int code, bool on = true);
  bool is_user_command(int code) const;

 private:
  CommandTableEntry _entries[SIZE];
};
