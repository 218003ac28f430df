// ConfigBuffers: a configuration (StanzaTrees) as serialised buffers, and back.
//
// Six segment buffers (command 115, word 0xDA000073) go into the configuration segment;
// the eight raw buffers (command 79, word 0xDA00004F for every one of them, written and
// read) go to a configuration host's client (transaction 79) and to a parent of
// `Vantrel_configurator -r`. Each buffer is one XDR record: the command word, then for
// every stanza its name as a string element and the stanza object, then the int element
// -1, then the end of the record.
//
//   0 classes (2)          "default" first, then the class tree
//   1 users (9)            "default" first, then the user tree
//   2 groups (5)           "default" first, then the group tree
//   3 multiclusters (117)  the multicluster tree in name order
//   4 machine groups (176) "default" first, then the machine group tree
//   5 clusters (3)         "default" first, then the cluster tree; then the machine
//                          stanzas ("default" first, then file order) and the adapter
//                          stanzas: the six buffers carry the whole configuration
//   6 (raw only)           the configuration's identity strings: source, local cluster,
//                          machine count; checked against buffer 5 when read
//   7 (raw only)           the expandable strings: none in this configuration language
//                          (an empty container, so that the set stays eight)
//
// A stanza object: int type, int line, int flags (1: the local cluster), the own values
// (int count, then key, value, line each), the user substanzas (int count, then name,
// line and values each), the machine's resolved addresses (int count, strings), and for
// the local cluster the file's global keywords (int count, then key, value, line each).
// Every count, length and element type is bounded when read.
//
// Readers rebuild a StanzaTrees through ConfigFile and StanzaTrees::build, like a file
// read: the segment's buffers (written by a trusted owner, checksummed) keep the stored
// addresses and skip the keyword checks; raw buffers (from another host or a child) go
// through every keyword check of the file parser and resolve their addresses here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigFile.h"
#include "config/MasterConfig.h"
#include "core/NetRecordStream.h"
#include "core/NetStream.h"

class StanzaTrees;

class ConfigBuffers {
 public:
  static constexpr int SHM_COMMAND = 115;
  static constexpr int RAW_COMMAND = 79;
  static constexpr uint32_t WORD_BASE = 0xDA000000u;
  static constexpr uint32_t SHM_WORD = 0xDA000073u;
  static constexpr uint32_t RAW_WORD = 0xDA00004Fu;
  static constexpr size_t SHM_COUNT = 6;
  static constexpr size_t RAW_COUNT = 8;
  // Bounds of a buffer read.
  static constexpr int MAX_STANZAS = 1 << 20;      // per buffer
  static constexpr int MAX_VALUES = 4096;          // per stanza
  static constexpr int MAX_SUBSTANZAS = 1 << 16;   // per class stanza
  static constexpr int MAX_ADDRESSES = 64;         // per machine
  static constexpr int MAX_STRINGS = 4096;         // per string container (6, 7)

  // The VT_Type of each of the six segment buffers.
  static const int32_t SHM_TYPES[SHM_COUNT];
  static uint32_t commandWord(int command) { return WORD_BASE | (static_cast<uint32_t>(command) & 0xffffffu); }

  // A configuration as decoded from buffers, before it is rebuilt.
  struct Staged {
    std::string label;                    // source named in messages (the cluster file)
    std::string local_cluster;            // from the local flag of buffer 5
    std::vector<ConfigEntry> globals;
    std::vector<ConfigBlock> blocks;      // stanzas in buffer order
    std::map<std::string, std::vector<std::string>> addresses;   // machine name -> stored
    std::vector<std::pair<std::string, std::string>> identity;   // buffer 6
    std::vector<std::pair<std::string, std::string>> expandable; // buffer 7
  };

  ConfigBuffers() = default;
  ~ConfigBuffers();   // frees every buffer
  ConfigBuffers(const ConfigBuffers&) = delete;
  ConfigBuffers& operator=(const ConfigBuffers&) = delete;

  std::vector<datum>& buffers() { return _buffers; }
  const std::vector<datum>& buffers() const { return _buffers; }
  // Frees every buffer and empties the vector.
  void clear();

  // Fills entries 0 to 5 with command (SHM_COMMAND or RAW_COMMAND) from the trees, each
  // tree walked under the configuration's read (the caller holds configuration_lock()
  // when the trees are the ones in force). False with the cause (naming the stanza).
  bool prepareShmBuffers(const StanzaTrees& trees, int command, std::string& why);
  // Fills entries 0 to 7 with RAW_COMMAND.
  bool prepareRawConfigBuffers(const StanzaTrees& trees, std::string& why);

  // The six segment buffers back into a configuration (master: the reader's master
  // record). Null with the faults in errors.
  static std::unique_ptr<StanzaTrees> readShmBuffers(const std::vector<datum>& buffers,
                                                     const MasterConfig& master,
                                                     std::vector<std::string>& errors);
  // The eight raw buffers back into a configuration, every value checked.
  static std::unique_ptr<StanzaTrees> readRawBuffers(const std::vector<datum>& buffers,
                                                     const MasterConfig& master,
                                                     std::vector<std::string>& errors);

  // One buffer into staged (word: the expected command word). 1, or 0 with the cause.
  // readFromRawBuffer: buffers 0, 1, 2, 5 (type 2, 9, 5, 3); the others by name.
  static int readFromRawBuffer(int32_t type, const datum& d, uint32_t word, Staged& out,
                               std::string& why);
  static int readMachineGroupFromRawBuffer(const datum& d, uint32_t word, Staged& out,
                                           std::string& why);
  static int readMClusterFromRawBuffer(const datum& d, uint32_t word, Staged& out,
                                       std::string& why);
  // Buffer 6 (index 6) or 7 (index 7).
  static int readConfigStringFromRawBuffer(int index, const datum& d, Staged& out,
                                           std::string& why);

  // One datum on a stream in its direction (xdr bytes, at most VT_MAX_DATUM): 1 or 0. A
  // decoded datum is the caller's (datum_free).
  static int routeDatum(NetStream& s, datum& d);

  // The -r channel to a parent: the first record an int, the number of buffers; the
  // second the buffers in index order, each routed as a datum. False with the cause.
  static bool writeChannel(NetRecordStream& out, const std::vector<datum>& buffers,
                           std::string& why);
  // Reads the two records; exactly RAW_COUNT buffers are accepted. The buffers read are
  // the caller's (freed on failure).
  static bool readChannel(NetRecordStream& in, std::vector<datum>& buffers, std::string& why);

 private:
  std::vector<datum> _buffers;
};
