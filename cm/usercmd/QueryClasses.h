// usercmd/QueryClasses.h: QueryClasses, the class query (119 "QueryClasses"): a QueryParms
// record in (QUERY_CLASS with a class list selects those classes, else every class), four
// lists out, entry i of each about class i: the class names, the maximum slots, the free
// slots and the constraint words; then the ending integer.
//
// On an ordinary cluster the numbers are summed over the machines that are current in the
// configuration and have reported (AddMachineClasses); on the main cluster of a
// scale-across installation (this cluster's VtMCluster record carries
// CLUSTER_SCALE_ACROSS_MAIN) they are the class records' own (AddClusterClasses).
//
// Constraint bits: FREE_BY_STARTERS (the free slots are limited by a machine's
// MAX_STARTERS), MAX_BY_STARTERS (the maximum slots are), FREE_BY_MAXJOBS (the free slots
// are limited by the class's maxjobs).
//
// Runs without the run-control token. Locks: "MachineSync" (read), then one machine's read
// lock, then "classpath" (read) per run class; the scale-across path takes "classpath"
// (read) alone; nothing is held while the answer is written. A request that does not decode
// is logged in one line and its connection closed.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "util/Vector.h"

#include "cm/usercmd/UserCommand.h"

class VtMachine;
class ClassRec;

class QueryClasses : public UserCommand {
 public:
  enum : int32_t { FREE_BY_STARTERS = 0x1, MAX_BY_STARTERS = 0x2, FREE_BY_MAXJOBS = 0x4 };

  using UserCommand::UserCommand;
  ~QueryClasses() override;

  void set_thread_control() override;
  void do_command() override;

  // Adds one machine's run classes to the lists. The caller holds the machine's lock.
  void AddMachineClasses(VtMachine* machine);
  // Sets the lists from the central manager's class records.
  void AddClusterClasses();

  // Whether this cluster is the main cluster of a scale-across installation.
  static bool scaleAcrossMain();

  SimpleVector<string> class_names{0, 5};
  SimpleVector<int32_t> free_slots{0, 5};
  SimpleVector<int32_t> maximum_slots{0, 5};
  SimpleVector<int32_t> constraints{0, 5};

 private:
  // The position of the class in the lists, entered with zeros when first met.
  int entry(const string& name, const char* added_format, uint64_t category);
  // With the class filter, whether the class list names the class.
  bool selected(const char* name) const;
  void addClassRecord(ClassRec* rec);
};
