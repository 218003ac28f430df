// A node record read into a node (Node::route), its host-list index (42013) and its tasks
// with their data-staging placement (43004) among its fields: whether the record reads or
// fails, the index and the placements are within their bounds; a node that reads writes
// again and reads back the same. Settings bit 2: the node read into already names host-list
// entry 3.
#include <cstdlib>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "model/Node.h"
#include "model/Task.h"

namespace {

int read_into(const void* data, size_t size, Node& node) {
  VtStream s(data, size);
  Element* e = &node;
  int ok = s.skiprecord() && Element::route_decode(s, e);
  if (ok && e != &node) abort();
  vtfuzz::check_stream(s);
  return ok;
}

std::string shape(Node& n) {
  std::string t = std::to_string(n.minInstances()) + "," + std::to_string(n.maxInstances()) + "," +
                  std::to_string(n.initiatorCount()) + "," + std::to_string(n.hostListIndex());
  ContextList<Task>::cursor_t tc = nullptr;
  while (Task* k = n.tasks().list().next(tc))
    t += "|" + std::to_string(k->instances()) + "," + std::to_string(k->taskType()) + "," +
         std::to_string(k->dstgNode());
  return t;
}

void check_bounds(Node& n) {
  if (n.hostListIndex() < -1 || n.hostListIndex() >= Node::MAX_HOST_LIST_INDEX) abort();
  ContextList<Task>::cursor_t tc = nullptr;
  while (Task* k = n.tasks().list().next(tc))
    if (k->dstgNode() < Task::DSTG_NODE_ANY || k->dstgNode() > Task::DSTG_NODE_ALL) abort();
}

Node* seed_node(int which) {
  Node* n = new Node();
  n->set_instances(1, which + 1);
  n->set_initiatorCount(which + 1);
  n->set_hostListIndex(which == 0 ? -1 : which);
  Task* t = new Task();
  t->set_instances(which + 1);
  t->set_dstgNode(which % 3);
  n->addTask(t);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vtfuzz::set_peer(vtfuzz::peer_version(data[0]));
  Node node;
  if (data[0] & 4) node.set_hostListIndex(3);
  const bool read = read_into(data + 1, size - 1, node);
  check_bounds(node);
  if (read) {
    VtStream w;
    if (node.route(w) && w.endofrecord(TRUE)) {
      Node again;
      if (!read_into(w.buffer().data(), w.buffer().size(), again)) abort();
      if (shape(node) != shape(again)) abort();
    }
  }
  vtfuzz::set_peer(0);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  using vtfuzz::settings;
  for (int peer : {0, VT_PROTOCOL_VERSION})
    for (int which = 0; which < 3; ++which)
      seeds.add("node-" + std::to_string(peer) + "-" + std::to_string(which), settings(peer, 0),
                [which](VtStream& s) {
                  Node* n = seed_node(which);
                  int ok = n->route(s);
                  delete n;
                  return ok;
                });
}
