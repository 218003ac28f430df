// Placeholder of the resource, Ketra and cluster option changes of the modify command
// while their work (ModifyJobResources.cpp, ModifyJobKetra.cpp,
// ModifyJobClusterOption.cpp) is being built on its own branch: each refuses the request,
// changing nothing. That work deletes this file.
#include "cm/usercmd/ModifyJobInboundTransaction.h"

#include "log/Printer.h"
#include "model/CmdParms.h"

namespace {

ModifyOutcome not_yet(int32_t type) {
  string m;
  dprintfToBuf(m, D_ALWAYS, "%s: %s cannot be changed by this central manager.\n", dprintf_command(),
               VtModifyParms::type_text(type));
  dprintfx(D_ALWAYS, "%s", m.c_str());
  return ModifyOutcome::refused(ModifyJobInboundTransaction::BAD_RESOURCES, m);
}

}  // namespace

ModifyOutcome ModifyJobInboundTransaction::modify_consumable(cmStep*) { return not_yet(command_type); }
ModifyOutcome ModifyJobInboundTransaction::modify_resource_statement(cmStep*) { return not_yet(command_type); }
ModifyOutcome ModifyJobInboundTransaction::modify_ketra(cmStep*) { return not_yet(command_type); }
ModifyOutcome ModifyJobInboundTransaction::modify_cluster_option(cmStep*) { return not_yet(command_type); }
