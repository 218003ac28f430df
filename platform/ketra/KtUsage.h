// Which partition holds each component: every partition not FREE holds its BPs (or, when small,
// its node cards and I/O nodes), its switches' port connections and the wires they join.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "KtDatabase.h"
#include "KtTopology.h"

namespace ketra {

class KtUsage {
 public:
  KtUsage(const KtDb& db, const KtTopology& t);

  const KtDbPartition* bpPartition(const std::string& bp) const;
  bool bpHasSmall(const std::string& bp) const;
  const KtDbPartition* nodeCardPartition(const std::string& bp, const std::string& nc) const;
  bool nodeCardInSmall(const std::string& bp, const std::string& nc) const;
  const KtDbPartition* ionodePartition(const std::string& bp, const std::string& nc,
                                       const std::string& io) const;
  std::vector<std::pair<KtDbConnection, const KtDbPartition*>> switchConnections(
      const std::string& sw) const;
  const KtDbPartition* wirePartition(int wire) const;

  // True when the partition's components are up and no other partition holds them.
  bool bootable(const KtDbPartition& p, std::string& why) const;

 private:
  const KtDb& db_;
  const KtTopology& t_;
  std::map<std::string, const KtDbPartition*> large_;                // BP -> partition
  std::map<std::string, std::vector<const KtDbPartition*>> small_;   // BP -> small partitions
  std::map<std::string, std::vector<std::pair<KtDbConnection, const KtDbPartition*>>> conns_;
  std::map<int, const KtDbPartition*> wires_;
};

}   // namespace ketra
