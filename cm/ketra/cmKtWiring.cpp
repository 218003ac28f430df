/*
 * Finds which wires join a set of BPs along one dimension and applies the result to partitions.
 * computeSizeToWirings seeds a table, by connection, dimension and BP count, with masks of BP
 * positions, lets findWiring search the switches for a path, and derives further X wirings from
 * closed loops. setWiring takes one wiring per dimension, repeats it on the machine's parallel
 * lines and records BPs, wires and switch passes in the partition. Positions and line indexes are
 * worked out on one reference line and reused on the others, so BPs, switches and wires must be
 * linked before the table is computed.
 */
#include "cm/ketra/cmKtWiring.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "cm/ketra/cmKtMachine.h"
#include "cm/ketra/cmKtPartition.h"
#include "log/Printer.h"

// ---- the wiring value ----

void cmKtWiring::setWires(const std::vector<cmKtWire*>& wires, const std::vector<cmKtBP*>& bps) {
  // The id texts and wireIndexes are rebuilt, but bits are only added to wire_mask and bp_mask is
  // left alone. A second call on the same value must therefore pass at least the wires of the
  // first, as addLoopVariant does, or the mask and the index list disagree.
  bpIds = "";
  wireIds = "";
  wireIndexes.clear();
  for (const cmKtBP* bp : bps) {
    bpIds += bp->id();
    bpIds += " ";
  }
  for (const cmKtWire* w : wires) {
    wire_mask.set(w->lineIndex);
    // The order of the path is kept here, which the mask cannot show; setWiring pairs neighbours
    // in this list to find the switch passes.
    wireIndexes.push_back(w->lineIndex);
    wireIds += w->id();
    wireIds += " ";
  }
}

string cmKtWiring::toString(bool withIds) const {
  string s("bp_mask: ");
  s += kt_mask_text(bp_mask);
  s += " wire_mask: ";
  s += kt_mask_text(wire_mask);
  for (int32_t i : wireIndexes) {
    s += " ";
    s += static_cast<int>(i);
  }
  if (withIds) {
    s += " : ";
    s += bp_mask.count();
    s += " BPs ";
    s += bpIds;
    s += ": ";
    s += wire_mask.count();
    s += " wires ";
    s += wireIds;
  }
  return s;
}

// ---- mask helpers ----

BitVector int_to_bit_vector(uint32_t value, int n) {
  // Bit i of value becomes position i: value 6 with n = 4 sets positions 1 and 2. Positions from
  // 32 up stay clear, because the value has no bit for them and a shift that wide is undefined.
  BitVector v(n);
  for (int i = 0; i < n && i < 32; ++i)
    if (value & (1u << i)) v.set(i);
  return v;
}

// Position 0 is the leftmost character, so the value 6 over four positions reads "0110" and the
// value 1 reads "1000".
string kt_mask_text(const BitVector& mask) {
  string s;
  for (int i = 0; i < mask.size(); ++i) s += mask.test(i) ? '1' : '0';
  return s;
}

// Skips clear, then set, then clear positions; reaching the end means there was at most one run.
// "0110" moves i to 1, 3 and 4 and holds, while "1010" stops at 2 and does not. An empty mask
// holds too.
bool is_contiguous(const BitVector& mask) {
  const int n = mask.size();
  int i = 0;
  while (i < n && !mask.test(i)) ++i;
  while (i < n && mask.test(i)) ++i;
  while (i < n && !mask.test(i)) ++i;
  return i == n;
}

// Tells a run that goes over the end of the line and on from position 0, such as "1001" or "1011".
// An empty mask holds; a full one does not, nor does a mask with either end clear, so a plain run
// like "0110" is left to is_contiguous.
bool is_contiguous_wrap(const BitVector& mask) {
  const int n = mask.size(), ones = mask.count();
  if (ones == 0) return true;
  if (ones == n || !mask.test(0) || !mask.test(n - 1)) return false;
  // Set at both ends, not full: the clear positions must form one run.
  int i = 0;
  while (i < n && mask.test(i)) ++i;
  while (i < n && !mask.test(i)) ++i;
  while (i < n && mask.test(i)) ++i;
  return i == n;
}

// Chooses the position where the search starts. For a mesh over a wrapped mask that is the start
// of the run at the high end: "1011" walks down from 3, stops at the clear position 1 and gives 2,
// so the path can go 2, 3, 0. Otherwise it is the lowest set position, and 0 for an empty mask.
int getFirstBPinMask(kt_connection_t conn, const BitVector& mask) {
  const int n = mask.size();
  // An empty mask also passes is_contiguous_wrap, so the last position is tested again; n > 0
  // keeps that test from using index -1.
  if (conn != KT_TORUS && is_contiguous_wrap(mask) && n > 0 && mask.test(n - 1)) {
    int i = n - 1;
    while (i >= 0 && mask.test(i)) --i;
    return i < 0 ? 0 : i + 1;
  }
  const int first = mask.next_set(0);
  return first < 0 ? 0 : first;
}

// ---- the search ----

