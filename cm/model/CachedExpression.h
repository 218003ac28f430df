// model/CachedExpression.h: a parsed expression kept while the text it was built from is
// unchanged, so that a step's requirements or a machine's START are parsed once rather
// than for every pair they are tested on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "config/Expression.h"
#include "core/string.h"

class CachedExpression {
 public:
  // What the cache holds for one source text.
  struct Entry {
    string source;                        // the text the entry was built from
    bool refused = false;                 // the source was refused before parsing
    string full;                          // "NAME = ..." as parsed
    std::unique_ptr<Expression, ExprDeleter> expr;
  };
  using EntryPtr = std::shared_ptr<const Entry>;

  // The entry built from source, or null when the cache holds another text (or none).
  EntryPtr find(const string& source) const;
  // Replaces the entry with one for source: refused when full is null, else the parse of
  // full, shared with every other cache that holds a parse of the same text. A text that
  // does not parse is not kept (null is answered), so that it is parsed, and its fault
  // logged, again on the next use. stamp, when not 0, is the stamp of source (one that
  // no other text has: Node::requirementsStamp), kept for peek.
  EntryPtr store(const string& source, const char* full, uint64_t stamp = 0);
  void clear();

  // Look-ups by the stamp of the text, for a cache whose owner serializes all its changes
  // under a lock of its own (a step's caches: the step's write lock). Only a holder of
  // that lock may call these, store or clear, so peek takes no mutex and counts no
  // reference: the entry answered lives until the holder next stores or clears.
  // The entry whose source has this stamp, or null.
  const Entry* peek(uint64_t stamp) const {
    return stamp && stamp == _stamp ? _entry.get() : nullptr;
  }
  // find, and on a hit the stamp of source kept for peek.
  EntryPtr confirm(const string& source, uint64_t stamp);

  // Number of parses done through store, for all caches (tests); a shared parse is not
  // counted again.
  static uint64_t parses() { return _parses.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex _mutex;
  EntryPtr _entry;
  uint64_t _stamp = 0;   // of the text _entry was built from; 0: none known
  static std::atomic<uint64_t> _parses;
};
