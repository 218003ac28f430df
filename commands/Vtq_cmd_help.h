// The help texts of vtq: the short usage (-? and every refused option combination) and the
// extended help (-H), each a sequence of catalog pieces through the default printer. The
// command front end ends the program after them.
#pragma once

void vtq_usage();
void vtq_extended_usage();
