// KtStatus: what the Ketra query (150 "QueryKetra") answers of the Ketra machine, as plain
// values the commands print: the machine's name, sizes and job counts, its base partitions
// (with their node cards and I/O nodes), switches (with their port connections), wires and
// partitions. States, ports, dimensions and types travel as the central manager's texts.
// The central manager fills one from its query machine; vtstatus reads it.
//
// Wire form (one record after the answer's leading integer 1): the machine's fields, then
// each list as a count followed by its members, every text an XDR string. A read is
// bounded (MAX_ITEMS members per list, MAX_NAMES names per name list); a count out of
// bounds fails it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class NetStream;

struct KtStatusIONode {
  std::string id, ipAddress, partition, partitionState;
};

struct KtStatusNodeCard {
  std::string id, state, quarter, partition, partitionState;
  int32_t sdb = 0;
  std::vector<KtStatusIONode> ioNodes;
};

struct KtStatusBP {
  std::string id, state, partition, partitionState;
  int32_t partitionStateCode = 0;   // 0: free
  int32_t x = 0, y = 0, z = 0;
  int32_t drained = 0, sdb = 0, subdivided = 0, memory = 0, ioNodes = 0;
  std::vector<KtStatusNodeCard> nodeCards;
};

struct KtStatusPort {
  std::string fromPort, toPort, partition, partitionState;
  int32_t partitionStateCode = 0;
};

struct KtStatusSwitch {
  std::string id, state, bp, dimension;
  std::vector<KtStatusPort> connections;
};

struct KtStatusWire {
  std::string id, state, fromComponent, fromPort, toComponent, toPort, partition, partitionState;
  int32_t partitionStateCode = 0;
};

struct KtStatusPartition {
  std::string id, type, state, description, owner, connection, mode;
  std::string mloaderImage, cnLoadImage, ioLoadImage, zezizImage, linuxImage, ramDiskImage;
  int32_t size = 0, shapeX = 0, shapeY = 0, shapeZ = 0, ioNodeCount = 0, small = 0;
  std::vector<std::string> users, bps, nodeCards, ioNodes, wires;
  std::vector<KtStatusSwitch> switches;
};

struct KtStatusMachine {
  static constexpr int32_t MAX_ITEMS = 1 << 16;
  static constexpr int32_t MAX_NAMES = 1 << 16;

  std::string name;
  int32_t bpX = 0, bpY = 0, bpZ = 0;           // size in base partitions
  int32_t cnodeX = 0, cnodeY = 0, cnodeZ = 0;  // c-nodes of one base partition
  int32_t inQueue = 0, running = 0;
  std::vector<KtStatusBP> bps;
  std::vector<KtStatusSwitch> switches;
  std::vector<KtStatusWire> wires;
  std::vector<KtStatusPartition> partitions;

  // Writes or reads the record's body as the stream's direction says: 1, or 0.
  int route(NetStream& s);
};
