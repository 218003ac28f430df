// cmKtWiring: one way of joining a set of positions of a line of the machine: the positions
// (bp_mask), the wires that join them (wire_mask, and their line positions in path order),
// with the ids of both for the logs. A wiring holds positions, not pointers, so one found on
// a dimension's reference line (the line through the BP at position (0, 0, 0)) serves every
// line of that dimension through the machine's wire index tables. The scheduling machine
// precomputes, per connection, dimension and BP count, every candidate wiring
// (cmKtMachine::computeSizeToWirings); the helpers below serve that search.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/ketra/KtTypes.h"
#include "core/BitArray.h"
#include "core/string.h"

class cmKtBP;
class cmKtWire;

class cmKtWiring {
 public:
  // Its wires and BPs, in path order: the masks gain their bits (nothing is cleared there),
  // the lists and texts are made anew.
  void setWires(const std::vector<cmKtWire*>& wires, const std::vector<cmKtBP*>& bps);
  // "bp_mask: 0110 wire_mask: 0011 2 3", with ids " : <n> BPs <ids>: <m> wires <ids>".
  string toString(bool withIds) const;

  BitVector bp_mask;
  BitVector wire_mask;
  std::vector<int32_t> wireIndexes;
  string bpIds;
  string wireIds;
};

// n bits, bit i being bit i of value.
BitVector int_to_bit_vector(uint32_t value, int n);
// Empty, full, or one run of set positions that does not wrap past the last position.
bool is_contiguous(const BitVector& mask);
// Empty, or not full with one run of set positions wrapping from the last position to 0.
bool is_contiguous_wrap(const BitVector& mask);
// Where the search of a mask starts: the start of the run ending at the last position for a
// wrap-contiguous mask of a connection other than TORUS; else the first set position (0).
int getFirstBPinMask(kt_connection_t conn, const BitVector& mask);
// The mask as "0"/"1" characters from position 0.
string kt_mask_text(const BitVector& mask);

// Whether a wire path reaches exactly the mask's positions (a TORUS one closing at firstBP);
// bps gets the mask's BPs in the order the path reaches them.
bool findWiring_CheckSolution(const std::vector<cmKtWire*>& path, const BitVector& mask, cmKtBP* firstBP,
                              kt_connection_t conn, std::vector<cmKtBP*>& bps);
// The wiring's wire list of a solution path: each mask BP's wire into its switch and the
// wire out of it to the BP around the path's wires.
void findWiring_PostProcess(const std::vector<cmKtWire*>& path, std::vector<cmKtWire*>& wires,
                            KtSwitchDimension_t dim, kt_connection_t conn, const BitVector& mask, cmKtBP* firstBP);
bool findWiring_ContainsWire(const std::vector<cmKtWire*>& path, const cmKtWire* wire);
