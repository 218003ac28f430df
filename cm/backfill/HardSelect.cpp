// The skeleton the backfill scheduler's machine-selection routines share: the walk, the
// group samples, the reservation tests, the check marks, the fabric test and the
// preferences.
#include "cm/backfill/HardSelect.h"

#include "cm/backfill/Hard.h"
