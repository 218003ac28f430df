#pragma once

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "core/Context.h"
#include "core/Specification.h"
#include "log/Printer.h"
#include "core/VtStream.h"
#include "util/UiList.h"

// Text that ends the members of a routed list (full and fast-path forms).
inline constexpr char ENDOFCONTEXTLIST[] = ".end of context list.";

// Name of a type as the compiler spells it ("MetaData", "ns::Foo"), for the
// signature texts that name a list's holder of a reference.
template <class T>
std::string_view vt_type_name() {
  std::string_view p = __PRETTY_FUNCTION__;
  std::string_view::size_type b = p.find("T = ");
  if (b == std::string_view::npos) return p;
  b += 4;
  std::string_view::size_type e = p.find_first_of(";]", b);
  return p.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

// Shared objects of a member type that a decoding list may take in by key
// instead of building new ones. The default finds none; a member type that
// keeps shared records (the cluster records) specialises this beside its class
// with `static Object* locate(Element& key)` handing one reference to the caller.
template <class Object>
struct ContextListLocator {
  static Object* locate(Element&) { return nullptr; }
};

// ContextList: a routable list of shared Context objects of one member type.
//
// Members meet the member contract: key() (a new element naming the member on
// the wire, deallocated by the caller), matches(Element*) and enableRoute(),
// beside the Context operations. The list takes a reference on each member it
// inserts when _refcounted is set, releases it when the member leaves, and
// deletes members while clearing when it owns them. _owns and _locate travel
// with the list; _refcounted stays local.
//
// An owns flag received from a peer never makes a reference-counting list that
// was built without owning its members delete them outright: such a list
// releases its reference instead, which frees a member nobody else holds and
// keeps a shared one alive. A list built owning its members goes on deleting
// them whatever flag it reads.
template <class Object>
class ContextList : public Context {
 public:
  typedef typename UiList<Object>::cursor_t cursor_t;

  explicit ContextList(int owns = 0, int locate = 0, bool refcounted = true)
      : _owns(owns), _locate(locate), _refcounted(refcounted), _built_owning(owns != 0) {}

  ~ContextList() override {
    clearMembers(clearListLabel());
    _list.destroy();
  }

  int owns() const { return _owns; }
  int locate() const { return _locate; }
  bool refcounted() const { return _refcounted; }
  // The member list, for walking and for refilling with transfer().
  UiList<Object>& list() { return _list; }
  const UiList<Object>& list() const { return _list; }
  int count() const { return _list.count; }

  // Appends the member (also a null one); a non-null member gets the insert
  // hook and, when counting, a reference.
  void insert_last(Object* member, cursor_t& cur) {
    _list.insert_last(member, cur);
    if (member != nullptr) takeMember(member);
  }

  // Removes every member: hook, then delete (owning list) or release. A REPLACE read
  // clears the list through this.
  virtual void clearList() { clearMembers(clearListLabel()); }

  // Removes every member: hook, then release; never deletes.
  void destroy(cursor_t& cur) {
    const char* holder = destroyLabel();
    while (_list.count > 0) {
      Object* member = _list.delete_first();
      if (member == nullptr) continue;
      actionOnDelete(member);
      if (_refcounted) member->rel_ref(holder);
    }
    _list.destroy(cur);
  }

  // ---- routing, full form ----

  int route(VtStream& s) override {
    if (!s.decoding()) return Context::route(s);
    int mode = s._list_mode;
    int r = Context::route(s);
    s._list_mode = mode;
    return r;
  }

  int encode(VtStream& s) override {
    int saved = s._locate_override;
    s._locate_override = 2;
    int r = encodeFull(s, saved);
    s._locate_override = saved;
    return r;
  }

  int decode(VT_Specification id, VtStream& s) override {
    switch (id) {
      case VT_CONTEXTLIST_MODE:
        return decodeMode(s);
      case VT_CONTEXTLIST_ITEMS:
        return decodeItems(s);
      default:
        return Context::decode(id, s);
    }
  }

  Element* fetch(VT_Specification id) override {
    switch (id) {
      case VT_CONTEXTLIST_OWNS:
        return Element::allocate_int(_owns);
      case VT_CONTEXTLIST_LOCATE:
        return Element::allocate_int(_locate);
      default:
        dprintfx(0x81, 32, 8, "%s: 2539-591 %s (%d) not recognized by fetch()\n", dprintf_command(),
                 specification_name(id), id);
        return nullptr;
    }
  }

  Element* fetch(const char* name) override { return Context::fetch(name); }

  // Takes in a field value read by the generic decoding; always consumes it.
  int insert(VT_Specification id, Element* value) override {
    if (id == VT_CONTEXTLIST_ITEMS) abort();
    if (value == nullptr) return 0;
    int v = 0;
    switch (id) {
      case VT_CONTEXTLIST_OWNS:
        value->to_int(v);
        _owns = v;
        _owns_received = true;
        break;
      case VT_CONTEXTLIST_LOCATE:
        value->to_int(v);
        _locate = v;
        break;
      default:
        std::cerr << specification_name(id) << "(" << id << ") not recognized by " << insertLabel()
                  << std::endl;
        dprintfx(0x81, 32, 9, "%s: 2539-592 %s (%d) not recognized by insert()\n",
                 dprintf_command(), specification_name(id), id);
        break;
    }
    Context::discard(value);
    return 1;
  }

  // ---- routing, fast-path and pre-Quorin forms ----

  int routeFastPath(VtStream& s) override {
    switch (s.op()) {
      case XDR_ENCODE:
        return encodeFastPath(s);
      case XDR_DECODE:
        return decodeFastPath(s);
      default:
        return 0;
    }
  }

  virtual void actionOnInsert(Object*) {}
  virtual void actionOnDelete(Object*) {}

  virtual int encodeFastPath(VtStream& s) {
    if (peer_protocol_version() <= 199) return encodeFastPathToPreQuorin(s);
    int saved = s._locate_override;
    s._locate_override = 2;
    int r = writeHeader(s, saved);
    cursor_t cur = nullptr;
    while (r && cur != _list.tail) {
      Object* member = _list.next(cur);
      if (member == nullptr || !member->enableRoute() || !s.memberEnabled(member)) continue;
      r = writeFastPathMember(s, member);
    }
    if (r) r = writeTerminator(s);
    s._locate_override = saved;
    return r;
  }

  virtual int decodeFastPath(VtStream& s) {
    // The counted form comes from a peer below 200. Locate is read from every
    // peer: this reader has no form without it.
    int peer = peer_protocol_version();
    XDR* x = s.xdr();
    if (!xdr_int(x, &_locate)) {
      s._list_mode = VtStream::MERGE;
      return 0;
    }
    if (!xdr_int(x, &_owns)) {
      s._list_mode = VtStream::MERGE;
      return 0;
    }
    _owns_received = true;
    int mode = VtStream::MERGE;
    int mode_ok = xdr_int(x, &mode);
    if (!mode_ok) mode = VtStream::MERGE;
    s._list_mode = mode;
    if (mode == VtStream::REPLACE) clearList();
    if (!mode_ok) return 0;

    bool counted = peer <= 199;
    int total = 0;
    if (counted) {
      if (!xdr_int(x, &total)) return 0;
      if (total <= 0) return 1;
    }
    for (int n = 0;;) {
      Element* key = nullptr;
      if (!Element::route_decode(s, key) || key == nullptr) return 0;
      if (isTerminator(*key, key->sub_type())) {
        Context::discard(key);
        return 1;
      }
      int sub_type = 0;
      int r = xdr_int(x, &sub_type);
      if (r) r = decodeFastPathMember(s, *key, sub_type, mode);
      Context::discard(key);
      if (!r) return 0;
      if (counted && ++n >= total) return 1;
    }
  }

  virtual int encodeFastPathToPreQuorin(VtStream& s) {
    int saved = s._locate_override;
    s._locate_override = 2;
    int r = writeHeader(s, saved);
    UiList<Object> sent;
    typename UiList<Object>::cursor_t scur = nullptr;
    cursor_t cur = nullptr;
    while (cur != _list.tail) {
      Object* member = _list.next(cur);
      if (member != nullptr && member->enableRoute() && s.memberEnabled(member))
        sent.insert_last(member, scur);
    }
    if (r) {
      int n = sent.count;
      r = xdr_int(s.xdr(), &n);
    }
    scur = nullptr;
    while (r && scur != sent.tail) r = writeFastPathMember(s, sent.next(scur));
    sent.destroy();
    s._locate_override = saved;
    return r;
  }

  // The shared object of the member type that has this key, with one
  // reference for the caller, or null. Called while decoding a key that
  // matches no member, unless the mode is UPDATE_ONLY or _locate is clear.
  virtual Object* locateShared(Element& key) { return ContextListLocator<Object>::locate(key); }

 protected:
  // Signature texts of the list operations, naming the member type; they
  // label the holder of a reference and the traces.
  static std::string makeLabel(const char* sig) {
    std::string text(sig);
    text += " [with Object = ";
    text += vt_type_name<Object>();
    text += "]";
    return text;
  }
  static const char* insertLastLabel() {
    static const std::string t = makeLabel(
        "void ContextList<Object>::insert_last(Object*, typename UiList<Element>::cursor_t&)");
    return t.c_str();
  }
  static const char* clearListLabel() {
    static const std::string t = makeLabel("void ContextList<Object>::clearList()");
    return t.c_str();
  }
  static const char* destroyLabel() {
    static const std::string t =
        makeLabel("void ContextList<Object>::destroy(typename UiList<Element>::cursor_t&)");
    return t.c_str();
  }
  static const char* encodeLabel() {
    static const std::string t = makeLabel("int ContextList<Object>::encode(VtStream&)");
    return t.c_str();
  }
  static const char* decodeLabel() {
    static const std::string t =
        makeLabel("int ContextList<Object>::decode(VT_Specification, VtStream&)");
    return t.c_str();
  }
  static const char* decodeFastPathLabel() {
    static const std::string t = makeLabel("int ContextList<Object>::decodeFastPath(VtStream&)");
    return t.c_str();
  }
  static const char* insertLabel() {
    static const std::string t =
        makeLabel("int ContextList<Object>::insert(VT_Specification, Element*)");
    return t.c_str();
  }

  // Whether clearing deletes a member outright rather than releasing it.
  bool deletesMembers() const {
    return _owns != 0 && (_built_owning || !(_refcounted && _owns_received));
  }

  static bool isTerminator(const Element& key, int type) {
    if (type != VT_TYPE_STRING) return false;
    string text;
    key.to_string(text);
    return text.length() == static_cast<int>(sizeof(ENDOFCONTEXTLIST) - 1) &&
           memcmp(text.c_str(), ENDOFCONTEXTLIST, sizeof(ENDOFCONTEXTLIST) - 1) == 0;
  }

  // A key that readers would take for the terminator cannot be written.
  static bool writableKey(const Element* key) {
    return key != nullptr && !isTerminator(*key, key->type()) &&
           !isTerminator(*key, key->sub_type());
  }

  int32_t _owns;
  int32_t _locate;
  bool _refcounted;
  const bool _built_owning;
  UiList<Object> _list;

 private:
  void takeMember(Object* member) {
    actionOnInsert(member);
    if (_refcounted) member->get_ref(insertLastLabel());
  }

  void appendMember(Object* member) {
    cursor_t cur = nullptr;
    _list.insert_last(member, cur);
    takeMember(member);
  }

  // Clears past null links too, so no member behind one is left unreleased.
  void clearMembers(const char* holder) {
    while (_list.count > 0) {
      Object* member = _list.delete_first();
      if (member == nullptr) continue;
      actionOnDelete(member);
      if (deletesMembers())
        delete member;
      else if (_refcounted)
        member->rel_ref(holder);
    }
  }

  Object* findMatch(Element* key) {
    cursor_t cur = nullptr;
    while (cur != _list.tail) {
      Object* member = _list.next(cur);
      if (member != nullptr && member->matches(key)) return member;
    }
    return nullptr;
  }

  static int routeInt(VtStream& s, int value) {
    Element* e = Element::allocate_int(value);
    int r = e->route(s);
    e->deallocate();
    return r;
  }

  static int writeTerminator(VtStream& s) {
    Element* t = Element::allocate_string(ENDOFCONTEXTLIST);
    int r = t->route(s);
    t->deallocate();
    return r;
  }

  static int flagValue(int override_value, int own) {
    if (override_value == 2) return own;
    return override_value != 0 ? 1 : 0;
  }

  // One flag of the full form: from the override, or the list's own through
  // route_variable.
  int routeFlag(VtStream& s, VT_Specification id, int override_value) {
    if (override_value != 2) {
      int code = id;
      if (!xdr_int(s.xdr(), &code)) return 0;
      return routeInt(s, override_value != 0 ? 1 : 0);
    }
    int r = route_variable(s, id);
    const char* sig = encodeLabel();
    if (r)
      dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(id),
               static_cast<long>(id), sig);
    else
      dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
               specification_name(id), static_cast<long>(id), sig);
    return r != 0;
  }

  int encodeFull(VtStream& s, int locate_override) {
    if (peer_protocol_version() > 99 && !routeFlag(s, VT_CONTEXTLIST_LOCATE, locate_override))
      return 0;
    if (!routeFlag(s, VT_CONTEXTLIST_OWNS, s._owns_override)) return 0;
    int code = VT_CONTEXTLIST_MODE;
    if (!xdr_int(s.xdr(), &code) || !routeInt(s, s._list_mode)) return 0;
    code = VT_CONTEXTLIST_ITEMS;
    if (!xdr_int(s.xdr(), &code)) return 0;
    cursor_t cur = nullptr;
    while (cur != _list.tail) {
      Object* member = _list.next(cur);
      if (member == nullptr || !member->enableRoute() || !s.memberEnabled(member)) continue;
      Element* key = member->key();
      if (!writableKey(key)) {
        if (key != nullptr) key->deallocate();
        return 0;
      }
      int r = key->route(s);
      key->deallocate();
      if (!r) return 0;
      member->contextReadLock(&s);
      r = member->route(s);
      member->contextUnLock(&s);
      if (!r) return 0;
    }
    return writeTerminator(s);
  }

  int decodeMode(VtStream& s) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    int mode = 0;
    int r = e != nullptr && e->to_int(mode);
    Context::discard(e);
    if (!r) return 0;
    s._list_mode = mode;
    if (mode == VtStream::REPLACE) clearList();
    return 1;
  }

  // Reads key and member pairs up to the terminator.
  int decodeItems(VtStream& s) {
    Element* key = nullptr;
    if (!Element::route_decode(s, key)) return 0;
    int mode = s._list_mode;
    while (key != nullptr) {
      if (isTerminator(*key, key->type())) {
        Context::discard(key);
        return 1;
      }
      int r = decodeFullMember(s, key, mode);
      Context::discard(key);
      key = nullptr;
      if (!r || !Element::route_decode(s, key)) return 0;
    }
    return 1;
  }

  int decodeFullMember(VtStream& s, Element* key, int mode) {
    Object* member = nullptr;
    if (mode == VtStream::MERGE || mode == VtStream::UPDATE_ONLY) member = findMatch(key);
    if (member == nullptr && mode != VtStream::UPDATE_ONLY && _locate) {
      member = locateShared(*key);
      if (member != nullptr) {
        appendMember(member);
        member->rel_ref(decodeLabel());
      }
    }
    if (member != nullptr) {
      Element* target = member;
      return Element::route_decode(s, target) && target == member;
    }
    Element* obj = nullptr;
    if (!Element::route_decode(s, obj)) return 0;
    if (obj == nullptr) return 1;   // a read that yields no object adds nothing
    Object* fresh = adopt(obj);
    if (fresh == nullptr) return 0;
    if (mode == VtStream::UPDATE_ONLY)
      delete fresh;
    else
      appendMember(fresh);
    return 1;
  }

  int decodeFastPathMember(VtStream& s, Element& key, int sub_type, int mode) {
    if (mode == VtStream::MERGE || mode == VtStream::UPDATE_ONLY) {
      Object* member = findMatch(&key);
      if (member != nullptr) return member->routeFastPath(s);
    }
    if (mode != VtStream::UPDATE_ONLY && _locate) {
      Object* shared = locateShared(key);
      if (shared != nullptr) {
        appendMember(shared);
        shared->rel_ref(decodeFastPathLabel());
        return shared->routeFastPath(s);
      }
    }
    Object* fresh = adopt(Context::allocate_context(sub_type));
    if (fresh == nullptr) return 0;
    if (!fresh->routeFastPath(s)) {
      delete fresh;
      return 0;
    }
    if (mode == VtStream::UPDATE_ONLY)
      delete fresh;
    else
      appendMember(fresh);
    return 1;
  }

  // A newly built object as a member; a null or foreign one is discarded.
  static Object* adopt(Element* obj) {
    if (obj == nullptr) return nullptr;
    Object* member = dynamic_cast<Object*>(obj);
    if (member == nullptr) delete obj;
    return member;
  }

  int writeHeader(VtStream& s, int locate_override) {
    XDR* x = s.xdr();
    int r = 1;
    if (peer_protocol_version() > 99) {
      int v = flagValue(locate_override, _locate);
      r = xdr_int(x, &v);
    }
    if (r) {
      int v = flagValue(s._owns_override, _owns);
      r = xdr_int(x, &v);
    }
    if (r) {
      int v = s._list_mode;
      r = xdr_int(x, &v);
    }
    return r;
  }

  int writeFastPathMember(VtStream& s, Object* member) {
    Element* key = member->key();
    if (!writableKey(key)) {
      if (key != nullptr) key->deallocate();
      return 0;
    }
    int r = key->route(s);
    key->deallocate();
    if (!r) return 0;
    int sub_type = member->sub_type();
    if (!xdr_int(s.xdr(), &sub_type)) return 0;
    member->contextReadLock(&s);
    r = member->routeFastPath(s);
    member->contextUnLock(&s);
    return r;
  }

  bool _owns_received = false;
};
