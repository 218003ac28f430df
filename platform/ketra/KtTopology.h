// The components of the simulated machine as its description and size make them: BPs by
// location, their node cards and I/O nodes, one switch per BP and dimension, and the wires.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "KtDescription.h"

namespace ketra {

struct KtWireSpec {
  std::string id;
  std::string from, to;   // component ids (a BP or a switch)
  int from_port = 0, to_port = 0;
};

struct KtSwitchSpec {
  std::string id, bp_id;
  int dim = 0;
};

struct KtTopology {
  std::array<int, 3> size{0, 0, 0};
  std::vector<std::string> bp_ids;           // by location index x + X*y + X*Y*z
  std::map<std::string, int> bp_index;       // BP id -> location index
  std::vector<KtSwitchSpec> switches;        // BP by BP, X, Y, Z
  std::map<std::string, int> switch_index;   // switch id -> its entry
  std::vector<KtWireSpec> wires;
  std::map<std::string, int> wire_index;
  std::map<std::string, std::vector<int>> wires_from, wires_to;   // component id -> wires

  std::array<int, 3> location(int index) const {
    return {index % size[0], (index / size[0]) % size[1], index / (size[0] * size[1])};
  }
};

// Builds the machine of a description at a size; a side that differs from the description's
// takes the natural cable order and no split wires, a new location the default id.
KtTopology buildTopology(const KtDescription& d, const std::array<int, 3>& size);

// Node cards "N00".."N15"; the quarter of card i is i / 4.
std::string nodeCardId(int card);
// The I/O node ids of card i for p I/O nodes per BP ("J00", "J01").
std::vector<std::string> ionodeIds(int card, int ionodes_per_bp);
// An I/O node's address, made from its BP's location index, card and position.
std::string ionodeAddress(int bp_index, int card, int position);

}   // namespace ketra
