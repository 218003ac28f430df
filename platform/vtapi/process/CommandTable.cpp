#include "process/CommandTable.h"

void CommandTable::clear() {
  for (CommandTableEntry& e : _entries) {
    e.name.clear();
    e.handler = nullptr;
    e.user_command = false;
  }
}

CommandTableEntry* CommandTable::entry(int code) {
  if (code < 0 || code >= SIZE) return nullptr;
  return &_entries[code];
}

int CommandTable::set(int code, const char* name, CommandHandler handler) {
  CommandTableEntry* e = entry(code);
  if (!e) return 0;
  e->name = string(name);
  e->handler = handler;
  return 1;
}

CommandHandler CommandTable::handler(int code) const {
  if (code < 0 || code >= SIZE) return nullptr;
  return _entries[code].handler;
}

const char* CommandTable::name(int code) const {
  if (code < 0 || code >= SIZE) return "";
  return _entries[code].name.c_str();
}

int CommandTable::set_user_command(int code, bool on) {
  CommandTableEntry* e = entry(code);
  if (!e) return 0;
  e->user_command = on;
  return 1;
}

bool CommandTable::is_user_command(int code) const {
  return code >= 0 && code < SIZE && _entries[code].user_command;
}
