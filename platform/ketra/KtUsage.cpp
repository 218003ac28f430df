/*
 * Answers which partition holds a component, from maps filled once in the constructor. Partitions
 * that take whole BPs and small ones are kept apart, and the lookups for cards and I/O nodes try
 * the small ones first, then fall back to the holder of the whole BP. bootable uses the same maps
 * to test a partition against the others. The maps are not updated later, so a changed database
 * needs a new object.
 */
#include "KtUsage.h"

#include <algorithm>

#include "ktbridge.h"

namespace ketra {

// The maps keep pointers into db.partitions, so the database must outlive this object and its
// partitions must not move. Where two partitions claim the same whole BP or wire, emplace keeps
// the first.
KtUsage::KtUsage(const KtDb& db, const KtTopology& t) : db_(db), t_(t) {
  for (auto& p : db.partitions) {
    if (p.state == RM_PARTITION_FREE) continue;
    for (auto& bp : p.bps) {
      if (p.small)
        small_[bp].push_back(&p);
      else
        large_.emplace(bp, &p);
    }
    for (auto& sw : p.switches)
      for (auto& c : sw.connections) {
        // A connection from port S3 to port S1, for example, claims the cable arriving at S3 and
        // the wire leaving S1 for the BP.
        conns_[sw.id].push_back({c, &p});
        // The wire leaving the switch at the connection's to port, and the one arriving at its
        // from port, run inside the partition.
        auto from = t.wires_from.find(sw.id);
        if (from != t.wires_from.end())
          for (int w : from->second)
            if (t.wires[w].from_port == c.to_port) wires_.emplace(w, &p);
        auto to = t.wires_to.find(sw.id);
        if (to != t.wires_to.end())
          for (int w : to->second)
            if (t.wires[w].to_port == c.from_port) wires_.emplace(w, &p);
      }
  }
}

const KtDbPartition* KtUsage::bpPartition(const std::string& bp) const {
  auto it = large_.find(bp);
  return it == large_.end() ? nullptr : it->second;
}

bool KtUsage::bpHasSmall(const std::string& bp) const { return small_.count(bp) > 0; }

static const KtDbNodeCard* cardOf(const KtDbPartition& p, const std::string& nc) {
  for (auto& c : p.nodecards)
    if (c.id == nc) return &c;
  return nullptr;
}

// A card that no small partition lists still belongs to the partition on the whole BP, if there is
// one.
const KtDbPartition* KtUsage::nodeCardPartition(const std::string& bp,
                                                const std::string& nc) const {
  auto it = small_.find(bp);
  if (it != small_.end())
    for (auto* p : it->second)
      if (cardOf(*p, nc)) return p;
  return bpPartition(bp);
}

bool KtUsage::nodeCardInSmall(const std::string& bp, const std::string& nc) const {
  auto it = small_.find(bp);
  if (it == small_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](auto* p) { return cardOf(*p, nc); });
}

// A small partition that lists a card without I/O nodes holds all of the card's I/O nodes.
// Otherwise it holds just those it names.
const KtDbPartition* KtUsage::ionodePartition(const std::string& bp, const std::string& nc,
                                              const std::string& io) const {
  auto it = small_.find(bp);
  if (it != small_.end())
    for (auto* p : it->second)
      if (const KtDbNodeCard* c = cardOf(*p, nc))
        if (c->ionodes.empty() ||
            std::find(c->ionodes.begin(), c->ionodes.end(), io) != c->ionodes.end())
          return p;
  return bpPartition(bp);
}

std::vector<std::pair<KtDbConnection, const KtDbPartition*>> KtUsage::switchConnections(
    const std::string& sw) const {
  auto it = conns_.find(sw);
  return it == conns_.end() ? std::vector<std::pair<KtDbConnection, const KtDbPartition*>>()
                            : it->second;
}

const KtDbPartition* KtUsage::wirePartition(int wire) const {
  auto it = wires_.find(wire);
  return it == wires_.end() ? nullptr : it->second;
}

// Checks BPs and node cards in order and stops at the first obstacle, which it puts in why; on
// success why is left as it was.
bool KtUsage::bootable(const KtDbPartition& p, std::string& why) const {
  for (auto& bp : p.bps) {
    if (!t_.bp_index.count(bp)) {
      why = "BP " + bp + " is not in the machine";
      return false;
    }
    if (db_.componentState("bp", bp) != RM_COMPONENT_UP) {
      why = "BP " + bp + " is not up";
      return false;
    }
    // The partition itself is recognised by address, so p must be the entry in the database and
    // not a copy. Otherwise one that is not FREE would be blocked by itself.
    if (const KtDbPartition* other = bpPartition(bp); other && other != &p) {
      why = "BP " + bp + " is held by " + other->id;
      return false;
    }
    if (!p.small) {
      // A partition of whole BPs needs all cards, so one small partition on the BP is enough to
      // refuse it. front() is valid because a list exists only once something has been pushed to
      // it.
      auto it = small_.find(bp);
      if (it != small_.end()) {
        why = "BP " + bp + " is held by " + it->second.front()->id;
        return false;
      }
      continue;
    }
    for (auto& nc : p.nodecards) {
      if (db_.componentState("nc", bp + "-" + nc.id) != RM_COMPONENT_UP) {
        why = "node card " + bp + "-" + nc.id + " is not up";
        return false;
      }
      auto it = small_.find(bp);
      if (it == small_.end()) continue;
      for (auto* other : it->second) {
        if (other == &p) continue;
        const KtDbNodeCard* c = cardOf(*other, nc.id);
        if (!c) continue;
        // Two small partitions may share a card when their I/O nodes differ: J00 against J01 is
        // allowed. An empty list stands for the whole card and collides with any other.
        bool shared = c->ionodes.empty() || nc.ionodes.empty();
        for (auto& io : nc.ionodes)
          if (std::find(c->ionodes.begin(), c->ionodes.end(), io) != c->ionodes.end())
            shared = true;
        if (shared) {
          why = "node card " + bp + "-" + nc.id + " is held by " + other->id;
          return false;
        }
      }
    }
  }
  return true;
}

}   // namespace ketra
