#include "process/CommandTable.h"

void CommandTable::clear() {
  for (CommandTableEntry& e : _entries) {
    e.name.clear();
    e.handler = nullptr;
    e.roles = DEFAULT_ROLES;
    e.refuse = nullptr;
    e.user_command = false;
  }
}

CommandTableEntry* CommandTable::entry(int code) {
  if (code < 0 || code >= SIZE) return nullptr;
  return &_entries[code];
}

int CommandTable::set(int code, const char* name, CommandHandler handler, uint32_t roles,
                      CommandHandler refuse) {
  CommandTableEntry* e = entry(code);
  if (!e) return 0;
  e->name = string(name);
  e->handler = handler;
  e->roles = roles;
  e->refuse = refuse;
  return 1;
}

uint32_t CommandTable::roles(int code) const {
  if (code < 0 || code >= SIZE) return ROLE_NONE;
  return _entries[code].roles;
}

CommandHandler CommandTable::refusal(int code) const {
  if (code < 0 || code >= SIZE) return nullptr;
  return _entries[code].refuse;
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
  if (!on)
    e->roles &= ~uint32_t{ROLE_COMMAND};
  else if ((e->roles & (ROLE_COMMAND | ROLE_ADMINISTRATOR)) == 0)
    e->roles |= ROLE_COMMAND;
  return 1;
}

bool CommandTable::is_user_command(int code) const {
  return code >= 0 && code < SIZE && (_entries[code].user_command || (_entries[code].roles & ROLE_COMMAND) != 0);
}
