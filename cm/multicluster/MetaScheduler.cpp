#include "cm/multicluster/MetaScheduler.h"

#include "cm/model/cmStep.h"
#include "log/Printer.h"

// Not built yet: no placement over clusters is made; each operation says so.
namespace {
void notAvailable(const char* what, cmStep* step) {
  dprintfx(D_ALWAYS, "SA: %s is not available: step %s is not placed over clusters.\n", what,
           step ? step->id().c_str() : "");
}
}  // namespace

bool MetaScheduler::schedule_step(cmStep* step, ContextList<MetaResourceAllocation>&,
                                  ContextList<MetaResourceAllocation>&) {
  notAvailable("MetaScheduler::schedule_step", step);
  return false;
}
bool MetaScheduler::schedule_by_nodes(cmStep* step, ContextList<MetaResourceAllocation>&,
                                      ContextList<MetaResourceAllocation>&) {
  notAvailable("MetaScheduler::schedule_by_nodes", step);
  return false;
}
bool MetaScheduler::check_schedule_by_nodes(int, int, int, int, int, int&, int&) { return false; }
bool MetaScheduler::schedule_by_packing(cmStep* step, ContextList<MetaResourceAllocation>&,
                                        ContextList<MetaResourceAllocation>&) {
  notAvailable("MetaScheduler::schedule_by_packing", step);
  return false;
}
bool MetaScheduler::schedule_by_blocking(cmStep* step, ContextList<MetaResourceAllocation>&,
                                         ContextList<MetaResourceAllocation>&) {
  notAvailable("MetaScheduler::schedule_by_blocking", step);
  return false;
}
bool MetaScheduler::assign_schedule_by_blocking(int, int, std::vector<MetaResourceAllocation*>&, std::vector<int>&,
                                                std::vector<MetaResourceAllocation*>&) {
  return false;
}
double MetaScheduler::compute_schedule_by_blocking_weight(std::vector<MetaResourceAllocation*>&) { return 0.0; }
void MetaScheduler::assign_and_start_step_main(cmStep* step, ContextList<MetaResourceAllocation>&, int32_t) {
  notAvailable("MetaScheduler::assign_and_start_step_main", step);
}
void MetaScheduler::assign_step_main_node(cmStep* step) { notAvailable("MetaScheduler::assign_step_main_node", step); }
void MetaScheduler::reassign_step_main_node(cmStep* step) {
  notAvailable("MetaScheduler::reassign_step_main_node", step);
}
void MetaScheduler::dprintf_MetaResourceAllocation(uint64_t, MetaResourceAllocation*, const char*) {}
