// backfill/HardGeometry.h: small helpers that the step scheduling entry, the host-list and
// the task-geometry selections share (their own files only).
#pragma once

class Node;
class cmStep;

namespace hard_geometry {

// The class of the step needs a master machine (its master is node 0).
bool requiresMaster(const cmStep* step);
// Rows of a task-geometry step (one per node), and the node that fills row seq (the step's
// node ordering; its own index when the ordering is short).
int rowCount(cmStep* step);
int rowNode(cmStep* step, int seq);
// Node n of the step, or null.
Node* nodeAt(cmStep* step, int n);
}  // namespace hard_geometry
