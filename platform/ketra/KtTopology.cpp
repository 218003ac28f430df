/*
 * Computes the parts of a machine from a description and a size. buildTopology names the BPs
 * first, because switch ids are made from BP ids and wire ids from the ids at both ends. It then
 * adds each BP's switches with their two wires, and last the cables between switches. The index
 * maps hold positions in the vectors, so entries may only be appended.
 */
#include "KtTopology.h"

#include "ktbridge.h"

namespace ketra {

std::string nodeCardId(int card) {
  char buf[16];
  snprintf(buf, sizeof buf, "N%02d", card);
  return buf;
}

// Spreads p I/O nodes over the 16 cards of a BP: 4 puts one on cards 0, 4, 8 and 12, 8 puts one on
// each even card, and 32 puts two on every card. Other values of p give no ids.
std::vector<std::string> ionodeIds(int card, int p) {
  int count = 0;
  switch (p) {
    case 4:
      count = card % 4 == 0 ? 1 : 0;
      break;
    case 8:
      count = card % 2 == 0 ? 1 : 0;
      break;
    case 16:
      count = 1;
      break;
    case 32:
      count = 2;
      break;
    default:
      break;
  }
  std::vector<std::string> ids;
  for (int j = 0; j < count; ++j) {
    char buf[16];
    snprintf(buf, sizeof buf, "J%02d", j);
    ids.push_back(buf);
  }
  return ids;
}

// The location index is split over two bytes, so index 300, card 3, position 1 gives 10.1.44.8.
std::string ionodeAddress(int bp_index, int card, int position) {
  char buf[32];
  snprintf(buf, sizeof buf, "10.%d.%d.%d", bp_index / 256, bp_index % 256, card * 2 + position + 1);
  return buf;
}

KtTopology buildTopology(const KtDescription& d, const std::array<int, 3>& size) {
  KtTopology t;
  t.size = size;
  int total = size[0] * size[1] * size[2];
  for (int i = 0; i < total; ++i) {
    auto loc = t.location(i);
    std::string id;
    if (size == d.size)
      id = d.bp_ids[i];
    else if (loc[0] < d.size[0] && loc[1] < d.size[1] && loc[2] < d.size[2])
      id = d.bp_ids[loc[0] + d.size[0] * (loc[1] + d.size[1] * loc[2])];
    // The id is empty when the location lies outside the described machine.
    if (id.empty() || t.bp_index.count(id)) id = defaultBPId(loc[0], loc[1], loc[2]);
    t.bp_ids.push_back(id);
    t.bp_index[id] = i;
  }
  if (d.switches == 0) return t;

  const char dimName[3] = {'X', 'Y', 'Z'};
  auto switchOf = [&](int bp, int dim) {
    return std::string(1, dimName[dim]) + "_" + t.bp_ids[bp];
  };
  // The size before the push is the position the new wire will get, so the maps must be filled
  // first.
  auto addWire = [&](const std::string& from, int fp, const std::string& to, int tp) {
    KtWireSpec w{from + "_" + to, from, to, fp, tp};
    t.wire_index[w.id] = static_cast<int>(t.wires.size());
    t.wires_from[from].push_back(static_cast<int>(t.wires.size()));
    t.wires_to[to].push_back(static_cast<int>(t.wires.size()));
    t.wires.push_back(w);
  };
  for (int i = 0; i < total; ++i)
    for (int dim = 0; dim < 3; ++dim) {
      KtSwitchSpec s{switchOf(i, dim), t.bp_ids[i], dim};
      t.switch_index[s.id] = static_cast<int>(t.switches.size());
      t.switches.push_back(s);
      addWire(t.bp_ids[i], RM_PORT_S0, s.id, RM_PORT_S0);
      addWire(s.id, RM_PORT_S1, t.bp_ids[i], RM_PORT_S1);
    }
  // Cables: along every line of a dimension the switches form a ring in cable order; split
  // wires join X neighbours back.
  for (int dim = 0; dim < 3; ++dim) {
    int n = size[dim];
    // A side of one BP gets no cable, as its ring would join a switch to itself.
    if (n < 2) continue;
    bool same = size[dim] == d.size[dim];
    std::vector<int> ring = same ? d.rings[dim] : std::vector<int>();
    if (ring.empty())
      for (int k = 0; k < n; ++k) ring.push_back(k);
    for (int i = 0; i < total; ++i) {
      auto loc = t.location(i);
      if (loc[dim] != 0) continue;   // one pass per line
      auto at = [&](int pos) {
        auto l = loc;
        l[dim] = pos;
        return l[0] + size[0] * (l[1] + size[1] * l[2]);
      };
      // The modulo closes the ring: order 0, 1, 3, 2 gives cables 0 to 1, 1 to 3, 3 to 2 and 2 to
      // 0.
      for (int k = 0; k < n; ++k)
        addWire(switchOf(at(ring[k]), dim), RM_PORT_S2, switchOf(at(ring[(k + 1) % n]), dim),
                RM_PORT_S3);
      if (dim == 0 && same)
        for (auto [a, b] : d.splits)
          addWire(switchOf(at(b), 0), RM_PORT_S4, switchOf(at(a), 0), RM_PORT_S5);
    }
  }
  return t;
}

}   // namespace ketra