namespace {

// Any dimension other than X and Y reads z, KT_DIM_NONE included, so callers settle the dimension
// first.
int32_t coordOf(const cmKtBP* bp, KtSwitchDimension_t dim) {
  return dim == KT_DIM_X ? bp->vt_loc.x : dim == KT_DIM_Y ? bp->vt_loc.y : bp->vt_loc.z;
}

// Gives null both for a wire that ends at a BP and for one that is not linked. The kind is tested
// before the cast, since the component pointer alone does not tell a switch from a BP.
cmKtSwitch* toSwitch(const cmKtWire* w) {
  return w->toComponent != nullptr && !w->isToBP() ? static_cast<cmKtSwitch*>(w->toComponent) : nullptr;
}

cmKtSwitch* fromSwitch(const cmKtWire* w) {
  return w->fromComponent != nullptr && !w->isFromBP() ? static_cast<cmKtSwitch*>(w->fromComponent) : nullptr;
}

// The dimension of the path: that of the switches it joins.
KtSwitchDimension_t pathDim(const std::vector<cmKtWire*>& path) {
  cmKtSwitch* s = fromSwitch(path.front());
  return s ? s->dim : KT_DIM_NONE;
}

}  // namespace

bool findWiring_ContainsWire(const std::vector<cmKtWire*>& path, const cmKtWire* wire) {
  for (const cmKtWire* w : path)
    if (w == wire) return true;
  return false;
}

// Tests whether a path reaches every position of the mask, and lists the BPs in the order the path
// first meets them. Switches outside the mask may lie on the path; they are passed through and not
// listed. After a false result bps may hold a partial list, which the next call clears.
bool findWiring_CheckSolution(const std::vector<cmKtWire*>& path, const BitVector& mask, cmKtBP* firstBP,
                              kt_connection_t conn, std::vector<cmKtBP*>& bps) {
  bps.clear();
  // The search makes its first test with no wire taken, and this sends it on to expand the
  // starting switch.
  if (path.empty()) return false;
  if (conn == KT_TORUS) {
    cmKtSwitch* end = toSwitch(path.back());
    // A torus must come back to the switch it left from; covering the mask is not enough.
    if (end == nullptr || end->bp != firstBP) return false;
  }
  const KtSwitchDimension_t dim = pathDim(path);
  if (dim == KT_DIM_NONE) return false;
  BitVector seen(mask.size());
  auto visit = [&](cmKtSwitch* s) {
    if (s == nullptr || s->bp == nullptr) return;
    const int32_t p = coordOf(s->bp, dim);
    // A switch met twice, as the first one is in a closed loop, counts once. So seen stays a
    // subset of the mask, and equal counts at the end mean equal sets.
    if (mask.test(p) && !seen.test(p)) {
      bps.push_back(s->bp);
      seen.set(p);
    }
  };
  visit(fromSwitch(path.front()));
  for (const cmKtWire* w : path) visit(toSwitch(w));
  return seen.count() == mask.count();
}

// Puts the BPs' own wires around the switch-to-switch wires of the path. A mesh path A to B
// becomes A's toSwitchWire, the link, B's fromSwitchWire: 3 wires. A closed loop of n BPs with
// direct links becomes 3n wires, where 3i is the toSwitchWire of BP i, 3i+1 the link onward and
// 3i+2 the fromSwitchWire of the next BP. The loop variants below count on this layout.
void findWiring_PostProcess(const std::vector<cmKtWire*>& path, std::vector<cmKtWire*>& wires,
                            KtSwitchDimension_t dim, kt_connection_t conn, const BitVector& mask, cmKtBP* firstBP) {
  auto add = [&](cmKtWire* w) {
    if (w != nullptr) wires.push_back(w);
  };
  // An empty path comes from a mask of fewer than two positions. A torus then uses the BP's two
  // wires to and from its switch; a mesh uses none.
  if (path.empty()) {
    if (conn == KT_TORUS && firstBP != nullptr) {
      add(firstBP->toSwitchWire(dim));
      add(firstBP->fromSwitchWire(dim));
    }
    return;
  }
  std::vector<const cmKtBP*> out, in;
  auto inMask = [&](const cmKtBP* bp) { return bp != nullptr && mask.test(coordOf(bp, dim)); };
  auto had = [](const std::vector<const cmKtBP*>& v, const cmKtBP* bp) {
    for (const cmKtBP* b : v)
      if (b == bp) return true;
    return false;
  };
  for (cmKtWire* w : path) {
    cmKtSwitch* f = fromSwitch(w);
    cmKtBP* fb = f ? f->bp : nullptr;
    // The two lists are kept apart because a BP in the middle of a path is both entered and left;
    // each keeps a BP's wire from being added twice when the path crosses its switch again.
    if (inMask(fb) && !had(out, fb)) {
      add(fb->toSwitchWire(dim));
      out.push_back(fb);
    }
    add(w);
    cmKtSwitch* t = toSwitch(w);
    cmKtBP* tb = t ? t->bp : nullptr;
    if (inMask(tb) && !had(in, tb)) {
      add(tb->fromSwitchWire(dim));
      in.push_back(tb);
    }
  }
}

// ---- the machine's table ----

cmKtBP* cmKtMachine::referenceBP(KtSwitchDimension_t dim, int32_t p) const {
  const int32_t X = machineSize.x, Y = machineSize.y;
  const int32_t idx = dim == KT_DIM_X ? p : dim == KT_DIM_Y ? p * X : p * X * Y;
  return idx >= 0 && idx < static_cast<int32_t>(BPs.size()) ? BPs[idx] : nullptr;
}

int32_t cmKtMachine::extent(KtSwitchDimension_t dim) const {
  return dim == KT_DIM_X ? machineSize.x : dim == KT_DIM_Y ? machineSize.y : machineSize.z;
}

