// Context: the routable, reference-counted record. Routed as its type code, then its
// fields (field code, value) as its encode writes them, then VT_SPEC_END_OF_FIELDS.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/Element.h"
#include "sync/RefCount.h"

template <class T>
class SimpleVector;

// A variable's value answered without an element (Context::fetch_value): a number, or a
// text or list of texts that stay the record's own while the caller holds the record.
struct VariableValue {
  enum Kind { INT, FLOAT, STRING, STRINGS };
  Kind kind = INT;
  int64_t i = 0;
  double f = 0;
  const char* s = nullptr;
  const SimpleVector<string>* strings = nullptr;
};

// What a variable name resolves to in one record class, kept by the caller for the next
// record: the class's slot of the name (or "not one of its own") under the class's key, and
// the name's field code. A record of another class looks the name up again. The caller
// keeps one memo per name and per place among the records asked; zero-initialised is empty.
struct VariableMemo {
  std::atomic<uint64_t> slot{0};   // class key (high half), slot + 1 (low half; 0: none)
  SpecificationCodeMemo code;
};

class Context : public Element {
 public:
  Context();
  ~Context() override;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Element defaults of a record.
  int type() const override { return VT_TYPE_CONTEXT; }
  int sub_type() const override { return type(); }
  const char* type_name() const override { return "Context"; }
  void deallocate() override {}
  // Writing: type code, encode(), end marker. Reading: type code (must be this record's),
  // then every field code to decode() in order until the end marker.
  int route(VtStream& s) override;
  void clear() override {}

  // Record operations.
  virtual int encode(VtStream& s);                          // default: no fields, 1
  // Reads one field's value (one element) and hands it to insert().
  virtual int decode(VT_Specification id, VtStream& s);
  virtual Element* fetch(VT_Specification id);              // default: null
  virtual Element* fetch(const char* name);                 // by the field's name
  // The value fetch(name) would answer, without allocating an element: FETCH_VALUE with out
  // set, FETCH_NONE when fetch(name) would answer null, FETCH_ELEMENT when only fetch(name)
  // can tell (the default). A record that overrides one of the two keeps them in step. memo,
  // when given, is the caller's memo of what the name resolved to (VariableMemo).
  enum { FETCH_ELEMENT = -1, FETCH_NONE = 0, FETCH_VALUE = 1 };
  virtual int fetch_value(const char* name, VariableValue& out, VariableMemo* memo = nullptr);
  // do_insert(id, value), then value->deallocate() for a value element; the result of
  // do_insert. A record value that do_insert keeps (result nonzero) is do_insert's; one that
  // it refuses is freed here when nobody holds a reference on it.
  virtual int insert(VT_Specification id, Element* value);
  virtual int do_insert(VT_Specification id, Element* value);   // default: 0 (not known)
  virtual int verify_content() { return 1; }
  virtual void do_init() {}
  virtual int routeFastPath(VtStream&) { return 1; }
  virtual Element* fetch_reference(NameRef*) { return nullptr; }
  // Reference count (atomic): get_ref returns the new count; rel_ref deletes the record at
  // 0 and stops the process below 0. The label names the holder.
  virtual int get_ref(const char* label = nullptr);
  virtual int rel_ref(const char* label = nullptr);
  virtual int display_ref();
  virtual void contextLock(VtStream*) {}
  virtual void contextReadLock(VtStream*) {}
  virtual void contextUnLock(VtStream*) {}

  // Writes id, then the element fetch(id) gives, which is then deallocated. Nonzero on
  // success; 0 (nothing written) when fetch gives no element.
  int route_variable(VtStream& s, VT_Specification id);

  // Frees an element read from a stream that nobody keeps: a value element through
  // deallocate(), a record nobody holds a reference on by deletion (deallocate() keeps
  // records); a shared record is left alone.
  static void discard(Element* e);

  // A new, empty record of the type code (ContextFactory); null for an unknown code.
  static Context* allocate_context(int type);

  // Named attributes: the record keeps the value element (a later one of the same name
  // replaces it). fetch(name) answers a copy of an attribute before any field of that name.
  // Not routed; the holder of the record's own lock (or its only user) changes them.
  void addAttribute(const char* name, Element* value);
  // A copy of the attribute's value, null when there is none; the caller deallocates it.
  Element* attribute(const char* name) const;

 protected:
  // For a fetch_value whose record answers the other names as Context::fetch(name) does:
  // FETCH_NONE when the record has neither an attribute nor a field code of the name.
  int fetch_value_fields(const char* name, VariableMemo* memo = nullptr) const {
    if (_attributes && name && has_attribute(name)) return FETCH_ELEMENT;
    VT_Specification code = memo ? specification_code(name, memo->code) : specification_code(name);
    return code ? FETCH_ELEMENT : FETCH_NONE;
  }

  // A new key of a record class for VariableMemo, never 0 and never given twice.
  static uint32_t new_variable_class();
  // The slot of name among the own variables of the class keyed cls: memo's answer when it
  // holds one for the class, else resolve(name), kept in memo. -1: not one of the class's.
  template <class Resolve>
  static int variable_slot(uint32_t cls, const char* name, VariableMemo* memo, Resolve resolve) {
    if (!memo) return resolve(name);
    uint64_t seen = memo->slot.load(std::memory_order_relaxed);
    if (static_cast<uint32_t>(seen >> 32) == cls) return static_cast<int>(static_cast<uint32_t>(seen)) - 1;
    int slot = resolve(name);
    memo->slot.store((static_cast<uint64_t>(cls) << 32) | static_cast<uint32_t>(slot + 1),
                     std::memory_order_relaxed);
    return slot;
  }

 private:
  // The record has an attribute of the name (_attributes is not null).
  [[gnu::noinline]] bool has_attribute(const char* name) const;

  RefCount _refs;
  struct ElementRelease {
    void operator()(Element* e) const;
  };
  std::unique_ptr<std::map<std::string, std::unique_ptr<Element, ElementRelease>>> _attributes;
};
