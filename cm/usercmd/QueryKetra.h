// usercmd/QueryKetra.h: QueryKetra, the Ketra query (150 "QueryKetra") of vtstatus -b, -B
// and -P. A QueryParms record in: its flags the request type (MACHINE the machine with
// every BP, BPS the machine with the BPs of the list KETRA_NAMES, "all" first for every
// one, PARTITIONS the partitions of the list KETRA_PARTITIONS, "all" first for every one).
// The answer: a record of one int, 1 when a KtStatusMachine record follows, 0 when an
// empty record follows (the refusal: Ketra not enabled or not active, no manager, a load
// that failed, another request type). A request that does not decode closes the
// connection.
//
// Every answer is a fresh read of the bridge: a machine request reloads the query machine
// (query mode, under its lock "kt_query_machine.lock") and rereads the drain file into it,
// a partition request loads the named partitions into a machine of its own. The
// scheduling machine is never shown.
#pragma once

#include <string>
#include <vector>

#include "cm/usercmd/UserCommand.h"

class cmKtManager;
class cmKtMachine;
class cmKtPartitionManager;
struct KtStatusMachine;

class QueryKetra : public UserCommand {
 public:
  static constexpr int ROUTE_QUERY = 0x38000096;
  enum : int32_t { MACHINE = 1, BPS = 0x4000, PARTITIONS = 0x8000 };

  using UserCommand::UserCommand;

  // The Ketra objects the daemon made (null: none); the frame sets them once Ketra is
  // set up, and again with nulls before it throws them away.
  static void install(cmKtManager* manager, cmKtMachine* queryMachine, cmKtPartitionManager* partitions);

  void set_thread_control() override;
  void do_command() override;

  // The BP ids a BPS request routes: null for every BP ("all" first, in any case), else
  // the names (an empty list names one empty id, so no BP).
  static const std::vector<std::string>* selectedBPs(std::vector<std::string>& names);
  // Builds the answer of a request; false: the refusal (logged as the case asks).
  static bool answerOf(int32_t type, std::vector<std::string> names, KtStatusMachine& out);

 private:
  void sendMachine(const KtStatusMachine* machine);
};
