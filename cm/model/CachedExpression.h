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
  // logged, again on the next use.
  EntryPtr store(const string& source, const char* full);
  void clear();

  // Number of parses done through store, for all caches (tests); a shared parse is not
  // counted again.
  static uint64_t parses() { return _parses.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex _mutex;
  EntryPtr _entry;
  static std::atomic<uint64_t> _parses;
};