// Searches breadth first over paths of switch wires, so the first path that passes the check has
// the fewest links. Returns 0 when found and 1 when not, with both lists then empty. On success
// the wires are appended, so the caller hands in an empty vector.
int cmKtMachine::findWiring(KtSwitchDimension_t dim, kt_connection_t conn, const BitVector& mask,
                            std::vector<cmKtWire*>& wires, std::vector<cmKtBP*>& bps) {
  bps.clear();
  const int f = getFirstBPinMask(conn, mask);
  cmKtBP* first = referenceBP(dim, f);
  if (Printer::enabled(D_KTVERBOSE))
    dprintfx(D_KTVERBOSE, "KT: findWiring(dim=%s, conn=%s, bp_mask=\"%s\", first_bp=%s index=%d)\n",
             enum_to_string(dim), enum_to_string(conn), kt_mask_text(mask).c_str(),
             first ? first->id().c_str() : "", f);
  std::vector<cmKtWire*> solution;
  bool found = false;
  // Fewer than two positions need no path. An empty mask also ends here, with the BP at position
  // 0.
  if (first != nullptr && mask.count() < 2) {
    bps.push_back(first);
    found = true;
  } else if (first != nullptr && first->getSwitch(dim) != nullptr) {
    std::deque<std::vector<cmKtWire*>> queue;
    std::vector<cmKtWire*> path;
    cmKtSwitch* current = first->getSwitch(dim);
    for (;;) {
      if (findWiring_CheckSolution(path, mask, first, conn, bps)) {
        solution = path;
        found = true;
        break;
      }
      for (cmKtWire* w : current->wiresFrom) {
        // Wires to a BP lead no further. A wire may be used once per path, which keeps paths
        // finite and the search sure to end, yet a switch may be crossed again, as the closing
        // step of a torus needs.
        if (toSwitch(w) == nullptr || findWiring_ContainsWire(path, w)) continue;
        queue.push_back(path);
        queue.back().push_back(w);
      }
      if (queue.empty()) break;
      // Taking from the front while new paths go in at the back is what makes shorter paths come
      // first.
      path = std::move(queue.front());
      queue.pop_front();
      current = toSwitch(path.back());
    }
  }
  if (!found) {
    bps.clear();
    wires.clear();
    dprintfx(D_ALWAYS, "KT: findWiring() - no solution for \"%s\"\n", kt_mask_text(mask).c_str());
    return 1;
  }
  findWiring_PostProcess(solution, wires, dim, conn, mask, first);
  if (Printer::enabled(D_KTWIRING))
    for (size_t i = 0; i < wires.size(); ++i)
      dprintfx(D_KTWIRING, "KT:     wire[%d]: %s from=%s:%s to=%s:%s\n", static_cast<int>(i), wires[i]->id().c_str(),
               wires[i]->fromComponentId.c_str(), enum_to_string(wires[i]->fromPort),
               wires[i]->toComponentId.c_str(), enum_to_string(wires[i]->toPort));
  return 0;
}

// Files a wiring under its BP count, with one entry per mask: for a mask already there the wiring
// with fewer wires stays, and on a tie the one in place. A count of 0 or one beyond the cells is
// dropped. Wiring 3 BPs goes to cell index 2.
void cmKtMachine::addNewWiring(KtSwitchDimension_t dim, kt_connection_t conn, const cmKtWiring& wiring) {
  const int n = wiring.bp_mask.count();
  if (n < 1 || n > static_cast<int>(sizeToWirings[conn][dim].size())) return;
  std::vector<cmKtWiring>& cell = sizeToWirings[conn][dim][n - 1];
  for (cmKtWiring& e : cell) {
    if (e.bp_mask.size() != wiring.bp_mask.size() || e.bp_mask != wiring.bp_mask) continue;
    if (e.wire_mask.count() > wiring.wire_mask.count()) e = wiring;
    return;
  }
  cell.push_back(wiring);
}

namespace {

// A variant wiring of X positions: its BPs' positions set in a fresh mask.
cmKtWiring variantOf(const cmKtMachine& m, const std::vector<cmKtBP*>& bps) {
  cmKtWiring w;
  w.bp_mask = BitVector(m.machineSize.x);
  w.wire_mask = BitVector(m.wireIndexToWire_X.empty() ? 0 : static_cast<int>(m.wireIndexToWire_X[0].size()));
  for (const cmKtBP* bp : bps) w.bp_mask.set(bp->vt_loc.x);
  return w;
}

// Wires a..b of the loop (inclusive), cyclically over its n wires.
void appendCyclic(const std::vector<cmKtWire*>& loop, int a, int b, std::vector<cmKtWire*>& out) {
  const int n = static_cast<int>(loop.size());
  a = ((a % n) + n) % n;
  b = ((b % n) + n) % n;
  for (int i = a;; i = (i + 1) % n) {
    out.push_back(loop[i]);
    if (i == b) break;
  }
}

}  // namespace

// Records the open chain as a mesh, then adds the four closing wires and records the result as a
// torus. The order matters: chain is extended in place and setWires adds to the same wire mask,
// which works because the torus contains all wires of the mesh.
void cmKtMachine::addLoopVariant(const std::vector<cmKtWire*>& loop, const std::vector<cmKtBP*>& bps,
                                 std::vector<cmKtWire*>& chain, const int closing[4]) {
  const int n3 = static_cast<int>(loop.size());
  cmKtWiring w = variantOf(*this, bps);
  w.setWires(chain, bps);
  dprintfx(D_KTWIRING, "KT: sizeToWirings MESH X bps=%d %s\n", static_cast<int>(bps.size()), w.toString(true).c_str());
  addNewWiring(KT_DIM_X, KT_MESH, w);
  for (int i = 0; i < 4; ++i) chain.push_back(loop[((closing[i] % n3) + n3) % n3]);
  w.setWires(chain, bps);
  dprintfx(D_KTWIRING, "KT: sizeToWirings TORUS X bps=%d %s\n", static_cast<int>(bps.size()), w.toString(true).c_str());
  addNewWiring(KT_DIM_X, KT_TORUS, w);
}

