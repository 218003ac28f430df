#pragma once

#include "core/Context.h"
#include "util/UiList.h"

// AttributedList: a routable list that pairs each object with an attribute
// record describing it within this list (a node's machines with their usage,
// a step's machines with their status).
//
// Members are AttributedAssociation records in a UiList. A member holds one
// reference on its object and one on its attribute, taken when it is made and
// released (attribute first) when it is removed; the list never deletes an
// object or an attribute itself. Object and Attribute are Context types.
template <class Object, class Attribute>
class AttributedList : public Context {
 public:
  struct AttributedAssociation {
    Object* object;
    Attribute* attribute;
  };
  typedef UiList<AttributedAssociation> list_t;
  typedef typename list_t::cursor_t cursor_t;

  AttributedList() {}
  ~AttributedList() override {
    while (_list.count > 0) release(_list.delete_first());
  }

  // Appends a member for object with its attribute (either may be null);
  // cur is set to the new member's link.
  void insert_last(Object* object, Attribute* attribute, cursor_t& cur) {
    AttributedAssociation* a = new AttributedAssociation{object, attribute};
    try {
      _list.insert_last(a, cur);
    } catch (...) {
      delete a;
      throw;
    }
    if (object) object->get_ref(__PRETTY_FUNCTION__);
    if (attribute) attribute->get_ref(__PRETTY_FUNCTION__);
  }

  // Looks object up by identity, starting at the member at cur (the first
  // member when cur is none or holds no record) and wrapping around once.
  // 1 with cur on the member found; 0 with cur back on the starting member
  // (unchanged for an empty list).
  int find(Object& object, cursor_t& cur) {
    if (_list.count == 0) return 0;
    if (cur == nullptr || cur->element == nullptr) {
      cur = nullptr;
      _list.next(cur);
    }
    cursor_t start = cur;
    for (;;) {
      AttributedAssociation* a = cur->element;
      if (a != nullptr && a->object == &object) return 1;
      // Step on; past the last member comes the first.
      cur = (cur == _list.tail) ? _list.head : cur->next;
      if (cur == start) return 0;
    }
  }

  // Takes the first member for object out and releases its references: 1, or 0 when
  // the object has no member.
  int remove(Object* object) {
    cursor_t cur = nullptr;
    while (AttributedAssociation* a = _list.next(cur)) {
      if (a->object != object) continue;
      cursor_t at = nullptr;
      _list.delete_elem(a, at);
      release(a);
      return 1;
    }
    return 0;
  }

  // The attribute of object's first member, or null.
  Attribute* attribute(Object* object) const {
    cursor_t cur = nullptr;
    while (AttributedAssociation* a = _list.next(cur))
      if (a->object == object) return a->attribute;
    return nullptr;
  }

  int count() const { return _list.count; }

  // The members, for walks over the list and for the list's routing.
  list_t& list() { return _list; }
  const list_t& list() const { return _list; }

 private:
  static void release(AttributedAssociation* a) {
    if (a == nullptr) return;
    if (a->attribute) a->attribute->rel_ref(__PRETTY_FUNCTION__);
    if (a->object) a->object->rel_ref(__PRETTY_FUNCTION__);
    delete a;
  }

  list_t _list;
};
