#include "cm/usercmd/ModifyJobInboundTransaction.h"

ModifyOutcome ModifyJobInboundTransaction::modify_class(cmStep*) { return ModifyOutcome::refused(NOT_IDLE); }
ModifyOutcome ModifyJobInboundTransaction::modify_account(cmStep*) { return ModifyOutcome::refused(NOT_IDLE); }
ModifyOutcome ModifyJobInboundTransaction::modify_preemptable(cmStep*) { return ModifyOutcome::refused(NOT_IDLE); }
ModifyOutcome ModifyJobInboundTransaction::modify_sysprio(cmStep*) { return ModifyOutcome::refused(NOT_IDLE); }
ModifyOutcome ModifyJobInboundTransaction::modify_startdate(cmStep*) { return ModifyOutcome::refused(NOT_IDLE); }
