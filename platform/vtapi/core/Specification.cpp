#include "core/Specification.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// Field names are short: a byte-wise hash is cheaper than the library's for them, and the
// expressions look a name up here for every variable a record does not answer itself.
struct NameHash {
  size_t operator()(std::string_view n) const {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : n) h = (h ^ c) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

struct CodeIndex : std::unordered_map<std::string_view, int32_t, NameHash> {
  uint32_t generation = 0;   // 1 for the first index, one more for each rebuilt
};

// The index that Names::index last published, for the look-ups by name (null until the
// first one).
std::atomic<const CodeIndex*> published{nullptr};

struct Names {
  std::mutex mutex;
  std::map<int32_t, const char*> specs;
  std::map<int32_t, const char*> types;
  // Field code by name, the lowest code where names repeat. Rebuilt on every registration
  // (under the mutex) and published whole, so that a look-up by name takes no lock; the
  // indexes replaced stay allocated, as a reader may still be in one.
  std::atomic<const CodeIndex*> codes{nullptr};
  std::vector<std::unique_ptr<CodeIndex>> built;

  void index() {
    auto next = std::make_unique<CodeIndex>();
    next->generation = static_cast<uint32_t>(built.size() + 1);
    for (auto& e : specs) next->emplace(e.second, e.first);
    codes.store(next.get(), std::memory_order_release);
    published.store(next.get(), std::memory_order_release);
    built.push_back(std::move(next));
  }

  Names() {
    specs[VT_SPEC_END_OF_FIELDS] = "VT_SPEC_END_OF_FIELDS";
    specs[VT_CONTEXTLIST_ITEMS] = "VT_CONTEXTLIST_ITEMS";
    specs[VT_CONTEXTLIST_MODE] = "VT_CONTEXTLIST_MODE";
    specs[VT_CONTEXTLIST_OWNS] = "VT_CONTEXTLIST_OWNS";
    specs[VT_CONTEXTLIST_LOCATE] = "VT_CONTEXTLIST_LOCATE";
    types[VT_TYPE_ARRAY] = "Array";
    types[VT_TYPE_CONTEXT] = "Context";
    types[VT_TYPE_NULL] = "NullElement";
    types[VT_TYPE_END] = "EndElement";
    types[VT_TYPE_INT] = "Integer";
    types[VT_TYPE_INT64] = "Integer64";
    types[VT_TYPE_FLOAT] = "Float";
    types[VT_TYPE_LIST] = "List";
    types[VT_TYPE_STRING] = "String";
    index();
  }
};

Names& names() {
  static Names* n = new Names();
  return *n;
}

const CodeIndex* code_index() {
  const CodeIndex* codes = published.load(std::memory_order_acquire);
  return codes ? codes : names().codes.load(std::memory_order_acquire);
}

// The look-up behind a memo that holds no answer of the index's generation.
[[gnu::noinline]] VT_Specification remember_code(const char* name, const CodeIndex* codes,
                                                 SpecificationCodeMemo& memo) {
  auto it = codes->find(name);
  VT_Specification code = it == codes->end() ? 0 : it->second;
  memo.word.store((static_cast<uint64_t>(codes->generation) << 32) | static_cast<uint32_t>(code),
                  std::memory_order_relaxed);
  return code;
}

}  // namespace

const char* type_to_string(int type) {
  Names& n = names();
  std::lock_guard<std::mutex> g(n.mutex);
  auto it = n.types.find(type);
  return it == n.types.end() ? "UNKNOWN" : it->second;
}

const char* specification_name(VT_Specification id) {
  Names& n = names();
  std::lock_guard<std::mutex> g(n.mutex);
  auto it = n.specs.find(id);
  return it == n.specs.end() ? "UNKNOWN" : it->second;
}

VT_Specification specification_code(const char* name) {
  if (!name) return 0;
  const CodeIndex* codes = code_index();
  auto it = codes->find(name);
  return it == codes->end() ? 0 : it->second;
}

VT_Specification specification_code(const char* name, SpecificationCodeMemo& memo) {
  if (!name) return 0;
  const CodeIndex* codes = code_index();
  uint64_t seen = memo.word.load(std::memory_order_relaxed);
  if (static_cast<uint32_t>(seen >> 32) == codes->generation) return static_cast<int32_t>(static_cast<uint32_t>(seen));
  return remember_code(name, codes, memo);
}

void register_specification_names(const SpecificationName* table, int count) {
  Names& n = names();
  std::lock_guard<std::mutex> g(n.mutex);
  for (int i = 0; i < count; ++i) n.specs[table[i].id] = table[i].name;
  n.index();
}

void register_type_name(int type, const char* name) {
  Names& n = names();
  std::lock_guard<std::mutex> g(n.mutex);
  n.types[type] = name;
}
