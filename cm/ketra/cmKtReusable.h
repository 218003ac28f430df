// Reusable partitions: booted partitions the scheduler made and kept after their steps,
// which a later step of the same size or shape and connection may run in at once. The
// backfill scheduler's reuse operations are built here on the model; the scheduler reads
// the cluster's settings and hands them over.
#pragma once

#include <cstdint>
#include <vector>

class cmKtMachine;
class cmKtPartition;
class cmKtPartitionManager;
class cmStep;

// 0 when the step may take the partition: booted, no bridge job, made by the scheduler,
// owned by no step, usable, HPC; the step's connection (PREFER_TORUS takes either); none of
// its BPs drained; its size (raised to the cluster's and the machine's minimum, rounded to
// the partition sizes) or one of its shape's allowed rotations equal to the partition's.
// A step that names a partition, or asks for neither size nor shape, takes none. -1 else.
int kt_check_reusable_partition(cmKtMachine& m, cmStep* step, cmKtPartition* p, int32_t clusterMinPartitionSize);

// Once per pass: every reusable partition of the table gets reuse weight 2; then each idle
// Ketra step, in queue order, claims the first reusable partition still unclaimed that it
// may take; claimed ones end with weights 3 and up, the first claimed the largest; the
// weights are copied onto the components. The caller hands the idle steps in queue order
// (those the start coordinator holds left out) under the idle queue's read lock and holds
// no Ketra lock: the table lock (read), each step's lock and the machine lock (write) are
// taken here in turn, never two at once.
void kt_preschedule_reusable_partitions(cmKtPartitionManager& table, const std::vector<cmStep*>& idleSteps,
                                        int32_t clusterMinPartitionSize);

// The first reusable partition that no other step of the pass takes in the current range,
// that the step may take and that passes the fit test as a reusable candidate: 0 with
// solution holding it (one reference, the previous one released), -1 when none fits. The
// caller holds the machine lock and the table lock for writing.
int kt_schedule_by_reusable_partition(cmKtPartitionManager& table, cmStep* step, cmKtPartition*& solution,
                                      int32_t clusterMinPartitionSize);