// From a closed loop of n BPs, derives wirings that leave out one BP k while the path still runs
// through its switch. k starts at 1, so the loop's first BP stays in every variant. Needs the 3n
// layout of findWiring_PostProcess and returns without it.
void cmKtMachine::computeSizeToWiringsFromFullyConnectedTorusLoop(std::vector<cmKtWire*> wires,
                                                                   std::vector<cmKtBP*> bps) {
  const int n = static_cast<int>(bps.size());
  if (n < 3 || static_cast<int>(wires.size()) != 3 * n) return;
  for (int k = 1; k <= n - 1; ++k) {
    std::vector<cmKtBP*> kept;
    for (int i = k + 1; i < n; ++i) kept.push_back(bps[i]);
    for (int i = 0; i < k; ++i) kept.push_back(bps[i]);
    // The chain runs from the BP after k round to the BP before it. With n = 4 and k = 1 the BPs
    // are 2, 3, 0 and the wires 6 to 11.
    std::vector<cmKtWire*> chain;
    appendCyclic(wires, k == n - 1 ? 0 : 3 * k + 3, 3 * k - 4, chain);
    // These lead from BP k-1 through the switch of k to BP k+1. With k = 1 they are 0, 1, 4 and 5;
    // wires 2 and 3, the left-out BP's own, are skipped.
    const int closing[4] = {3 * k - 3, 3 * k - 2, 3 * k + 1, 3 * k + 2};
    addLoopVariant(wires, kept, chain, closing);
  }
}

// Leaves out two BPs, j and e, that move toward each other as t grows: for n = 7 the pairs are 2
// and 6, then 3 and 5. The bound on n keeps at least one BP between them.
void cmKtMachine::computeSizeToWiringsFromFullyConnectedTorusLoop2(std::vector<cmKtWire*> wires,
                                                                    std::vector<cmKtBP*> bps) {
  const int n = static_cast<int>(bps.size());
  if (static_cast<int>(wires.size()) != 3 * n) return;
  for (int t = 0; n >= 2 * t + 5; ++t) {
    const int j = t + 2, e = n - 1 - t;
    std::vector<cmKtBP*> kept;
    for (int i = j + 1; i <= e - 1; ++i) kept.push_back(bps[i]);
    for (int i = e + 1; i <= n - 1; ++i) kept.push_back(bps[i]);
    for (int i = 0; i <= j - 1; ++i) kept.push_back(bps[i]);
    // The chain passes through the switch of e without its BP's two wires, 3e-1 and 3e, and stops
    // short of j, which the closing wires cross. With n = 5, j = 2 and e = 4 it is 9, 10, 13, 14,
    // 0, 1, 2, and the closing wires are 3, 4, 7, 8.
    std::vector<cmKtWire*> chain;
    for (int i = 3 * (j + 1); i <= 3 * e - 2; ++i) chain.push_back(wires[i]);
    for (int i = 3 * e + 1; i <= 3 * n - 1; ++i) chain.push_back(wires[i]);
    for (int i = 0; i <= 3 * j - 4; ++i) chain.push_back(wires[i]);
    const int closing[4] = {3 * j - 3, 3 * j - 2, 3 * j + 1, 3 * j + 2};
    addLoopVariant(wires, kept, chain, closing);
  }
}

