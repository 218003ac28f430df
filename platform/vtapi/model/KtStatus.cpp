/*
 * Moves a KtStatusMachine through a NetStream with one field order for both directions; the
 * stream's encoding() tells whether values go out or come in. The machine's route sends its own
 * fields through text and num and its nested records through list, which calls back one function
 * per member. Each step gives 1 or 0 and the && chains stop at the first 0, so a failed read
 * leaves the fields before it already changed.
 */
#include "model/KtStatus.h"

#include "core/NetStream.h"
#include "core/string.h"

namespace {

int text(NetStream& s, std::string& v) {
  // The stream works on a temporary string, and v changes only after a successful read. Both
  // copies go through c_str(), so a text ends at its first NUL.
  string t(v.c_str());
  if (!s.route(t)) return 0;
  if (!s.encoding()) v = t.c_str();
  return 1;
}

int num(NetStream& s, int32_t& v) {
  int x = v;
  if (!s.route(x)) return 0;
  v = x;
  return 1;
}

// A list: its count, then each member through each.
template <typename T, typename F>
int list(NetStream& s, std::vector<T>& v, int32_t bound, F each) {
  // When reading, this starting value is replaced by the count from the stream.
  int32_t n = static_cast<int32_t>(v.size());
  if (!num(s, n)) return 0;
  if (s.encoding()) {
    for (T& m : v)
      if (!each(s, m)) return 0;
    return 1;
  }
  // Tested before v is touched: with a bound of 65536, that count passes while 65537 or -1 fails
  // and leaves the old members in place.
  if (n < 0 || n > bound) return 0;
  // Grown member by member: a count the record does not bear out allocates nothing ahead.
  v.clear();
  for (int32_t i = 0; i < n; ++i) {
    v.emplace_back();
    if (!each(s, v.back())) return 0;
  }
  return 1;
}

int names(NetStream& s, std::vector<std::string>& v) { return list(s, v, KtStatusMachine::MAX_NAMES, text); }

int ioNode(NetStream& s, KtStatusIONode& n) {
  return text(s, n.id) && text(s, n.ipAddress) && text(s, n.partition) && text(s, n.partitionState);
}

int nodeCard(NetStream& s, KtStatusNodeCard& c) {
  return text(s, c.id) && text(s, c.state) && text(s, c.quarter) && text(s, c.partition) &&
         text(s, c.partitionState) && num(s, c.sdb) && list(s, c.ioNodes, KtStatusMachine::MAX_ITEMS, ioNode);
}

int bp(NetStream& s, KtStatusBP& b) {
  return text(s, b.id) && text(s, b.state) && text(s, b.partition) && text(s, b.partitionState) &&
         num(s, b.partitionStateCode) && num(s, b.x) && num(s, b.y) && num(s, b.z) && num(s, b.drained) &&
         num(s, b.sdb) && num(s, b.subdivided) && num(s, b.memory) && num(s, b.ioNodes) &&
         list(s, b.nodeCards, KtStatusMachine::MAX_ITEMS, nodeCard);
}

int port(NetStream& s, KtStatusPort& p) {
  return text(s, p.fromPort) && text(s, p.toPort) && text(s, p.partition) && text(s, p.partitionState) &&
         num(s, p.partitionStateCode);
}

// Used for the machine's own switches and for those of a partition, so a change here alters both
// places in the record.
int sw(NetStream& s, KtStatusSwitch& w) {
  return text(s, w.id) && text(s, w.state) && text(s, w.bp) && text(s, w.dimension) &&
         list(s, w.connections, KtStatusMachine::MAX_ITEMS, port);
}

int wire(NetStream& s, KtStatusWire& w) {
  return text(s, w.id) && text(s, w.state) && text(s, w.fromComponent) && text(s, w.fromPort) &&
         text(s, w.toComponent) && text(s, w.toPort) && text(s, w.partition) && text(s, w.partitionState) &&
         num(s, w.partitionStateCode);
}

int partition(NetStream& s, KtStatusPartition& p) {
  return text(s, p.id) && text(s, p.type) && text(s, p.state) && text(s, p.description) && text(s, p.owner) &&
         text(s, p.connection) && text(s, p.mode) && text(s, p.mloaderImage) && text(s, p.cnLoadImage) &&
         text(s, p.ioLoadImage) && text(s, p.zezizImage) && text(s, p.linuxImage) && text(s, p.ramDiskImage) &&
         num(s, p.size) && num(s, p.shapeX) && num(s, p.shapeY) && num(s, p.shapeZ) && num(s, p.ioNodeCount) &&
         num(s, p.small) && names(s, p.users) && names(s, p.bps) && names(s, p.nodeCards) && names(s, p.ioNodes) &&
         names(s, p.wires) && list(s, p.switches, KtStatusMachine::MAX_ITEMS, sw);
}

}  // namespace

// The order of these calls is the wire format; reader and writer must change together.
int KtStatusMachine::route(NetStream& s) {
  return text(s, name) && num(s, bpX) && num(s, bpY) && num(s, bpZ) && num(s, cnodeX) && num(s, cnodeY) &&
         num(s, cnodeZ) && num(s, inQueue) && num(s, running) && list(s, bps, MAX_ITEMS, bp) &&
         list(s, switches, MAX_ITEMS, sw) && list(s, wires, MAX_ITEMS, wire) &&
         list(s, partitions, MAX_ITEMS, partition);
}
