#pragma once

#include <memory>

#include "core/BTree.h"
#include "sync/Semaphore.h"
#include "core/SimpleVector.h"

// Whether an index counts references on its objects: types with get_ref and
// rel_ref are counted. A type that has them but is not counted in its indexes
// (the class records) specialises this beside its class.
template <class T>
struct BTreeRefRule {
  static constexpr bool counted = requires(T * o) {
    o->get_ref(static_cast<const char*>(nullptr));
    o->rel_ref(static_cast<const char*>(nullptr));
  };
};

// BTreePath: a search path over one tree, with its own path vector and a lock
// of its own (owners that keep paths lock it themselves).
template <class T, class K>
class BTreePath : public BT_Path {
 public:
  explicit BTreePath(BTree* tree) : BT_Path(tree), _vector(0, 5), _lock(new Semaphore(1, 0, 0)) {}

  BT_Path::path_t& path() { return _vector; }
  Semaphore& lock() { return *_lock; }

 private:
  BT_Path::path_t _vector;
  std::unique_ptr<Semaphore> _lock;
};

// BTreeManager: a keyed index of shared objects, guarded by its own read/write
// lock (the Semaphore base).
//
// Keys are unique; a null key means the object is its own key. The index
// holds one reference on each object in it and a look-up hands the caller one
// more, which the caller releases when done (types whose references are not
// counted get none). Destroying the index releases nothing.
//
// The do_ operations take no lock: the caller holds the index lock in the mode
// the path needs (exclusive for the index's own path, which every search
// writes) or is the index's only user. The others take the lock themselves.
template <class T, class K>
class BTreeManager : public Semaphore {
 public:
  typedef BT_Path::path_t path_t;
  typedef void (*scan_fn)(T*, void*, void*);

  explicit BTreeManager(int (*compare)(void*, void*))
      : Semaphore(1, 0, 0), _tree(compare, 64, 32), _path(&_tree) {}
  ~BTreeManager() override {}

  BTree& tree() { return _tree; }
  BTreePath<T, K>& bt_path() { return _path; }
  int count() const { return _tree.count(); }

  // ---- locked ----

  int enqueue(T* obj, K* key = nullptr) {
    Hold hold(*this, Hold::Exclusive);
    return do_enqueue(_path.path(), obj, key);
  }
  int dequeue(K* key) {
    Hold hold(*this, Hold::Exclusive);
    return do_dequeue(_path.path(), key);
  }
  T* find(K* key) {
    Hold hold(*this, Hold::Exclusive);
    return do_find(_path.path(), key);
  }
  T* find(path_t& path, K* key) {
    Hold hold(*this, Hold::Shared);
    return do_find(path, key);
  }
  // Searches with a path of its own, so readers do not serialise.
  T* find_r(K* key) {
    path_t path(0, 5);
    Hold hold(*this, Hold::Shared);
    return do_find(path, key);
  }
  void scan(scan_fn fn, void* a, void* b) {
    Hold hold(*this, Hold::Exclusive);
    do_scan(_path.path(), fn, a, b);
  }
  void scan(path_t& path, scan_fn fn, void* a, void* b) {
    Hold hold(*this, Hold::Shared);
    do_scan(path, fn, a, b);
  }

  // ---- unlocked ----

  // 1 inserted (the index took a reference), 0 a key equal to it is present.
  int do_enqueue(path_t& path, T* obj, K* key = nullptr) {
    void* search = key != nullptr ? static_cast<void*>(key) : static_cast<void*>(obj);
    if (_path.locate_value(path, search) != nullptr) return 0;
    if (!_path.insert_element(path, obj)) return 0;
    take(obj);
    return 1;
  }
  int do_enqueue(T* obj, K* key = nullptr) { return do_enqueue(_path.path(), obj, key); }

  // 1 removed (the index's reference released), 0 absent.
  int do_dequeue(path_t& path, K* key) {
    T* obj = static_cast<T*>(_path.locate_value(path, key));
    if (obj == nullptr || _path.delete_element(path) == nullptr) return 0;
    release(obj);
    return 1;
  }
  int do_dequeue(K* key) { return do_dequeue(_path.path(), key); }

  // The object with a reference for the caller, or null.
  T* do_find(path_t& path, K* key) {
    T* obj = static_cast<T*>(_path.locate_value(path, key));
    if (obj != nullptr) take(obj);
    return obj;
  }
  T* do_find(K* key) { return do_find(_path.path(), key); }

  // The object of the key, as do_find. Index types whose objects come into
  // being on first look-up, or must be present, replace it (and bring the
  // form without a path back with `using BTreeManager::do_get;`).
  virtual T* do_get(path_t& path, K* key) { return do_find(path, key); }
  T* do_get(K* key) { return do_get(_path.path(), key); }

  // Calls fn(object, a, b) for every object in order; a null fn writes the
  // default listing of each object.
  void do_scan(path_t& path, scan_fn fn, void* a, void* b) {
    for (void* o = _path.locate_first(path); o != nullptr; o = _path.locate_next(path)) {
      if (fn != nullptr)
        fn(static_cast<T*>(o), a, b);
      else
        print_element(static_cast<T*>(o));
    }
  }
  void do_scan(scan_fn fn, void* a, void* b) { do_scan(_path.path(), fn, a, b); }

 protected:
  // One line of the default listing; index types whose objects have one
  // supply it.
  virtual void print_element(T*) {}

  static void take(T* obj) {
    if constexpr (BTreeRefRule<T>::counted) obj->get_ref(static_cast<const char*>(nullptr));
  }
  static void release(T* obj) {
    if constexpr (BTreeRefRule<T>::counted) obj->rel_ref(static_cast<const char*>(nullptr));
  }

 private:
  // The index lock for one locked operation (untraced).
  class Hold {
   public:
    enum Mode { Shared, Exclusive };
    Hold(Semaphore& sem, Mode mode) : _sem(sem) {
      if (mode == Exclusive)
        _sem.p();
      else
        _sem.pr();
    }
    ~Hold() { _sem.v(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Semaphore& _sem;
  };

  BTree _tree;
  BTreePath<T, K> _path;
};