// Works in two passes: the first seeds the table with masks, the second finds the wires for them.
// The cells must already exist, one per BP count up to the extent, since they are indexed directly
// here.
void cmKtMachine::computeSizeToWirings() {
  const KtSwitchDimension_t dims[3] = {KT_DIM_X, KT_DIM_Y, KT_DIM_Z};
  for (KtSwitchDimension_t dim : dims) {
    const int D = extent(dim);
    const std::vector<cmKtWire*>& ref = wireLine(dim, 0, 0);
    // Up to ten positions every non-empty mask is tried, for example 1 to 15 for four. Above that
    // the masks end at 2047, so they lie within positions 0 to 10; this also keeps the shift
    // within the width of the type.
    const uint32_t last = D <= 10 ? (1u << D) - 1 : 2047u;
    for (uint32_t m = 1; m <= last; ++m) {
      cmKtWiring w;
      w.bp_mask = int_to_bit_vector(m, D);
      w.wire_mask = BitVector(static_cast<int>(ref.size()));
      const int cell = w.bp_mask.count() - 1;
      const bool contiguous = is_contiguous(w.bp_mask);
      // In X just the single runs are seeded; masks with gaps enter through the loop variants. In
      // Y and Z a torus takes every mask and a mesh takes plain and wrapped runs.
      if (dim == KT_DIM_X) {
        if (contiguous) {
          sizeToWirings[KT_MESH][dim][cell].push_back(w);
          sizeToWirings[KT_TORUS][dim][cell].push_back(w);
        }
      } else {
        if (contiguous || is_contiguous_wrap(w.bp_mask)) sizeToWirings[KT_MESH][dim][cell].push_back(w);
        sizeToWirings[KT_TORUS][dim][cell].push_back(w);
      }
    }
  }
  // Mesh goes before torus and small counts before large. A loop variant has one or two BPs fewer
  // than its loop, so it lands in a cell this pass has finished with and its wires are not
  // overwritten by setWires.
  for (kt_connection_t conn : {KT_MESH, KT_TORUS})
    for (KtSwitchDimension_t dim : dims) {
      const int D = extent(dim);
      for (int c = 0; c < D; ++c) {
        // Variants land in cells already visited; entries are visited by index, so a
        // replacement in this cell is not searched again either.
        const size_t count = sizeToWirings[conn][dim][c].size();
        for (size_t e = 0; e < count; ++e) {
          std::vector<cmKtWire*> wires;
          std::vector<cmKtBP*> bps;
          const BitVector mask = sizeToWirings[conn][dim][c][e].bp_mask;
          // When there is no solution both lists come back empty, and the entry stays in the table
          // with its BP mask and no wires.
          const int rc = findWiring(dim, conn, mask, wires, bps);
          cmKtWiring& entry = sizeToWirings[conn][dim][c][e];
          entry.setWires(wires, bps);
          if (dim != KT_DIM_X)
            dprintfx(D_NEGOTIATE, "KT: sizeToWirings[%s][%s][%d][%d] = %s\n", enum_to_string(conn),
                     enum_to_string(dim), c, static_cast<int>(e), entry.toString(true).c_str());
          // Three wires per BP means a loop with one link per BP and no switch passed without its
          // BP: 12 wires for 4 BPs. Extra pass-through links make the count larger and the layout
          // unfit for the variants.
          if (rc == 0 && conn == KT_TORUS && dim == KT_DIM_X && wires.size() == 3 * bps.size()) {
            dprintfx(D_KTWIRING, "KT: Fully connected TORUS loop in X: %d BPs\n", static_cast<int>(bps.size()));
            // The limits leave at least two BPs when one is dropped and at least three when two
            // are dropped.
            if (bps.size() > 2) computeSizeToWiringsFromFullyConnectedTorusLoop(wires, bps);
            if (bps.size() > 4) computeSizeToWiringsFromFullyConnectedTorusLoop2(wires, bps);
          }
        }
      }
    }
  printWiring(KT_DIM_X, KT_MESH);
  printWiring(KT_DIM_X, KT_TORUS);
}

void cmKtMachine::printWiring(KtSwitchDimension_t dim, kt_connection_t conn, int index) {
  if (!Printer::enabled(D_NEGOTIATE)) return;
  const auto& cell = sizeToWirings[conn][dim][index];
  for (size_t e = 0; e < cell.size(); ++e)
    dprintfx(D_NEGOTIATE, "KT: sizeToWirings[%s][%s][%d][%d] = %s\n", enum_to_string(conn), enum_to_string(dim), index,
             static_cast<int>(e), cell[e].toString(true).c_str());
}

void cmKtMachine::printWiring(KtSwitchDimension_t dim, kt_connection_t conn) {
  dprintfx(D_NEGOTIATE, "KT: printWiring: dim=%s conn=%s\n", enum_to_string(dim), enum_to_string(conn));
  for (int i = 0; i < static_cast<int>(sizeToWirings[conn][dim].size()); ++i) printWiring(dim, conn, i);
}

// Starts from the wiring's own order and appends, for pairs of the chosen X positions whose
// switches are linked directly in both directions, the wires the wiring does not use yet. The
// switches are looked up on the reference line, and the line indexes then hold for the parallel X
// lines.
void cmKtMachine::wireOrderWithExtraSplitWires(const cmKtWiring& wiringX, const std::vector<int32_t>& xs,
                                               std::vector<int32_t>& out) {
  out = wiringX.wireIndexes;
  for (size_t i = 0; i < xs.size(); ++i)
    for (size_t j = i + 1; j < xs.size(); ++j) {
      cmKtBP* a = referenceBP(KT_DIM_X, xs[i]);
      cmKtBP* b = referenceBP(KT_DIM_X, xs[j]);
      cmKtSwitch* sa = a ? a->getSwitch(KT_DIM_X) : nullptr;
      cmKtSwitch* sb = b ? b->getSwitch(KT_DIM_X) : nullptr;
      if (sa == nullptr || sb == nullptr) continue;
      auto firstTo = [](cmKtSwitch* from, cmKtSwitch* to) -> cmKtWire* {
        for (cmKtWire* w : from->wiresFrom)
          if (w->toComponent == to) return w;
        return nullptr;
      };
      cmKtWire* fwd = firstTo(sa, sb);
      cmKtWire* back = firstTo(sb, sa);
      // A link in one direction alone adds nothing.
      if (fwd == nullptr || back == nullptr) continue;
      for (cmKtWire* w : {fwd, back})
        if (!wiringX.wire_mask.test(w->lineIndex)) {
          out.push_back(w->lineIndex);
          dprintfx(D_RESERVATION, "RES: Add extra split wires (lineIndex=%d).\n", w->lineIndex);
        }
    }
}

// ---- a new partition from a wiring triple ----

