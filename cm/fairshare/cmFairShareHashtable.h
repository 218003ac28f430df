// cmFairShareHashtable: the central manager's fair share table, one cmFairShareData per
// user and group ("USER_" or "GROUP_" followed by the name), merged from the tables the
// schedds send. It remembers when each schedd last contributed, hands the used shares to
// the step ordering (as the model's FairShareUsage), ages every record at reconfiguration,
// tells which contributing schedds are up before an order, gathers the values of a query
// and writes and reads the save file. Its times are the process's Clock.
//
// The frame's cm makes the one table, "globalCMFairShareHashtable", and installs it
// (global()); transactions reach it there (null before: they answer as for fair share off).
//
// Locks: the table's lock (write in receiveNewData, get_used_shares, update_ALL, clear and
// insert; read in checkSchedds, saveToFile and getQueryData), then a record's lock, always
// for write and only inside the table's lock. No lock is taken while a record's lock is
// held. get_used_shares may be called holding "Update Queues", step locks or "MachineSync";
// the table operations take none of them inside the table's lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/SimpleVector.h"
#include "core/string.h"
#include "util/Hashtable.h"
#include "model/FairShareData.h"
#include "model/FairShareHashtable.h"

#include "cm/fairshare/FairShareSaveFile.h"
#include "cm/fairshare/cmFairShareData.h"
#include "cm/model/FairShareUsage.h"

class Machine;

class cmFairShareHashtable : public FairShareHashtable, public FairShareUsage {
 public:
  explicit cmFairShareHashtable(const char* name);
  ~cmFairShareHashtable() override;

  // The central manager's table (null until the frame installs it).
  static cmFairShareHashtable* global();
  static void install(cmFairShareHashtable* table);

  // Merges a schedd's table: the schedd is stamped with the current time in
  // contributing_schedds (an empty table too), then each record becomes that schedd's
  // contribution (updateOneRecord). The table stays the caller's. A null table does
  // nothing.
  void receiveNewData(const string& schedd, FairShareHashtable* table, const char* label);
  // One record of a schedd: into the existing record of its key, or a new record with it
  // as the only contribution (kept at the schedd's time stamp, used values computed).
  // The caller holds the table's lock for write.
  void updateOneRecord(const string& schedd, FairShareData* data, const char* label);
  // The used shares of key (and its used Ketra shares into used_kt), the record aged to
  // now and recomputed when the clock has passed its time stamp; 0 and 0 without a record.
  int get_used_shares(const std::string& key, int32_t& used_kt) override;
  // Ages every record and every contribution to one current time, without recomputing
  // the used values.
  void update_ALL(const char* label);
  // The contributing schedds by their machines' state: up (schedd state 0 or below; the
  // machine with one reference for the caller, labelled "cmFairShareHashtable::checkSchedds")
  // and down (the name). A schedd whose machine is unknown is in neither list (a warning).
  // Returns the number down. The machines are looked up outside the table's lock.
  int checkSchedds(std::vector<Machine*>& up, std::vector<std::string>& down);
  // The query's values for the users, then the groups named: name, type (0 user, 1
  // group), the configured fair shares of the user's or group's record (made when there is
  // none), used shares and used Ketra shares (0 for a name without a record). Returns
  // the number of entries appended. Takes "Update Queues" for the configured shares, after
  // the table's lock is released; the caller holds neither.
  int getQueryData(const SimpleVector<string>& users, const SimpleVector<string>& groups,
                   SimpleVector<string>& names, SimpleVector<int32_t>& types, SimpleVector<int32_t>& allocated,
                   SimpleVector<int32_t>& used, SimpleVector<int32_t>& used_kt);
  // The same for every record of the table.
  int getQueryData(SimpleVector<string>& names, SimpleVector<int32_t>& types, SimpleVector<int32_t>& allocated,
                   SimpleVector<int32_t>& used, SimpleVector<int32_t>& used_kt);

  // Writes the save file to an open stream (openSaveFile): the save time, then each
  // record aged to it, one line each, every character but the newline shifted. 0 when
  // written and flushed; -1 for a null stream; else the errno value of the failure.
  int saveToFile(FILE* stream);
  // Reads a save file from an open stream (openRestoreFile) into a new table of that
  // name, every record at the file's time; the caller owns it. Null (a warning naming the
  // fault) for a null stream or a file that is not a save file whole: a missing or bad
  // time line, a line over 1,023 characters, a line that is not name, type 0 or 1, CPU
  // seconds and optional Ketra units (finite, not below 0), a name that is not printable.
  FairShareHashtable* restoreFromFile(FILE* stream, const char* name);

  // The byte added to each character of a save file line (modulo 256).
  static constexpr unsigned char SAVE_SHIFT = 100;
  // The longest line of a save file, its newline not counted.
  static constexpr size_t SAVE_LINE_MAX = 1023;

  // Schedd machine name -> the time its last table arrived. Under the table's lock; never
  // cleared.
  Hashtable<string, int> contributing_schedds{19, 0.75f};
};
