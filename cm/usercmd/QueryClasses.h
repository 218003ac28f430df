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
// lock, then "classpath" (read) the first time a class is met (its class record's maxjobs
// is looked up once per query); the scale-across path takes "classpath"
// (read) alone; nothing is held while the answer is written. A request that does not decode
// is logged in one line and its connection closed.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
  // A class of the lists: its position, and whether its class record's maxjobs leaves no
  // free slot (-1 not looked up yet).
  struct Entry {
    int position = 0;
    int maxjobs_reached = -1;
  };
  // The class's entry (by the index of class names), entered in the lists with zeros when
  // first met.
  Entry& entry(const string& name, const char* added_format, uint64_t category);
  // Whether the class record of the entry's class has maxjobs 0 or its running steps have
  // reached a positive maxjobs: looked up once per query under "classpath" (read), logged
  // then.
  bool maxjobsReached(Entry& e, const char* name);
  // With the class filter, whether the class list names the class.
  bool selected(const char* name);
  void addClassRecord(ClassRec* rec);

  std::unordered_map<std::string, Entry> _positions;   // the index of class names
  std::vector<Entry*> _hints;   // the entry of each place of the last machine's run policy
  std::unordered_set<std::string> _filter;            // the class list, made on first use
  bool _filter_made = false;
};
