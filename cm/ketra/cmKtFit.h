// The fit tests' helpers shared with the Ketra searches: the step's Ketra requirements on a
// BP, and the names the reason texts use. The tests themselves are members of the machine,
// its components and the partition (declared with them, built in cmKtFit.cpp).
#pragma once

#include <cstdint>

class cmKtBP;
class cmStep;

// Whether the step's Ketra requirements expression holds on the BP: an empty one always
// does; one that cannot be scanned or evaluated does not (logged). The text is composed in
// a buffer sized to it.
bool kt_requirements_satisfied(cmStep* step, cmKtBP* bp);

// Names of a quarter ("Q1".."Q4", else "NONE") and of a partition type.
const char* kt_quarter_string(int32_t quarter);
const char* kt_partition_type_string(int32_t type);
