// cmFairShareData: the central manager's fair share record of one user or group. Its
// usage (the base record's CPU seconds and Ketra units, aged to its time stamp) is the sum
// of its contributions, one per schedd: the record each schedd sent last for this user or
// group, held in scheddContributions under the schedd's machine name. A replaced
// contribution is taken out (minus) before the new one goes in (plus), so it leaves no
// residue. used_shares and used_kt_shares are the usage divided by the share sizes of
// cmFairShare, within 0..INT32_MAX.
//
// Every read or change of the usage, the used shares or the contributions runs under the
// record's lock for write, which the caller takes inside the table's lock (the table
// operations of cmFairShareHashtable do); updateExistingRecord takes it itself.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/string.h"
#include "model/FairShareData.h"

// The contributions of one record: schedd machine name -> that schedd's last record for
// the user or group, each held with one reference and released with the record. A record
// has one to a few schedds, so they sit in the record itself (the first INLINE of them;
// more in a list of their own), searched in order. Used under the record's lock only.
class cmScheddContributions {
 public:
  static constexpr int INLINE = 4;

  // Logs "FAIRSHARE: FairShareHashtable <name> has been created." under D_FAIRSHARE.
  explicit cmScheddContributions(const FairShareData& owner);
  // do_clear().
  ~cmScheddContributions() { do_clear(); }
  cmScheddContributions(const cmScheddContributions&) = delete;
  cmScheddContributions& operator=(const cmScheddContributions&) = delete;

  // "CM::HashtableFor" + the record's key, the name the logs show (formed when asked).
  std::string name() const;
  int count() const { return _count + static_cast<int>(_more.size()); }
  // The schedd's contribution, or null (no reference is taken for the caller).
  FairShareData* do_find(const string& schedd) const;
  // Holds data as the schedd's contribution with one reference (labelled); the one it
  // replaces is released. A null data does nothing.
  void do_insert(const string& schedd, FairShareData* data, const char* label = nullptr);
  // Releases every contribution (labelled name() + " Destructor") and empties the list.
  void do_clear();
  // Releases the schedd's contribution and takes it off the list; false when it had none.
  bool do_remove(const string& schedd, const char* label = nullptr);
  // Every contribution aged to time (FairShareData::update).
  void update_all(int64_t time);

 private:
  struct Slot {
    string schedd;
    FairShareData* data = nullptr;
  };
  const Slot& slot(int i) const { return i < INLINE ? _slots[i] : _more[static_cast<size_t>(i - INLINE)]; }
  Slot& slot(int i) { return i < INLINE ? _slots[i] : _more[static_cast<size_t>(i - INLINE)]; }
  int index_of(const string& schedd) const;

  const FairShareData& _owner;
  int _count = 0;   // slots in use of _slots
  Slot _slots[INLINE];
  std::vector<Slot> _more;
};

class cmFairShareData : public FairShareData {
 public:
  // The record of a user or group that a schedd reports for the first time: a copy of
  // data, with data as that schedd's contribution. Both used values are 0 until the caller
  // computes them.
  cmFairShareData(const string& schedd, FairShareData* data);
  ~cmFairShareData() override;

  // Both used values recomputed from the usage and the share sizes (a size of 0 or below,
  // or none, leaves its value); returns used_shares.
  int calculate_used_shares();
  // Ages the record to time (0: now), then calculate_used_shares.
  int update_shares(time_t time);
  // Replaces the schedd's contribution by data: an older stored contribution is taken out
  // and data added, then the record is aged to now and recomputed. Data older than the
  // stored contribution changes nothing. Takes the record's lock.
  void updateExistingRecord(const string& schedd, FairShareData* data, const char* label);
  // Takes the schedd's contribution out of the usage and off the list, then recomputes;
  // false when it had none. The caller holds the record's lock.
  bool dropContribution(const string& schedd, const char* label);
  // Logs the usage, time stamp and used values, two lines.
  void printData(const char* label = nullptr) const;

  // usage / per_share truncated toward zero, held to 0..INT32_MAX (NaN gives 0); a
  // per_share of 0 or below, or NaN, gives last.
  static int32_t used_of(double usage, double per_share, int32_t last);

  // The contributions, one per schedd name (each held by reference).
  cmScheddContributions scheddContributions;
  int32_t used_shares = 0;
  int32_t used_kt_shares = 0;
};
