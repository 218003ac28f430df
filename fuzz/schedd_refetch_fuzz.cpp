// The schedd's readers of the refetch order (116: a flag, then the counted cluster names)
// and the cluster-down notice (187: a cluster name, then the counted step ids), each over
// the input as a record; the first byte chooses the reader. What reads must hold only
// cluster names and bounded step ids.
#include <cstdlib>

#include "fuzz/FuzzSupport.h"
#include "core/string.h"
#include "peers/schedd/ScheddRefetch.h"
#include "util/Vector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  VtStream in(data + 1, size - 1);
  if (!in.skiprecord()) return 0;
  std::string why;
  if (data[0] & 1) {
    std::string cluster;
    std::vector<std::string> steps;
    if (ScheddRefetch::readClusterDown(in, cluster, steps, why)) {
      if (cluster.empty() || steps.size() > static_cast<size_t>(ScheddRefetch::MAX_STEPS)) abort();
      for (const std::string& s : steps)
        if (s.empty() || s.size() > ScheddRefetch::MAX_STEP_ID) abort();
    } else if (!cluster.empty() || !steps.empty() || why.empty()) {
      abort();
    }
  } else {
    std::vector<std::string> clusters;
    if (ScheddRefetch::readRefetch(in, clusters, why)) {
      if (clusters.size() > static_cast<size_t>(ScheddRefetch::MAX_NAMES)) abort();
      for (const std::string& c : clusters)
        for (unsigned char ch : c)
          if (ch <= ' ' || ch >= 0x7f) abort();
    } else if (!clusters.empty() || why.empty()) {
      abort();
    }
  }
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add("refetch", 0, [](VtStream& s) {
    int32_t flag = 1;
    Vector<string> names(0, 5);
    names.insert(string("east"));
    names.insert(string("west"));
    return s.route(flag) && names.route(s);
  });
  seeds.add("cluster-down", 1, [](VtStream& s) {
    string name("west");
    Vector<string> ids(0, 5);
    ids.insert(string("main1.1.0"));
    return s.route(name) && ids.route(s);
  });
}
