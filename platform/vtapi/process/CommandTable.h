// CommandTable: the inbound handler of every transaction code a daemon accepts, indexed
// directly by code.
#pragma once

#include "core/string.h"

class Machine;
class VtStream;

// An inbound handler: the connection's stream, the peer machine (never null) and the
// listener's argument (the connection's PeerIdentity). Returns 1 when the transaction and
// its connection are still good, 0 otherwise.
typedef int (*CommandHandler)(VtStream& stream, Machine* machine, void* arg);

struct CommandTableEntry {
  string name;
  CommandHandler handler = nullptr;
  // A user command: a local peer that does not speak for the machine may send it; the
  // handler acts with the peer's proven identity.
  bool user_command = false;
};

class CommandTable {
 public:
  // Codes 0 to SIZE-1; the largest code in use is well below.
  static constexpr int SIZE = 256;

  CommandTable() = default;
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // Empties every entry.
  void clear();
  int size() const { return SIZE; }
  // The entry of a code; null outside the table.
  CommandTableEntry* entry(int code);
  // Writes the name, then the handler of a code: 1, or 0 for a code outside the table.
  int set(int code, const char* name, CommandHandler handler);
  // The handler of a code; null for a code outside the table or without a handler.
  CommandHandler handler(int code) const;
  // The name of a code; "" when it has none or is outside the table.
  const char* name(int code) const;
  // Marks a code as a user command: 1, or 0 for a code outside the table.
  int set_user_command(int code, bool on = true);
  bool is_user_command(int code) const;

 private:
  CommandTableEntry _entries[SIZE];
};
