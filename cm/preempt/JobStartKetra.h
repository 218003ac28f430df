// preempt/JobStartKetra.h: the start coordinator's Ketra work. A Ketra step's partition is
// stored, given its users and owner and booted before its start order goes out; a step that
// waits for interfering partitions frees the booted ones; an ending step's partition is
// freed, or kept for reuse, and listed as terminating and available.
#pragma once

#include <string>

class BackfillStartModel;
class cmKtPartition;
class cmStep;

namespace jobstart_kt {

// Makes the step's partition ready for its start. The caller holds the step's lock,
// read-to-promote when promotes is set (a start), else for write. 1: the start order may go
// out, the partition bound to the step and its id, size and shape copied into the step.
// 0: the step goes back to the idle queue (logged, its message appended, its virtual
// assignment removed); a partition it stored is deleted from the bridge again.
int prepare_partition(cmStep* step, BackfillStartModel* model, bool promotes);

// The partition's id, state, size, shape, wiring and component names into the step's
// Ketra fields, which its start order and its job record carry. The caller holds the step's
// write lock.
void copy_partition(cmStep* step, const cmKtPartition& p);

// A Ketra starter with interfering partitions: each booted one is freed (reuse weight 1 on
// its components) and the step's messages list them all. The caller holds the step's lock.
// True when the step has a partition and such a list.
bool wait_for_interfering(cmStep* step);

// The end of a Ketra step: its interfering partitions listed as terminating and available;
// its own partition kept for reuse (reuse on, an HPC step, no victim container) or freed
// and listed. Its id, when freed, is returned in freedId (empty otherwise) so that the
// starters the step held up can wait for it.
void step_ended(cmStep* step, bool isVictim, bool reuse, std::string* freedId);

}  // namespace jobstart_kt
