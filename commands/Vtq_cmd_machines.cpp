/*
 * Asks the central manager for the machines and collects the names of those whose schedd state is
 * not 7; an empty answer and a failed query are told apart by the error code.
 */
#include "commands/Vtq_cmd_machines.h"

#include <cstdlib>

#include "client/CmFile.h"
#include "client/VtQueryMachines.h"
#include "log/Printer.h"
#include "model/QueryParms.h"
#include "model/VtMachine.h"

namespace {
// Schedd state of a machine where no schedd is available.
constexpr int32_t NO_SCHEDD = 7;
}  // namespace

int getActiveScheddList(Vector<string>& schedds) {
  VtQueryMachines query;
  if (query.setRequest(QueryParms::QUERY_ALL, nullptr, 0, 0) < 0) InternalErrors();
  int count = 0, error = 0;
  VtMachine* m = query.getObjs(VtQueryMachines::CENTRAL_MANAGER, nullptr, &count, &error);
  if (!m) {
    // Tested before error < 0 because this code is itself negative and would otherwise end the
    // command.
    if (error == VtQueryMachines::VT_QUERY_NOTHING) return -1;
    if (error < 0) {
      dprintfx(0x83, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
               MyName, "Vantrel_negotiator", query.centralManagerHost().c_str());
      exit(1);
    }
    return 0;
  }
  for (int i = 0; m && i < count; ++i, m = query.nextObj())
    if (m->schedd_state() != NO_SCHEDD) schedds.insert(m->name());
  query.freeObjs();
  // Names already in the vector count too: two before and three added give 5.
  return schedds.size();
}