namespace {

// The copies of a partition's switches by the machine's switch they copy (a wiring's fill
// passes thousands of switches).
using SwitchCopies = std::unordered_map<const KtRecord*, cmKtSwitch*>;

// The pass from wire in to wire out through a switch, on the partition's copy of it; index,
// when given, finds the copies by the switch the wire goes into (by id otherwise, and for a
// wire that is not linked).
int passSwitch(cmKtPartition& p, cmKtWire* in, cmKtWire* out, SwitchCopies* index) {
  if (in == nullptr || out == nullptr) return 0;
  cmKtSwitch* own = in->toSwitch();   // the machine's switch, when linked
  // A BP at either end (the noted kinds: no look at the components themselves).
  if ((own == nullptr && in->toComponent != nullptr) || (out->fromComponent != nullptr && out->fromSwitch() == nullptr))
    return 0;
  const string& id = in->toComponentId;
  // An unlinked wire has no switch pointer to serve as a key, so the copy is looked up by id
  // through the list.
  if (own == nullptr) index = nullptr;
  cmKtSwitch* sw = nullptr;
  if (index) {
    auto it = index->find(own);
    if (it != index->end()) sw = it->second;
  } else {
    UiList<KtSwitch>::cursor_t cur = nullptr;
    while (KtSwitch* k = p.switches.list().next(cur))
      if (k->id() == id) {
        sw = static_cast<cmKtSwitch*>(k);
        break;
      }
  }
  if (sw == nullptr) {
    if (own == nullptr) own = p.machine ? p.machine->findSwitch(id.c_str()) : nullptr;
    sw = new cmKtSwitch();
    sw->id(id);
    if (own != nullptr) {
      sw->bp_id = own->bp_id;
      sw->dim = own->dim;
    }
    UiList<KtSwitch>::cursor_t end = nullptr;
    p.switches.insert_last(sw, end);
    if (index) (*index)[own] = sw;
  }
  KtPortConnection* c = new KtPortConnection();
  // The ports are seen from the switch: the pass comes in where the first wire ends and goes out
  // where the second begins.
  c->toPort = out->fromPort;
  c->fromPort = in->toPort;
  UiList<KtPortConnection>::cursor_t cc = nullptr;
  sw->connections.insert_last(c, cc);
  return 0;
}

// The noted copies of a new partition by the machine's switch they copy: open addressing
// over a flat block (a whole machine's fill notes thousands of copies).
class NotedCopies {
 public:
  // The size is a power of two, which the masking in slot() and the probing need, and at least
  // twice the expected number: 20 expected copies give 64 slots.
  explicit NotedCopies(size_t expected) {
    size_t n = 16;
    while (n < expected * 2) n <<= 1;
    _slots.assign(n, Slot{nullptr, 0});
  }
  // The index of the copy of own, or -1.
  int64_t find(const KtRecord* own) const {
    // Probing ends at an empty slot, and there is one because add() keeps the table at most half
    // full. A null own marks an empty slot, so null must not be looked up or added.
    for (size_t i = slot(own);; i = (i + 1) & (_slots.size() - 1)) {
      if (_slots[i].own == own) return _slots[i].copy;
      if (_slots[i].own == nullptr) return -1;
    }
  }
  void add(const KtRecord* own, uint32_t copy) {
    // Grows before the table passes half: with 16 slots the ninth entry doubles it. A key already
    // present is not looked for, so callers use find() first.
    if ((_used + 1) * 2 > _slots.size()) grow();
    size_t i = slot(own);
    while (_slots[i].own != nullptr) i = (i + 1) & (_slots.size() - 1);
    _slots[i] = Slot{own, copy};
    ++_used;
  }

