// QueryParms: a query of the central manager's queue (31, 147) as it travels from the
// command to the central manager: the query flags, the names the query selects by and the
// fields the answer carries. The requester is the connection's proven user: the user name
// the record carries is the sender's text and decides nothing.
#pragma once

#include <cstdint>

#include "core/Context.h"
#include "core/SimpleVector.h"
#include "core/string.h"

enum : int32_t { VT_TYPE_QUERY_PARMS = 58 };

enum : int32_t {
  VT_QUERY_COMMAND_TYPE = 58001,
  VT_QUERY_USER_NAME = 58002,
  VT_QUERY_FLAGS = 58003,
  VT_QUERY_USERS = 58004,
  VT_QUERY_HOSTS = 58005,
  VT_QUERY_GROUPS = 58006,
  VT_QUERY_CLASSES = 58007,
  VT_QUERY_STEPS = 58008,
  VT_QUERY_JOBS = 58009,
  VT_QUERY_UNUSED_LIST = 58010,
  VT_QUERY_RESERVATIONS = 58011,
  VT_QUERY_KETRA_NAMES = 58012,
  VT_QUERY_KETRA_PARTITIONS = 58013,
  VT_QUERY_OPTIONS = 58014,
  VT_QUERY_FIELDS = 58015,
};

class QueryParms : public Context {
 public:
  // Query flag bits.
  enum : int32_t {
    QUERY_ALL = 0x1,
    QUERY_JOBS = 0x2,
    QUERY_STEPS = 0x4,
    QUERY_USER = 0x8,
    QUERY_GROUP = 0x10,
    QUERY_CLASS = 0x20,
    QUERY_HOST = 0x40,
    QUERY_RESERVATION = 0x800,
    QUERY_KETRA_JOBS = 0x2000,
    QUERY_TOP_DOG = 0x10000,
  };
  // The name lists, in field order (VT_QUERY_USERS + index).
  enum List { USERS, HOSTS, GROUPS, CLASSES, STEPS, JOBS, UNUSED, RESERVATIONS, KETRA_NAMES,
              KETRA_PARTITIONS, LIST_COUNT };
  // What a record read from a peer may hold: names per list, bytes of all its names
  // together, field codes.
  static constexpr int32_t MAX_NAMES = 4096;
  static constexpr int64_t MAX_TEXT = 4 << 20;
  static constexpr int32_t MAX_FIELDS = 1024;

  explicit QueryParms(int32_t command_type = 0);
  ~QueryParms() override;

  int sub_type() const override { return VT_TYPE_QUERY_PARMS; }
  const char* type_name() const override { return "QueryParms"; }
  int encode(VtStream& s) override;
  // The name lists and the field list are read within the bounds above; anything else
  // out of form fails the record.
  int decode(VT_Specification id, VtStream& s) override;
  using Context::fetch;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;

  SimpleVector<string>& list(List which) { return _lists[which]; }
  const SimpleVector<string>& list(List which) const { return _lists[which]; }

  int32_t command_type = 0;
  string user_name;          // the sender's text: never the requester
  int32_t flags = 0;
  int32_t options = 0;       // bit 0: refresh each step's class-limit mark; SHORT_MACHINES
  // Option bit of the machine query: the short form of each machine (data filter 1).
  static constexpr int32_t SHORT_MACHINES = 0x2;
  // The field codes of Job and Step the answer carries; empty: all of them.
  SimpleVector<int32_t> fields{0, 5};

 private:
  int decodeNames(SimpleVector<string>& into, VtStream& s);
  int decodeFields(VtStream& s);

  SimpleVector<string> _lists[LIST_COUNT];
  int64_t _text_read = 0;
};
