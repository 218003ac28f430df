// A step record read into a step (Step::route), with the fields that lay out its tasks: the
// host list (40044, a string array whose count and size are bounded before anything is
// kept), each node's host-list index (42013), its master task's data-staging placement
// (43004) and the task geometry (40013). Whether the record reads or fails, the host list
// and the indexes are within their bounds and the layout check (Step::checkLayout) answers;
// a step that reads writes again and reads back with the same layout. Settings bit 2: the
// step read into already holds a host list of two machines.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/Task.h"

namespace {

int read_into(const void* data, size_t size, Step& step) {
  VtStream s(data, size);
  Element* e = &step;
  int ok = s.skiprecord() && Element::route_decode(s, e);
  if (ok && e != &step) abort();
  vtfuzz::check_stream(s);
  return ok;
}

// The layout as a text: host list, then per node its counts, index and tasks' placements.
std::string layout(Step& s) {
  std::string t = std::string(s.taskGeometry().c_str()) + "|";
  for (int i = 0; i < s.hostListCount(); ++i) t += std::string(s.hostList()[i].c_str()) + " ";
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* n = s.nodes().list().next(nc)) {
    t += "|" + std::to_string(n->initiatorCount()) + "," + std::to_string(n->hostListIndex());
    ContextList<Task>::cursor_t tc = nullptr;
    while (Task* k = n->tasks().list().next(tc)) t += "," + std::to_string(k->dstgNode());
  }
  return t;
}

void check_bounds(Step& s) {
  if (s.hostListCount() < 0 || s.hostListCount() > Step::MAX_HOST_LIST) abort();
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* n = s.nodes().list().next(nc)) {
    if (n->hostListIndex() < -1 || n->hostListIndex() >= Node::MAX_HOST_LIST_INDEX) abort();
    ContextList<Task>::cursor_t tc = nullptr;
    while (Task* k = n->tasks().list().next(tc))
      if (k->dstgNode() < Task::DSTG_NODE_ANY || k->dstgNode() > Task::DSTG_NODE_ALL) abort();
  }
  std::string why;
  s.checkLayout(why);
}

// The layouts the seeds carry: a host list, a task geometry, blocking, data staging.
void seed_layout(Step& s, int which) {
  ContextList<Node>::cursor_t nc = nullptr;
  Node* first = s.nodes().list().next(nc);
  switch (which) {
    case 0:
      for (const char* m : {"n1", "n2"}) s.addHostList(m);
      first->set_hostListIndex(0);
      s.addNode(new Node());
      s.addNode(new Node());
      break;
    case 1:
      s.set_taskGeometry("{(0,2) (1)}");
      first->set_initiatorCount(2);
      s.addNode(new Node());
      break;
    case 2:
      s.stepVars().set_blocking(4);
      first->set_instances(10, 10);
      break;
    default:
      s.stepVars().set_flags(StepVars::DSTG_IN);
      if (Task* t = s.masterTask()) t->set_dstgNode(Task::DSTG_NODE_ALL);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vtfuzz::set_peer(vtfuzz::peer_version(data[0]));
  Step step;
  step.set_id("host.1.0");
  if (data[0] & 4)
    for (const char* m : {"a", "b"}) step.addHostList(m);
  const bool read = read_into(data + 1, size - 1, step);
  check_bounds(step);
  if (read) {
    VtStream w;
    if (step.route(w) && w.endofrecord(TRUE)) {
      Step again;
      if (!read_into(w.buffer().data(), w.buffer().size(), again)) abort();
      if (layout(step) != layout(again)) abort();
    }
  }
  vtfuzz::set_peer(0);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  using vtfuzz::settings;
  for (int peer : {0, VT_PROTOCOL_VERSION}) {
    for (int which = 0; which < 4; ++which) {
      seeds.add("step-" + std::to_string(peer) + "-" + std::to_string(which), settings(peer, which & 1),
                [which](VtStream& s) {
                  Job* job = vtfuzz::sample_job("host.1", 1);
                  JobStepList::cursor_t cur = nullptr;
                  Step* step = job->getFirstStep(cur);
                  seed_layout(*step, which);
                  int ok = step->route(s);
                  delete job;
                  return ok;
                });
    }
  }
}