 private:
  struct Slot {
    const KtRecord* own;
    uint32_t copy;
  };
  size_t slot(const KtRecord* own) const {
    // The shift drops low address bits, which aligned records tend to share, and the product
    // spreads the rest before the mask picks a slot.
    return (reinterpret_cast<uintptr_t>(own) >> 4) * 0x9E3779B97F4A7C15ULL >> 20 & (_slots.size() - 1);
  }
  void grow() {
    std::vector<Slot> old;
    old.swap(_slots);
    _slots.assign(old.size() * 2, Slot{nullptr, 0});
    // add() counts the entries again as they are put back, so the count restarts at zero.
    _used = 0;
    for (const Slot& s : old)
      if (s.own != nullptr) add(s.own, s.copy);
  }
  std::vector<Slot> _slots;
  size_t _used = 0;
};

// passSwitch on a partition whose switch copies are noted: the same copies, found and made
// by the same rules, as notes.
void notePass(cmKtPartition& p, cmKtWire* in, cmKtWire* out, NotedCopies& index) {
  if (in == nullptr || out == nullptr) return;
  cmKtSwitch* own = in->toSwitch();
  if ((own == nullptr && in->toComponent != nullptr) || (out->fromComponent != nullptr && out->fromSwitch() == nullptr))
    return;
  const string& id = in->toComponentId;
  int64_t copy = -1;
  if (own != nullptr) {
    copy = index.find(own);
  } else {
    // Not linked: the first copy of that id, as the list walk finds it.
    for (uint32_t i = 0; i < p.switches.notedCount(); ++i)
      if (p.switches.notedId(i) == id) {
        copy = i;
        break;
      }
  }
  if (copy < 0) {
    const bool linked = own != nullptr;
    if (!linked) own = p.machine ? p.machine->findSwitch(id.c_str()) : nullptr;
    static const string none;
    copy = own != nullptr ? p.switches.noteCopy(id, own->bp_id, own->dim) : p.switches.noteCopy(id, none, KT_DIM_NONE);
    // A copy found through an unlinked wire's id is not indexed, as later unlinked wires look it
    // up by id as well.
    if (linked) index.add(own, static_cast<uint32_t>(copy));
  }
  p.switches.notePass(static_cast<uint32_t>(copy), in->toPort, out->fromPort);
}

// notePass from the noted ends of the line's wires (cmKtMachine::wireEndsLine): the same
// copies, found and made by the same rules, without reading the wires. copyOf holds the
// copy of each end switch, -1 for none yet.
void notePassByEnds(cmKtPartition& p, const std::vector<cmKtWire*>& line, const std::vector<cmKtMachine::WireEnds>& ends,
                    int32_t i, int32_t j, std::vector<int64_t>& copyOf) {
  const int32_t n = static_cast<int32_t>(line.size());
  if (i < 0 || i >= n || j < 0 || j >= n) return;
  const cmKtMachine::WireEnds& in = ends[i];
  const cmKtMachine::WireEnds& out = ends[j];
#ifndef NDEBUG
  // The ends are those of the wires.
  {
    // The cast turns a BP's address into a comparable value; the pointer is not read through.
    auto endOf = [&](KtRecord* c, cmKtSwitch* sw) -> const cmKtSwitch* {
      return c == nullptr ? nullptr : sw == nullptr ? reinterpret_cast<const cmKtSwitch*>(c) : sw;
    };
    auto noted = [&](uint32_t e, KtRecord* c) -> const cmKtSwitch* {
      if (e == cmKtMachine::KT_END_NONE) return nullptr;
      if (e == cmKtMachine::KT_END_BP) return reinterpret_cast<const cmKtSwitch*>(c);
      return p.machine->endSwitches[e - cmKtMachine::KT_END_SWITCH];
    };
    const cmKtWire* a = line[i];
    const cmKtWire* b = line[j];
    if (noted(in.to, a->toComponent) != endOf(a->toComponent, a->toSwitch()) ||
        noted(out.from, b->fromComponent) != endOf(b->fromComponent, b->fromSwitch()) || in.toPort != a->toPort ||
        out.fromPort != b->fromPort)
      abort();
  }
#endif
  // The same rule as in notePass: a BP at either end means the path does not cross a switch here.
  if (in.to == cmKtMachine::KT_END_BP || out.from == cmKtMachine::KT_END_BP) return;
  if (in.to == cmKtMachine::KT_END_NONE) {
    // Not linked: the wire's own id, as the wire path reads it.
    const string& id = line[i]->toComponentId;
    int64_t copy = -1;
    for (uint32_t k = 0; k < p.switches.notedCount(); ++k)
      if (p.switches.notedId(k) == id) {
        copy = k;
        break;
      }
    if (copy < 0) {
      cmKtSwitch* own = p.machine ? p.machine->findSwitch(id.c_str()) : nullptr;
      static const string none;
      copy = own != nullptr ? p.switches.noteCopy(id, own->bp_id, own->dim) : p.switches.noteCopy(id, none, KT_DIM_NONE);
    }
    p.switches.notePass(static_cast<uint32_t>(copy), in.toPort, out.fromPort);
    return;
  }
  // A reference into copyOf, so a copy made here is found by later passes on this line and on the
  // others.
  int64_t& copy = copyOf[in.to - cmKtMachine::KT_END_SWITCH];
  if (copy < 0) {
    const cmKtSwitch* own = p.machine->endSwitches[in.to - cmKtMachine::KT_END_SWITCH];
    copy = p.switches.noteCopy(own->id(), own->bp_id, own->dim);
  }
  p.switches.notePass(static_cast<uint32_t>(copy), in.toPort, out.fromPort);
}

}  // namespace

int cmKtPartition::updateSwitches(cmKtWire* in, cmKtWire* out) { return passSwitch(*this, in, out, nullptr); }

