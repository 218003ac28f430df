// Machines for the Ketra model's tests, built from plain values as the bridge would report
// them: BPs "R<x><y><z>" with 16 node cards "N00".."N15" (four per quarter) of a chosen
// number of I/O nodes "J00".., one switch "<D>_<bp>" per BP and dimension, wires between each
// BP and its switches and rings of switch-to-switch wires along every line (X lines with
// split wires back, so that each pair is joined both ways).
#pragma once

#include <functional>
#include <string>

#include "cm/ketra/cmKtMachine.h"
#include "cm/model/VirtualSpaces.h"

namespace kttest {

// The process's virtual-space list reset to three spaces V0, V1, V2 at times 0, 1, 2, with
// the current range [first, last]; the list for the caller.
inline VirtualSpaces* threeSpaces(int first, int last) {
  VirtualSpaces* spaces = virtual_spaces();
  spaces->reset(0);
  for (int i = 0; i < 3; ++i) {
    spaces->_order[i] = i;
    spaces->_times[i] = i;
  }
  spaces->_count = 3;
  spaces->setRange(first, last);
  return spaces;
}

// One character per coordinate: 0..9, then A, B, .. (machines up to 11 a side stay distinct).
inline std::string bpId(int x, int y, int z) {
  auto c = [](int v) { return static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10); };
  return std::string("R") + c(x) + c(y) + c(z);
}

inline std::vector<KtNodeCardValues> nodeCards(int ioNodesPerCard) {
  std::vector<KtNodeCardValues> cards;
  for (int i = 0; i < 16; ++i) {
    KtNodeCardValues c;
    c.id = (i < 10 ? "N0" : "N1") + std::to_string(i % 10);
    c.quarter = i / 4;
    c.ioNodeCount = ioNodesPerCard;
    for (int j = 0; j < ioNodesPerCard; ++j) c.ioNodes.push_back({"J0" + std::to_string(j), "10.0.0." + std::to_string(j), "", 0});
    cards.push_back(c);
  }
  return cards;
}

// ringOrder(dim, n) gives the cabling order of the n positions of a line of the dimension
// (default: 0, 1, .., n-1): the switch at ringOrder[i] is wired to the one at ringOrder[i+1].
inline KtMachineValues torus(int X, int Y, int Z, int ioNodesPerCard = 1,
                             std::function<std::vector<int>(int, int)> ringOrder = nullptr) {
  KtMachineValues v;
  v.machineSize = Size3D(X, Y, Z);
  v.bpSize = Size3D(8, 8, 8);
  const char dims[3] = {'X', 'Y', 'Z'};
  auto sw = [&](int d, int x, int y, int z) { return std::string(1, dims[d]) + "_" + bpId(x, y, z); };
  auto wire = [&](const std::string& id, const std::string& from, int fp, const std::string& to, int tp) {
    KtWireValues w;
    w.id = id;
    w.fromComponentId = from;
    w.fromPort = fp;
    w.toComponentId = to;
    w.toPort = tp;
    v.wires.push_back(w);
  };
  for (int z = 0; z < Z; ++z)
    for (int y = 0; y < Y; ++y)
      for (int x = 0; x < X; ++x) {
        KtMachineValues::BP b;
        b.values.id = bpId(x, y, z);
        b.values.loc = Size3D(x, y, z);
        b.nodeCards = nodeCards(ioNodesPerCard);
        v.bps.push_back(b);
        for (int d = 0; d < 3; ++d) {
          KtSwitchValues s;
          s.id = sw(d, x, y, z);
          s.bpId = b.values.id;
          s.dim = d;
          v.switches.push_back(s);
          wire("in_" + s.id, b.values.id, KT_PORT_S0, s.id, KT_PORT_S0);
          wire("out_" + s.id, s.id, KT_PORT_S1, b.values.id, KT_PORT_S1);
        }
      }
  const int extent[3] = {X, Y, Z};
  for (int d = 0; d < 3; ++d) {
    const int n = extent[d];
    if (n < 2) continue;
    std::vector<int> order;
    if (ringOrder) order = ringOrder(d, n);
    if (order.empty())
      for (int i = 0; i < n; ++i) order.push_back(i);
    for (int a = 0; a < (d == 0 ? Y : X); ++a)
      for (int c = 0; c < (d == 2 ? Y : Z); ++c) {
        auto at = [&](int p) {
          if (d == 0) return sw(0, p, a, c);
          if (d == 1) return sw(1, a, p, c);
          return sw(2, a, c, p);
        };
        for (int i = 0; i < n; ++i) {
          const std::string from = at(order[i]), to = at(order[(i + 1) % n]);
          if (n == 2 && i == 1) {
            wire("ring_" + from, from, KT_PORT_S2, to, KT_PORT_S3);
            continue;
          }
          wire("ring_" + from, from, KT_PORT_S2, to, KT_PORT_S3);
          if (d == 0 && n > 2) wire("split_" + to + "_" + from, to, KT_PORT_S4, from, KT_PORT_S5);
        }
      }
  }
  return v;
}

}  // namespace kttest
