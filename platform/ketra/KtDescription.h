// The description of the simulated Ketra machine: its id, boot images, size, base partitions
// with their node cards and I/O nodes, switches and cable rings (docs/ketra.md).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ketra {

constexpr int kMaxMachineSide = 11;   // BPs along one dimension
constexpr int kMaxBPSide = 8;         // c-nodes of a BP along one dimension
constexpr int kNodeCards = 16;        // node cards of a BP, four to a quarter
constexpr int kMaxIdLength = 8;       // a BP id (a switch id adds two characters)

struct KtDescription {
  std::string file;   // where it was read from
  std::string machine_id;
  // MloaderImage, DaximImage, LinuxImage, RamDiskImage, CnLoadImage, IoLoadImage and the
  // Linux-SMP mloader, compute-node and I/O-node images.
  std::array<std::string, 9> images;
  std::array<int, 3> size{0, 0, 0};      // BPs along X, Y, Z
  std::array<int, 3> bp_size{0, 0, 0};   // c-nodes of one BP along X, Y, Z
  int ionodes_per_bp = 0;                // 0, 4, 8, 16 or 32
  int switches = 1;                      // switches per BP and dimension: 1, or 0 for none
  int cnode_memory = 512;                // MB per c-node
  // Cable order along every line of each dimension (a permutation of the locations); empty
  // for the natural order.
  std::array<std::vector<int>, 3> rings;
  // Split wires: pairs (a, b) of ring neighbours along X, wired back from b to a as well.
  std::vector<std::pair<int, int>> splits;
  // BP ids by location index x + X*y + X*Y*z; empty entries take the default id.
  std::vector<std::string> bp_ids;
  std::string state_file;   // the shared database, absolute
  int boot_delay_ms = 100;
  int free_delay_ms = 100;
};

// Reads a description text; false with "<file>:<line>: <field>: <what>" in error when a line
// is bad or a required field is missing. relative paths in it are taken from the file's folder.
bool parseKtDescription(const std::string& text, const std::string& file, KtDescription& out,
                        std::string& error);

// Reads the file; false with the reason in error.
bool readKtDescription(const std::string& file, KtDescription& out, std::string& error);

// The default id of the BP at a location: "R" and one character per coordinate (0-9, A).
std::string defaultBPId(int x, int y, int z);

}   // namespace ketra