// Fills the partition from three wirings: the BPs are the product of the three position lists, and
// each wiring is followed on every line that runs through the chosen positions of the other two
// dimensions. machine must be set, and BPs, wires and ids are added to what the partition already
// holds.
void cmKtPartition::setWiring(const cmKtWiring& wiringX, const cmKtWiring& wiringY, const cmKtWiring& wiringZ,
                              bool extraSplitWires) {
  auto positions = [](const BitVector& m) {
    std::vector<int32_t> v;
    for (int i = m.next_set(0); i >= 0; i = m.next_set(i + 1)) v.push_back(i);
    return v;
  };
  const std::vector<int32_t> xs = positions(wiringX.bp_mask), ys = positions(wiringY.bp_mask),
                             zs = positions(wiringZ.bp_mask);
  if (Printer::enabled(D_CONFIG)) {
    dprintfx(D_CONFIG, "KT: cmKtPartition::setWiring() wiringX = %s\n", wiringX.toString(false).c_str());
    dprintfx(D_CONFIG, "KT: cmKtPartition::setWiring() wiringY = %s\n", wiringY.toString(false).c_str());
    dprintfx(D_CONFIG, "KT: cmKtPartition::setWiring() wiringZ = %s\n", wiringZ.toString(false).c_str());
  }
  const int32_t X = machine->machineSize.x, Y = machine->machineSize.y;
  // The id lists note the components (their ids are listed when read).
  bpIds.reserveNotes(xs.size() * ys.size() * zs.size());
  BPs.reserve(BPs.size() + xs.size() * ys.size() * zs.size());
  for (int32_t x : xs)
    for (int32_t y : ys)
      for (int32_t z : zs) {
        // x runs fastest in the machine's table: in a 4 x 3 x 2 machine the BP at 1, 2, 1 is index
        // 1 + 8 + 12 = 21.
        cmKtBP* bp = machine->BPs[x + X * y + X * Y * z];
        BPs.push_back(bp);
        bpIds.note(bp);
      }
  std::vector<int32_t> xOrder;
  if (extraSplitWires) machine->wireOrderWithExtraSplitWires(wiringX, xs, xOrder);
  else xOrder = wiringX.wireIndexes;
  // One term per dimension, lines times wires per line. With 2 X positions, 1 Y and 2 Z, and
  // orders of 3, 0 and 3 wires, that is 6 for Z, 0 for Y and 6 for X, 12 in all.
  const size_t wireCount = xs.size() * ys.size() * wiringZ.wireIndexes.size() +
                           xs.size() * zs.size() * wiringY.wireIndexes.size() + ys.size() * zs.size() * xOrder.size();
  wireIds.reserveNotes(wireCount);
  wires.reserve(wires.size() + wireCount);
  const size_t bpCount = xs.size() * ys.size() * zs.size();
  // A partition with no switch copies yet notes them (the records are made when read); one
  // that has some adds to its records.
  const bool noted = switches.empty();
  SwitchCopies index;
  std::unique_ptr<NotedCopies> notes;
  if (noted) {
    // Reserves for three switches per BP, one for each dimension.
    notes = std::make_unique<NotedCopies>(bpCount * 3);
    switches.reserveNotes(bpCount * 3, wireCount);
  } else {
    index.reserve(bpCount * 3);
    // Existing copies are indexed by the machine switch they stand for, so new passes join them
    // instead of making a second copy.
    UiList<KtSwitch>::cursor_t known = nullptr;
    while (KtSwitch* k = switches.list().next(known))
      if (cmKtSwitch* own = machine->findSwitch(k->id().c_str())) index[own] = static_cast<cmKtSwitch*>(k);
  }
  // A line shorter than the positions a wiring names gives only the wires it has.
  // With the lines' ends noted, a noted fill reads the ends, not the wires (the copies by
  // their switch's index, which the wire path finds by the switch).
  thread_local std::vector<int64_t> copyOf;
  const bool byEnds = noted && !machine->endSwitches.empty();
  // The buffer outlives the call to save allocations, so it is reset to -1 each time; an index
  // left from another partition would point at the wrong copy.
  if (byEnds) copyOf.assign(machine->endSwitches.size(), -1);
  auto follow = [&](std::vector<cmKtWire*>& line, const std::vector<int32_t>& order,
                    const std::vector<cmKtMachine::WireEnds>* ends) {
    // An index beyond the line gives null, and the pass functions ignore a pair with a null in it.
    auto at = [&](int32_t i) -> cmKtWire* { return i >= 0 && i < static_cast<int32_t>(line.size()) ? line[i] : nullptr; };
    if (byEnds && ends != nullptr) {
      // The machine switches whose first copy this line notes are asked for at once (their
      // id, BP id and dimension), not one miss after another.
      const int32_t n = static_cast<int32_t>(std::min(line.size(), ends->size()));
      for (int32_t i : order) {
        if (i < 0 || i >= n || (*ends)[i].to < cmKtMachine::KT_END_SWITCH) continue;
        const uint32_t e = (*ends)[i].to - cmKtMachine::KT_END_SWITCH;
        if (copyOf[e] >= 0) continue;
        const cmKtSwitch* own = machine->endSwitches[e];
        __builtin_prefetch(&own->id());
        __builtin_prefetch(&own->bp_id);
        __builtin_prefetch(&own->dim);
      }
      // Neighbours in the order form the pairs: 0, 1, 2 gives the passes 0 to 1 and 1 to 2. An
      // order of one wire gives none.
      for (size_t k = 1; k < order.size(); ++k) notePassByEnds(*this, line, *ends, order[k - 1], order[k], copyOf);
    } else if (noted)
      for (int32_t i : order)
        if (cmKtWire* w = at(i)) {
          __builtin_prefetch(&w->toPort);
          __builtin_prefetch(&w->fromComponent);
        }
    if (!(byEnds && ends != nullptr))
      for (size_t k = 1; k < order.size(); ++k)
        if (noted) notePass(*this, at(order[k - 1]), at(order[k]), *notes);
        else passSwitch(*this, at(order[k - 1]), at(order[k]), &index);
    // The wires themselves are listed apart from the passes, so a wire that crosses no switch is
    // still recorded.
    for (int32_t i : order)
      if (cmKtWire* w = at(i)) {
        wires.push_back(w);
        wireIds.note(w);
      }
  };
  // The lines go Z, then Y, then X, which fixes the order of wires and wireIds in the partition.
  for (int32_t x : xs)
    for (int32_t y : ys)
      follow(machine->wireLine(KT_DIM_Z, x, y), wiringZ.wireIndexes, machine->wireEndsLine(KT_DIM_Z, x, y));
  for (int32_t x : xs)
    for (int32_t z : zs)
      follow(machine->wireLine(KT_DIM_Y, x, z), wiringY.wireIndexes, machine->wireEndsLine(KT_DIM_Y, x, z));
  for (int32_t y : ys)
    for (int32_t z : zs) follow(machine->wireLine(KT_DIM_X, y, z), xOrder, machine->wireEndsLine(KT_DIM_X, y, z));
  // Reading the switches below makes the noted records, so the return comes first and spares that
  // work when neither log is on.
  if (!Printer::enabled(D_NEGOTIATE | D_CONFIG)) return;
  UiList<KtSwitch>::cursor_t cur = nullptr;
  while (KtSwitch* k = switches.list().next(cur)) {
    dprintfx(D_NEGOTIATE, "KT: cmKtPartition::setWiring() Switch id = %s bp_id = %s dim = %s\n", k->id().c_str(),
             k->bp_id.c_str(), enum_to_string(k->dim));
    UiList<KtPortConnection>::cursor_t cc = nullptr;
    while (KtPortConnection* c = k->connections.list().next(cc))
      dprintfx(D_CONFIG, "KT: cmKtPartition::setWiring()   connection: from=%s to=%s\n", enum_to_string(c->fromPort),
               enum_to_string(c->toPort));
  }
}
