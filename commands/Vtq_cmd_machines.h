// vtq's question about the machines of the cluster: the schedds there are to ask.
#pragma once

#include "core/string.h"
#include "util/Vector.h"

// Appends the name of every machine of the central manager's answer whose schedd is
// available (schedd state other than 7) and returns how many names the vector holds; -1
// when the central manager had no machine to report (error -6), 0 when it answered with
// nothing. A failed query prints 2512-301 naming Vantrel_negotiator and the central
// manager, and ends the command with exit status 1.
int getActiveScheddList(Vector<string>& schedds);
