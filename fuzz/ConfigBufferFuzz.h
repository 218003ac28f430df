// What the configuration-buffer targets share: an input is a settings byte, then one
// record holding the buffer (or segment image) as a datum; a sample configuration for the
// seeds.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigBuffers.h"
#include "config/ConfigFile.h"
#include "config/StanzaTrees.h"
#include "core/VtStream.h"
#include "fuzz/FuzzSupport.h"

namespace vtfuzz {

// The datum of the input's first record; false when there is none.
inline bool input_datum(const uint8_t* data, size_t size, uint8_t& settings, datum& d) {
  if (size < 1) return false;
  settings = data[0];
  VtStream s(data + 1, size - 1);
  return s.skiprecord() && s.route(d);
}

inline int write_datum(VtStream& s, const datum& d) {
  datum copy = d;
  return s.route(copy);
}

inline std::unique_ptr<StanzaTrees> sample_configuration() {
  ConfigFile file;
  if (!file.parse("CLUSTER_NAME = alpha\n"
                  "SCHEDULER_TYPE = BACKFILL\n"
                  "class short {\n  maxjobs = 4\n  user alice {\n    maxjobs = 1\n  }\n}\n"
                  "user bob {\n  maxjobs = 3\n}\n"
                  "group staff {\n}\n"
                  "machine_group racks {\n}\n"
                  "multicluster alpha {\n}\n"
                  "machine node1 {\n  address = 127.0.0.1\n  central_manager = true\n"
                  "  machine_group = racks\n  adapter_stanzas = eth0\n}\n"
                  "adapter eth0 {\n}\n",
                  "fuzz.cfg"))
    abort();
  std::vector<std::string> errors;
  std::unique_ptr<StanzaTrees> t = StanzaTrees::build(file, errors);
  if (!t) abort();
  return t;
}

// Seeds: every buffer of the sample's segment set (command 115) and raw set (79).
inline void add_buffer_seeds(Seeds& seeds, uint8_t settings, const std::vector<int>& indexes) {
  std::unique_ptr<StanzaTrees> t = sample_configuration();
  ConfigBuffers shm, raw;
  std::string why;
  if (!shm.prepareShmBuffers(*t, ConfigBuffers::SHM_COMMAND, why) ||
      !raw.prepareRawConfigBuffers(*t, why))
    abort();
  for (int i : indexes) {
    datum a = shm.buffers().size() > static_cast<size_t>(i) ? shm.buffers()[i] : datum();
    datum b = raw.buffers()[i];
    if (a.dptr)
      seeds.add("shm-" + std::to_string(i), static_cast<uint8_t>(settings | 4), [a](VtStream& s) { return write_datum(s, a); });
    seeds.add("raw-" + std::to_string(i), settings, [b](VtStream& s) { return write_datum(s, b); });
  }
}

}  // namespace vtfuzz
