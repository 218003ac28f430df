/*
 * Decides whether a fair share request may go on, reading the scheduler, the switch and the table
 * afresh on each call.
 */
#include "cm/usercmd/FairShareRequest.h"

#include "model/ClusterStatus.h"
#include "model/FairShare.h"

#include "cm/fairshare/cmFairShareHashtable.h"
#include "cm/model/SchedulerBase.h"
#include "cm/model/cmModel.h"

bool FairShareRequest::underBackfill(std::string& name) {
  cmModel* c = cmModel::themodel;
  SchedulerBase* scheduler = c ? c->scheduler : nullptr;
  if (!scheduler) {
    name = "none";
    return false;
  }
  const char* text = ClusterStatus::schedulerTypeText(scheduler->kind());
  // A missing or empty type text becomes "unknown", so messages always have a name.
  name = text && *text ? text : "unknown";
  return scheduler->kind() == SchedulerBase::BACKFILL;
}

bool FairShareRequest::enabled() { return cmFairShareHashtable::global() != nullptr && FairShare::isOn(); }

int32_t FairShareRequest::refusal(bool administrator, std::string& scheduler) {
  // Asked first only to fill scheduler; permission still decides first, so a non-administrator
  // under another scheduler gets -41, not -39.
  const bool backfill = underBackfill(scheduler);
  if (!administrator) return NO_PERMISSION;
  if (!backfill) return NOT_SUPPORTED;
  if (!enabled()) return NOT_ENABLED;
  return OK;
}
