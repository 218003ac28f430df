// model/StepContext.h: the scheduling context of a step (its stanza priorities, its
// executable size and its queue date as a SYSPRIO variable), built once when the step is
// set up. cmStep::calculate_sysprio, cmStep::fetch(const char*) and
// cmStep::get_fair_share_values are defined beside it (StepContext.cpp).
#pragma once

class cmStep;

// Without a user, group or class stanza of the step's names and without a "default"
// one the daemon stops; the intake refuses such jobs before they are set up.
void build_step_context(cmStep* step);
