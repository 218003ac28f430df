#pragma once

// UiList: the system's basic doubly linked list of element pointers.
//
// The list never owns its elements: it allocates and frees only its own links,
// takes no reference and deletes nothing it holds. A walk is driven by a cursor
// (cursor_t, a link pointer): a null cursor stands before the first element and
// each next() moves it one link on. Every cursor operation has a twin working on
// the list's own cursor, reached through the virtual get_cur().
//
// Lists built on this one (ContextList, AttributedList, Set) keep their members
// in a UiList and add ownership or ordering on top; moving a whole list without
// touching its elements is transfer(). No operation takes a lock.
//
// head, tail and count are public for reading; change them only through the
// operations, which keep the invariants (both ends null exactly when count is 0).

template <class T>
struct UiLink {
  UiLink* next;
  UiLink* previous;
  T* element;
};

template <class T>
class UiList {
 public:
  typedef UiLink<T>* cursor_t;

  UiList() : head(nullptr), tail(nullptr), count(0), _cur(nullptr) {}
  UiList(const UiList&) = delete;
  UiList& operator=(const UiList&) = delete;

  virtual cursor_t& get_cur() { return _cur; }
  virtual ~UiList() { destroy(); }

  // Moves the cursor one link on and returns that link's element. At the tail
  // (or on an empty list) it returns null and leaves the cursor where it is,
  // so an ended walk stays ended until the cursor is set to none again.
  T* next(cursor_t& cur) const {
    if (cur == tail) return nullptr;
    cur = (cur == nullptr) ? head : cur->next;
    return cur->element;
  }
  T* next() { return next(get_cur()); }

  void insert_first(T* e, cursor_t& cur) {
    UiLink<T>* link = new UiLink<T>{head, nullptr, e};
    if (head)
      head->previous = link;
    else
      tail = link;
    head = link;
    ++count;
    cur = link;
  }
  void insert_first(T* e) { insert_first(e, get_cur()); }

  void insert_last(T* e, cursor_t& cur) {
    UiLink<T>* link = new UiLink<T>{nullptr, tail, e};
    if (tail)
      tail->next = link;
    else
      head = link;
    tail = link;
    ++count;
    cur = link;
  }
  void insert_last(T* e) { insert_last(e, get_cur()); }

  // New link before the cursor's link; a cursor that is none appends.
  void insert_before(T* e, cursor_t& cur) {
    if (cur == nullptr) {
      insert_last(e, cur);
      return;
    }
    if (cur == head) {
      insert_first(e, cur);
      return;
    }
    UiLink<T>* link = new UiLink<T>{cur, cur->previous, e};
    cur->previous->next = link;
    cur->previous = link;
    ++count;
    cur = link;
  }

  // Removes the head link; touches no cursor.
  T* delete_first() {
    if (head == nullptr) return nullptr;
    UiLink<T>* link = head;
    head = link->next;
    if (head)
      head->previous = nullptr;
    else
      tail = nullptr;
    --count;
    T* e = link->element;
    delete link;
    return e;
  }

  // Removes the tail link; touches no cursor.
  T* delete_last() {
    if (tail == nullptr) return nullptr;
    UiLink<T>* link = tail;
    tail = link->previous;
    if (tail)
      tail->next = nullptr;
    else
      head = nullptr;
    --count;
    T* e = link->element;
    delete link;
    return e;
  }

  // Removes the link the cursor stands on and steps the cursor back, so that
  // the following next() returns the element after the removed one.
  void delete_next(cursor_t& cur) {
    if (cur == nullptr) return;
    if (cur == head) {
      delete_first();
      cur = nullptr;
      return;
    }
    if (cur == tail) {
      delete_last();
      cur = tail;
      return;
    }
    UiLink<T>* link = cur;
    link->previous->next = link->next;
    link->next->previous = link->previous;
    cur = link->previous;
    --count;
    delete link;
  }
  void delete_next() { delete_next(get_cur()); }

  // Removes the first link holding exactly this pointer (identity, not
  // contents). Without a match the cursor is left on the tail.
  T* delete_elem(T* e, cursor_t& cur) {
    cur = nullptr;
    while (cur != tail) {
      next(cur);
      if (cur->element == e) {
        delete_next(cur);
        return e;
      }
    }
    return nullptr;
  }
  T* delete_elem(T* e) { return delete_elem(e, get_cur()); }

  // Frees every link; the elements are not touched.
  void destroy(cursor_t& cur) {
    while (count > 0) delete_first();
    head = nullptr;
    tail = nullptr;
    count = 0;
    cur = nullptr;
  }
  void destroy() { destroy(get_cur()); }

  // Takes over the other list's links (and its cursor position) without
  // copying them; the other list is left empty with its cursor none.
  void transfer(UiList& other) {
    if (&other == this) return;
    destroy();
    head = other.head;
    tail = other.tail;
    count = other.count;
    get_cur() = other.get_cur();
    other.head = nullptr;
    other.tail = nullptr;
    other.count = 0;
    other.get_cur() = nullptr;
  }

  UiLink<T>* head;
  UiLink<T>* tail;
  int count;

 private:
  cursor_t _cur;
};
