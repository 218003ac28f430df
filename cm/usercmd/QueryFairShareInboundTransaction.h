// usercmd/QueryFairShareInboundTransaction.h: QueryFairShare (154), the fair share listing of
// vtfs. Record: a QueryParms (flags QUERY_ALL, else QUERY_USER and QUERY_GROUP with the user
// and group lists); one that does not read leaves no flags and no names. Answer, under the
// route word 0x3800009A: number_of_entries (int; a reply code of FairShareRequest when
// refused: -41, -39, -40), then, when not refused, current_time, fair_share_total_shares,
// fair_share_interval (ints) and the counted vectors entry_names (strings), entry_types (0
// user, 1 group), allocated_shares, used_shares, used_kt_shares (ints); then the ending
// integer (1 when the requester is an administrator) and the end of the record. A write
// that fails ends the answer there.
//
// Runs without the run-control token; the table's lock and "Update Queues" are taken by the
// table's query (cmFairShareHashtable::getQueryData).
#pragma once

#include <cstdint>

#include "core/string.h"
#include "util/Vector.h"

#include "cm/usercmd/UserCommand.h"

class QueryFairShareInboundTransaction : public UserCommand {
 public:
  static constexpr int ROUTE_QUERY = 0x3800009A;

  // Takes the current time and the fair share settings.
  QueryFairShareInboundTransaction(VtStream& stream, Machine* machine);
  ~QueryFairShareInboundTransaction() override;

  void set_thread_control() override;
  void do_command() override;

  int32_t current_time = 0;
  int32_t fair_share_total_shares = 0;
  int32_t fair_share_interval = 0;
  int32_t number_of_entries = 0;
  Vector<string> entry_names{0, 5};
  Vector<int32_t> entry_types{0, 5};
  Vector<int32_t> allocated_shares{0, 5};
  Vector<int32_t> used_shares{0, 5};
  Vector<int32_t> used_kt_shares{0, 5};

 private:
  // Writes the answer from number_of_entries on; false when a write failed.
  bool send_entries();
};
