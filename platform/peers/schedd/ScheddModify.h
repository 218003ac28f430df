// The schedd's part of a modify order (35): what the central manager accepted and
// forwarded is applied to the step the schedd holds, so that the job it resends (7, 25)
// carries the change. The order is the modify request itself with the central manager's
// change flags in its type list (docs/wire.md, "A step's road through the schedd and its
// startds").
#pragma once

#include <cstdint>
#include <string>

class Step;
class VtModifyParms;

namespace ScheddModify {

enum Result : int {
  APPLIED = 0,    // the step was changed
  NOT_KEPT = 1,   // a change the daemons' step record does not carry: nothing changed
  REFUSED = 2,    // the order cannot be applied (a value missing, of another kind, out of range)
};

struct Outcome {
  Result result = REFUSED;
  // The wall clock limits changed (types 3 and 21): a running step's startds are told.
  bool limits_changed = false;
  // What was done, or why nothing was (for the log).
  std::string what;
};

// The modify type of the order (entry 0 of its type list, without the change flags); 0
// when the list is empty.
int32_t type_of(const VtModifyParms& order);
// The step the order names (entry 0 of its step list); empty when none.
std::string step_of(const VtModifyParms& order);

// Applies the order to step. Nothing is changed unless the result is APPLIED.
Outcome apply(Step& step, const VtModifyParms& order);

// A wall clock limit extended by increment seconds, as the central manager extends it:
// unlimited (above 2147483647) stays as it is (-1 is given back), a sum below the limit
// or above 2147483647 gives 2147483647, a negative sum is given back unchanged.
int64_t extend_limit(int64_t limit, int64_t increment);

}  // namespace ScheddModify
