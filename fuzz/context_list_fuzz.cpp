// ContextList read from a peer in its full form (the list's own record) and its fast-path
// form, counted for a peer below 200, into an empty list or one whose members the keys
// read may match. Settings bits 2 and 3 choose the member type (nodes, steps, cluster
// records that are taken in shared by key, jobs), bit 4 the fast path, bit 5 the members.
#include "fuzz/FuzzSupport.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/VtMCluster.h"
#include "util/ContextList.h"

namespace {

enum Member { NODES, STEPS, CLUSTERS, JOBS };
constexpr int FAST_PATH = 1 << 2;
constexpr int FILLED = 1 << 3;

template <class T>
void append(ContextList<T>& list, T* member) {
  typename ContextList<T>::cursor_t cur = nullptr;
  list.insert_last(member, cur);
}

Step* make_step(const char* id, int number) {
  Step* step = new Step();
  step->set_id(id);
  step->set_number(number);
  return step;
}

Node* make_node(int index) {
  Node* node = new Node();
  node->set_index(index);
  return node;
}

// The members of a filled list; `more` adds one that an empty or filled receiver lacks.
void fill(ContextList<Node>& list, bool more) {
  for (int i = 0; i < (more ? 3 : 2); ++i) append(list, make_node(i));
}
void fill(ContextList<Step>& list, bool more) {
  append(list, make_step("j1.0", 0));
  append(list, make_step("j1.1", 1));
  if (more) append(list, make_step("j1.2", 2));
}
void fill(ContextList<VtMCluster>& list, bool more) {
  VtMCluster* shared = VtMCluster::find(string(vtfuzz::SHARED_CLUSTERS[0]));
  append(list, shared);
  shared->rel_ref("fuzz");
  append(list, new VtMCluster(string(vtfuzz::LOCAL_CLUSTER)));
  if (more) append(list, new VtMCluster(string(vtfuzz::SHARED_CLUSTERS[1])));
}
void fill(ContextList<Job>& list, bool more) {
  append(list, vtfuzz::sample_job("j1", 1));
  if (more) append(list, vtfuzz::sample_job("j2", 2));
}

template <class T>
void read_list(const uint8_t* data, size_t size, bool fast, bool filled) {
  ContextList<T> list(0, 0, true);
  if (filled) fill(list, false);
  VtStream s(data, size);
  if (s.skiprecord()) {
    if (fast)
      list.routeFastPath(s);
    else
      list.route(s);
  }
  vtfuzz::check_stream(s);
  // Whatever the list now holds writes again.
  VtStream w;
  if (fast)
    list.routeFastPath(w);
  else
    list.route(w);
}

template <class T>
void add_seeds(vtfuzz::Seeds& seeds, const char* name, int member) {
  for (int peer : {0, 99, 150, VT_PROTOCOL_VERSION}) {
    for (int fast : {0, FAST_PATH}) {
      for (int mode : {VtStream::REPLACE, VtStream::MERGE, VtStream::UPDATE_ONLY}) {
        std::string seed = std::string(name) + (fast ? "-fast-" : "-full-") +
                           std::to_string(peer) + "-mode" + std::to_string(mode);
        int bits = member | fast | (mode == VtStream::REPLACE ? 0 : FILLED);
        seeds.add(seed, vtfuzz::settings(peer, bits), [fast, mode](VtStream& s) {
          ContextList<T> list(0, 0, true);
          fill(list, true);
          s._list_mode = mode;
          return fast ? list.routeFastPath(s) : list.route(s);
        });
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vtfuzz::set_peer(vtfuzz::peer_version(data[0]));
  int bits = data[0] >> 2;
  bool fast = bits & FAST_PATH;
  bool filled = bits & FILLED;
  switch (bits & 3) {
    case NODES:
      read_list<Node>(data + 1, size - 1, fast, filled);
      break;
    case STEPS:
      read_list<Step>(data + 1, size - 1, fast, filled);
      break;
    case CLUSTERS:
      read_list<VtMCluster>(data + 1, size - 1, fast, filled);
      break;
    default:
      read_list<Job>(data + 1, size - 1, fast, filled);
      break;
  }
  vtfuzz::set_peer(0);
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  add_seeds<Node>(seeds, "nodes", NODES);
  add_seeds<Step>(seeds, "steps", STEPS);
  add_seeds<VtMCluster>(seeds, "clusters", CLUSTERS);
  add_seeds<Job>(seeds, "jobs", JOBS);
}
