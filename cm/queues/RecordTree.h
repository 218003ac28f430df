// RecordTree: an ordered tree of pointers that a record owns, with its search path and
// its lock (count 1). It holds no references; the records' users guard it with the
// "Update Queues" lock, so its own operations take no lock.
#pragma once

#include "core/BTree.h"
#include "sync/Semaphore.h"

class RecordTree {
 public:
  explicit RecordTree(BTree::compare_t cmp) : _tree(cmp, 64, 32), _path(&_tree), _vec(0, 5), _lock(1, 0, 0) {}
  RecordTree(const RecordTree&) = delete;
  RecordTree& operator=(const RecordTree&) = delete;

  int count() const { return _tree.count(); }
  // The element whose key equals key, or null.
  void* find(void* key) { return _path.locate_value(_vec, key); }
  // 1 inserted, 0 an element with an equal key is there (nothing changed).
  int insert(void* obj, void* key = nullptr) {
    if (_path.locate_value(_vec, key ? key : obj) != nullptr) return 0;
    return _path.insert_element(_vec, obj);
  }
  // 1 removed, 0 absent.
  int remove(void* key) {
    if (_path.locate_value(_vec, key) == nullptr) return 0;
    return _path.delete_element(_vec) != nullptr ? 1 : 0;
  }
  // Walk in order: first(), then next() until null; the tree must not change meanwhile.
  void* first() { return _path.locate_first(_vec); }
  void* next() { return _path.locate_next(_vec); }

  // A walk on a path of one's own, which other uses of the tree leave alone (readers
  // sharing a read lock each walk their own): first stands on the first element, locate
  // stands on the element equal to key (null when none; next and prev then give the
  // neighbours of where it would be), next and prev step from there.
  void* first(BT_Path::path_t& path) { return _path.locate_first(path); }
  void* locate(BT_Path::path_t& path, void* key) { return _path.locate_value(path, key); }
  void* next(BT_Path::path_t& path) { return _path.locate_next(path); }
  void* prev(BT_Path::path_t& path) { return _path.locate_prev(path); }

  Semaphore& lock() { return _lock; }
  // The tree's search structure, for a caller that rewrites its elements in place (the
  // same members in an order it has worked out); the tree must not change meanwhile.
  BT_Path& bt_path() { return _path; }

 private:
  BTree _tree;
  BT_Path _path;
  BT_Path::path_t _vec;
  Semaphore _lock;
};
