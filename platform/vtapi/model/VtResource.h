// VtResource and VtResourceList: consumable resources ("ConsumableCpus",
// "ConsumableMemory", ...) of a machine or of the cluster, and a node's requirements of
// them. A resource keeps its total, what is consumed and by whom (the consumer's label,
// a step id), and the requirement of the step being placed.
#pragma once

#include <cstdint>

#include "core/Context.h"
#include "core/string.h"
#include "util/ContextList.h"
#include "core/SimpleVector.h"

enum : int32_t { VT_TYPE_RESOURCE = 72, VT_TYPE_RESOURCE_LIST = 73 };

enum : int32_t {
  VT_RESOURCE_NAME = 49001,
  VT_RESOURCE_TOTAL = 49002,
  VT_RESOURCE_USED = 49003,
  VT_RESOURCE_LIST_ITEMS = 49101,
};

class VtResource : public Context {
 public:
  VtResource();
  VtResource(const string& name, uint64_t total);
  ~VtResource() override;

  int sub_type() const override { return VT_TYPE_RESOURCE; }
  const char* type_name() const override { return "VtResource"; }
  int encode(VtStream& s) override;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;

  // Member contract of context lists: a resource is known by its name.
  virtual Element* key();
  virtual int matches(Element* key);
  virtual int enableRoute() { return 1; }

  const string& name() const { return _name; }
  // The configured amount (for a requirement: the amount per task).
  uint64_t total() const { return _total; }
  void set_total(uint64_t t) { _total = t; }
  uint64_t used() const { return _used; }
  uint64_t available() const { return _used >= _total ? 0 : _total - _used; }

  // Requirement of the step being placed.
  uint64_t requirement() const { return _requirement; }
  void resetRequirement() { _requirement = 0; }
  void increaseRequirement(uint64_t n) { _requirement = add_clamped(_requirement, n); }
  void decreaseRequirement(uint64_t n) { _requirement = n > _requirement ? 0 : _requirement - n; }
  // What a resolution may still take: now (when 0) the total less what is used and what
  // resolutions hold; for an idle machine (when 1) the total.
  uint64_t resolvable(int when) const {
    if (when == 1) return _total;
    uint64_t held = add_clamped(_used, _requirement);
    return held >= _total ? 0 : _total - held;
  }
  // The largest amount used: the consumers' amounts together.
  uint64_t get_max_used() const { return _used; }
  // "<name>: <label> <amount>, ..." of the consumers that hold something.
  string usageString() const;

  // Marks of a machine's resource for its listings: its total is what the startd reported
  // (not a configured amount), and it was made without being configured. Kept by the
  // process that sets them; not routed, so a resource read from a stream has neither.
  bool totalFromStartd() const { return _total_from_startd; }
  void setTotalFromStartd(bool on) { _total_from_startd = on; }
  bool generated() const { return _generated; }
  void setGenerated(bool on) { _generated = on; }

  // Bits display answers: the name is not in the list, the total is the startd's, the
  // resource was made automatically.
  enum : int { DISPLAY_NOT_SCHEDULED = 1, DISPLAY_FROM_STARTD = 2, DISPLAY_GENERATED = 4 };
  // Replaces out with the name and its marks, "*" when sbr (not null) does not hold the
  // name (compared ignoring case), "+" for a total from the startd, "<" for a resource made
  // automatically; then "(available,total)" when with_available is 1, else "(total)".
  // Answers the bits of the marks written.
  int display(string& out, const SimpleVector<string>* sbr, int with_available) const;

  // Takes amount for the consumer label.
  void consume(uint64_t amount, const string& label);
  // Gives back all the consumer's amounts: what it gave back.
  uint64_t release(const string& label);
  // Drops the consumers that hold nothing any more.
  void scrub();
  int consumerCount() const { return _labels.size(); }

  static uint64_t add_clamped(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

 private:
  string _name;
  uint64_t _total = 0;
  uint64_t _used = 0;
  uint64_t _requirement = 0;
  bool _total_from_startd = false;
  bool _generated = false;
  SimpleVector<string> _labels{0, 5};
  SimpleVector<uint64_t> _amounts{0, 5};
};

class VtResourceList : public ContextList<VtResource> {
 public:
  VtResourceList() : ContextList<VtResource>(0, 0, true) {}
  int sub_type() const override { return VT_TYPE_RESOURCE_LIST; }
  const char* type_name() const override { return "VtResourceList"; }

  // The resource of that name, or null (no reference taken).
  VtResource* find(const string& name);
  // Appends a resource (the list takes a reference).
  void add(VtResource* r);
  // Takes the resource out of the list and gives back the list's reference.
  void remove(VtResource* r);
  // Every resource gives back what the consumer holds.
  void releaseResources(const string& label);
  void scrub();
  void resetRequirements();

  // Walk in list order: the first resource (cursor set), then the next; null at the end.
  VtResource* getFirstResource(cursor_t& cur) {
    cur = nullptr;
    return list().next(cur);
  }
  VtResource* getNextResource(cursor_t& cur) { return list().next(cur); }
  // Prepares the list for a resolution: what earlier resolutions held is dropped.
  void initResolveResources() {
    if (count() > 0) resetRequirements();
  }
};
