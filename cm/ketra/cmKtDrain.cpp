// Base partitions held back from scheduling though the bridge reports them up: those the
// administrator's drain file names, and the one midplane whose failing link card explains
// the faulty wires the bridge reports.
#include <regex.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cm/ketra/cmKtManager.h"
#include "log/Printer.h"

namespace {

// Drain-file lines are read up to this length; a longer one ends the reading.
constexpr size_t kDrainLineMax = 254;

std::string stripped(const std::string& s) {
  // The \r in this set lets a file with CRLF line ends give the same expressions as one with plain
  // newlines.
  const char* ws = " \t\r\n\f\v";
  const size_t a = s.find_first_not_of(ws);
  // An all-blank string must leave here, since substr from npos would throw.
  if (a == std::string::npos) return "";
  // For "  R1  " the first kept position is 2 and the last is 3, so the length is 3 - 2 + 1 = 2
  // and "R1" remains.
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// The midplane an end of a wire names: its id from position 2, at most 8 characters.
std::string midplaneOf(const std::string& id) { return id.size() > 2 ? id.substr(2, 8) : ""; }

}  // namespace

// Rebuilds the machine's drain marks from scratch. It answers 0 once the file was opened, even if
// no line was usable, and -1 when there is no path or the file cannot be opened; in both -1 cases
// no BP stays drained.
int cmKtManager::readBPDrainFile(cmKtMachine* machine) const {
  const char* name = "readBPDrainFile";
  // The old marks go before either early return, so a variable that was unset since the last call
  // also lifts the drain.
  machine->drainedBPs.clear();
  const char* path = getenv("VT_BP_DRAIN_FILE");
  dprintfx(D_CONFIG, "VT_BP_DRAIN_FILE=%s\n", path ? path : "<unset>");
  std::vector<cmKtBP*> bps;
  UiList<KtBP>::cursor_t cur = nullptr;
  while (KtBP* k = machine->bpList.list().next(cur)) {
    cmKtBP* bp = static_cast<cmKtBP*>(k);
    bp->drained = false;
    bp->drainedMark = 0;
    bps.push_back(bp);
  }
  if (path == nullptr || path[0] == '\0') {
    dprintfx(D_CONFIG, "%s: Environment variable, VT_BP_DRAIN_FILE, is not set\n", name);
    return -1;
  }
  std::ifstream in(path);
  if (!in.is_open()) {
    // Saved at once, because the logging call may itself change errno.
    const int err = errno;
    dprintfx(D_ALWAYS, "ERROR in %s: Cannot open drain bp file, %s. errno=%d [%s]\n",
             "int cmKtManager::readBPDrainFile(cmKtMachine*) const", path, err, strerror(err));
    return -1;
  }
  std::vector<regex_t> patterns;
  std::string line;
  while (std::getline(in, line)) {
    // The length is taken before stripping, so trailing blanks count towards the limit.
    if (line.size() > kDrainLineMax) {
      dprintfx(D_ALWAYS, "KT: %s: a line of %s is longer than %d characters; the lines after it are not read\n",
               name, path, static_cast<int>(kDrainLineMax));
      // Expressions collected before the long line still apply.
      break;
    }
    const std::string entry = stripped(line);
    if (entry.empty() || entry.find('#') != std::string::npos) continue;
    regex_t re;
    // Nothing is kept from a failed compile, so the list freed at the end holds compiled
    // expressions only.
    if (regcomp(&re, entry.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
      dprintfx(D_ALWAYS, "KT: %s: \"%s\" in %s is not a regular expression; it is ignored\n", name, entry.c_str(),
               path);
      continue;
    }
    patterns.push_back(re);
  }
  std::string drained;
  for (cmKtBP* bp : bps) {
    bool match = false;
    for (const regex_t& re : patterns)
      if (regexec(&re, bp->id().c_str(), 0, nullptr, 0) == 0) {
        match = true;
        break;
      }
    if (!match) continue;
    // The map entry and both flags must change together, as they did when cleared above; the fit
    // tests read only the flag.
    machine->drainedBPs.insert(bp->id(), bp);
    bp->drained = true;
    bp->drainedMark = 1;
    drained += std::string(bp->id().c_str()) + " ";
  }
  // Both -1 returns lie above the first compile, so this one place releases every expression.
  for (regex_t& re : patterns) regfree(&re);
  dprintfx(D_NEGOTIATE, "KT: %s: BPs drained: %s\n", name, drained.c_str());
  return 0;
}

// Looks for the one midplane that all the faulty wires share. The first wire offers two suspects,
// its ends, and a later wire with just one suspect end points to that one. For R000-R100 followed
// by R000-R010, the second wire selects R000.
void cmKtMachine::find_bad_midplane_by_wires(std::vector<std::string> from, std::vector<std::string> to) {
  if (from.empty() || to.size() != from.size()) return;
  const std::string a = midplaneOf(from[0]), b = midplaneOf(to[0]);
  std::string candidate;
  for (size_t i = 1; i < from.size(); ++i) {
    const std::string f = midplaneOf(from[i]), t = midplaneOf(to[i]);
    const bool fKnown = f == a || f == b, tKnown = t == a || t == b;
    // A wire between the two suspects, in either direction, fits both and decides nothing.
    if (fKnown && tKnown) continue;
    if (!fKnown && !tKnown) {
      dprintfx(D_ALWAYS,
               "KT: ERROR - Vantrel has detected multiple midplanes with link card errors.  Please resolve this "
               "hardware problem as scheduling is affected.  \n");
      return;
    }
    // A later pair overrides an earlier choice.
    candidate = fKnown ? f : t;
  }
  if (candidate.empty()) return;
  dprintfx(D_ALWAYS,
           "KT: ERROR - Detected errors in link card for midplane %s.  This midplane will not be used for "
           "scheduling\n",
           candidate.c_str());
  // An id the machine does not have marks nothing.
  if (cmKtBP* bp = findBP(candidate.c_str())) bp->basePartitionState(KT_ERROR);
}
