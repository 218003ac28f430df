// The commands' side of fair share: the order call vt_fair_share (155 to the central
// manager: SAVE, RESET or RESTORE) and the object of the C query of kind 10 (154), which
// holds the central manager's fair share standing.
//
// vt_fair_share(410, &error, &parms): parms.operation 1 saves into parms.savedir, 0 resets
// (parms.savefile empty) or restores from parms.savefile. For a save the call forms the file
// name in savedir itself (VT_FAIR_SHARE_SAVE_PREFIX followed by the UTC time, e.g.
// "/var/fs/fair_share_data.20261228T071500Z") and puts it into parms.savefile. Both paths
// must be absolute and free of ".." components, or nothing is sent. The order goes on the
// road of the job control requests (CmRequest) with the connection's proven identity; the
// central manager answers one int.
//
// Results: 0 done (after a save the error object holds one information line naming the
// file written); the central manager's refusal as it answered (-6 not decoded, -38 a schedd
// that contributed data is down, -39 not the BACKFILL scheduler, -40 fair share off, -41
// not an administrator, -42 the restore file cannot be read, -43 the save failed; any
// other answer as it came), each with a line naming the fault in the error object (for -39,
// -40 and -41 the listing's own messages); VT_REQUEST_NOT_SENT (-2) when nothing was sent;
// VT_REQUEST_UNKNOWN (-5) when it was written and no answer came.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Element.h"

class VtError;
class VtFairShareParms;
class VtStream;

// The reply codes of the fair share query and order.
enum : int {
  VT_FAIR_SHARE_CANT_TRANSMIT = -6,
  VT_FAIR_SHARE_SCHEDD_DOWN = -38,
  VT_FAIR_SHARE_NOT_SUPPORTED = -39,
  VT_FAIR_SHARE_NOT_ENABLED = -40,
  VT_FAIR_SHARE_NO_PERMISSION = -41,
  VT_FAIR_SHARE_CANT_READ_FILE = -42,
  VT_FAIR_SHARE_CANT_WRITE_FILE = -43,
};

// The name a save file begins with in its directory.
constexpr const char* VT_FAIR_SHARE_SAVE_PREFIX = "fair_share_data.";

int vt_fair_share(int version, VtError** error, VtFairShareParms* parms);

// The save file's path for savedir at when: savedir (its trailing '/' dropped), "/", the
// prefix and the UTC time as YYYYMMDDThhmmssZ.
std::string fair_share_save_path(const std::string& savedir, int64_t when);

// The data codes of the fair share object (vt_get_data).
enum : int {
  VT_FAIR_SHARE_CURRENT_TIME = 4900,     // time_t*
  VT_FAIR_SHARE_TOTAL_SHARES = 4901,     // int*
  VT_FAIR_SHARE_INTERVAL = 4902,         // int*, hours
  VT_FAIR_SHARE_ENTRIES = 4903,          // int*
  VT_FAIR_SHARE_ENTRY_NAMES = 4904,      // char***, NULL-terminated new copies (free_strings)
  VT_FAIR_SHARE_ENTRY_TYPES = 4905,      // int**, one per entry, a new array (free): 0 user
  VT_FAIR_SHARE_ALLOCATED_SHARES = 4906, // int**, as 4905
  VT_FAIR_SHARE_USED_SHARES = 4907,      // int**, as 4905
  VT_FAIR_SHARE_USED_KT_SHARES = 4908,   // int**, as 4905
};

// The one object of a fair share query's answer.
class VtFairShareObject : public Element {
 public:
  int type() const override { return 4900; }
  const char* type_name() const override { return "VtFairShareObject"; }
  int route(VtStream&) override { return 0; }
  void clear() override;

  // Reads the answer of 154 (its record mark skipped): number_of_entries, then, when it is
  // not negative, current_time, the total shares and the interval (ints), the entry names,
  // the entry types, allocated, used and used Ketra shares (counted vectors of strings and
  // of ints), each number_of_entries long; then the ending integer (an int element).
  // refusal is the negative number_of_entries (0 for an answer with data). 1, or 0 with
  // why (nothing kept).
  int readAnswer(VtStream& s, int32_t& refusal, int32_t& ending, std::string& why);

  // vt_get_data's answer: 0 with *out set, nonzero for a code the object does not answer
  // (out untouched).
  int get(int code, void* out) const;

  int64_t current_time = 0;
  int32_t total_shares = 0;
  int32_t interval = 0;
  std::vector<std::string> names;
  std::vector<int32_t> types, allocated, used, used_kt;
};
