#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <new>
#include <vector>

#include "core/string.h"
#include "util/delete_functor.h"

// Hash of a key, unsigned 32-bit with wrap-around. Key types beside their own
// class add a specialization (a VtAdapter* hashes its adapter name).
template <class K>
struct hashfunction;

template <>
struct hashfunction<int> {
  uint32_t operator()(const int& key) const { return static_cast<uint32_t>(key); }
};

// h = 5 x h + c over the bytes of the text; the empty text hashes to 0.
template <>
struct hashfunction<string> {
  uint32_t operator()(const string& key) const {
    uint32_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key.c_str()); *p; ++p)
      h = 5 * h + *p;
    return h;
  }
};

// One entry: key, value and the stored hash of the key.
template <class K, class V>
struct HashNode {
  K key;
  V value;
  uint32_t hash;
};

// The entries of one bucket, in the order they were appended.
template <class K, class V>
struct HashBucket {
  std::list<HashNode<K, V>*> nodes;
};

// Bucket counts of Hashtable, ascending.
inline constexpr uint32_t hashtable_primes[] = {
    17u,        47u,        113u,       383u,       743u,        1583u,      3191u,
    6113u,      12281u,     24499u,     49019u,     98507u,      190063u,    394981u,
    787333u,    1574393u,   3148697u,   6291431u,   12382907u,   26165849u,  50131667u,
    101131577u, 203007929u, 406572913u, 811482053u, 1624299623u, 3246913403u};

// Hashtable: chained hash table with prime bucket counts, growth by a load
// factor and iteration in bucket order (then in order of appending).
//
// The table owns its nodes and buckets, never what a pointer value points to.
// Buckets are made only when an entry lands in them; the last slot always holds
// a bucket, whose list end marks the end of iteration. No lock of its own.
template <class K, class V, class H = hashfunction<K>, class E = std::equal_to<K>>
class Hashtable {
 public:
  typedef HashNode<K, V> node_t;
  typedef HashBucket<K, V> bucket_t;

  class iterator {
   public:
    typedef std::forward_iterator_tag iterator_category;
    typedef node_t value_type;
    typedef std::ptrdiff_t difference_type;
    typedef node_t* pointer;
    typedef node_t& reference;

    iterator() : _index(0), _table(nullptr) {}

    node_t& operator*() const { return **_pos; }
    node_t* operator->() const { return *_pos; }

    iterator& operator++() {
      ++_pos;
      if (_pos == _table->_buckets[_index]->nodes.end()) *this = _table->first_from(_index + 1);
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }

    bool operator==(const iterator& o) const {
      if (_table != o._table || _index != o._index) return false;
      return _table == nullptr || _index == _table->_buckets.size() || _pos == o._pos;
    }
    bool operator!=(const iterator& o) const { return !(*this == o); }

   private:
    friend class Hashtable;
    iterator(typename std::list<node_t*>::iterator pos, size_t index, const Hashtable* table)
        : _pos(pos), _index(index), _table(table) {}

    typename std::list<node_t*>::iterator _pos;
    size_t _index;
    const Hashtable* _table;
  };

  static constexpr uint32_t max_buckets = 1073741823u;

  // The bucket count is the first prime not below size (taken as unsigned);
  // none, or one above max_buckets, raises std::bad_alloc.
  Hashtable(int size = 19, float load_factor = 0.75f)
      : _count(0), _load_factor(load_factor), _limit(0), _end_bucket(nullptr) {
    uint32_t n = prime_not_below(static_cast<uint32_t>(size));
    _buckets.assign(n, nullptr);
    _end_bucket = new bucket_t;
    _buckets[n - 1] = _end_bucket;
    _limit = limit_for(n);
  }

  Hashtable(const Hashtable&) = delete;
  Hashtable& operator=(const Hashtable&) = delete;

  virtual ~Hashtable() {
    clear();
    for (bucket_t*& b : _buckets) {
      delete b;
      b = nullptr;
    }
  }

  // Grows first (for count + 1), then replaces the value of an equal key or
  // appends a new entry to the key's bucket.
  void insert(const K& key, const V& value) {
    resize(static_cast<uint32_t>(_count) + 1);
    uint32_t h = _hash(key);
    bucket_t*& b = _buckets[h % _buckets.size()];
    if (b == nullptr) b = new bucket_t;
    for (node_t* n : b->nodes) {
      if (_equal(n->key, key)) {
        n->value = value;
        return;
      }
    }
    node_t* n = new node_t{key, value, h};
    try {
      b->nodes.push_back(n);
    } catch (...) {
      delete n;
      throw;
    }
    ++_count;
  }

  iterator find(const K& key) {
    uint32_t h = _hash(key);
    size_t index = h % _buckets.size();
    bucket_t* b = _buckets[index];
    if (b != nullptr)
      for (auto it = b->nodes.begin(); it != b->nodes.end(); ++it)
        if (_equal((*it)->key, key)) return iterator(it, index, this);
    return end();
  }

  // Removes the entry of key; its bucket stays, even when empty.
  void erase(const K& key) {
    iterator it = find(key);
    if (it == end()) return;
    delete *it._pos;
    _buckets[it._index]->nodes.erase(it._pos);
    --_count;
  }

  // Grows to the next prime when n is not below the limit. Nodes move by
  // their stored hash; a failed growth leaves the table unchanged.
  void resize(uint32_t n) {
    if (n < _limit) return;
    uint32_t nb = prime_not_below(static_cast<uint32_t>(_buckets.size()) + 1);
    std::vector<bucket_t*> fresh(nb, nullptr);
    try {
      for (bucket_t* old : _buckets) {
        if (old == nullptr) continue;
        for (node_t* node : old->nodes) {
          bucket_t*& b = fresh[node->hash % nb];
          if (b == nullptr) b = new bucket_t;
          b->nodes.push_back(node);
        }
      }
      if (fresh[nb - 1] == nullptr) fresh[nb - 1] = new bucket_t;
    } catch (...) {
      for (bucket_t* b : fresh) delete b;
      throw;
    }
    for (bucket_t* old : _buckets) delete old;
    _buckets.swap(fresh);
    _end_bucket = _buckets[nb - 1];
    _limit = limit_for(nb);
  }

  iterator begin() const { return first_from(0); }
  iterator end() const { return iterator(_end_bucket->nodes.end(), _buckets.size(), this); }

  // Frees every entry; the buckets, the bucket count and the limit stay.
  void clear() {
    for (bucket_t* b : _buckets) {
      if (b == nullptr) continue;
      std::for_each(b->nodes.begin(), b->nodes.end(), delete_functor<node_t*>());
      b->nodes.clear();
    }
    _count = 0;
  }

  int count() const { return _count; }
  uint32_t bucket_count() const { return static_cast<uint32_t>(_buckets.size()); }
  uint32_t limit() const { return _limit; }

 private:
  static uint32_t prime_not_below(uint32_t n) {
    for (uint32_t p : hashtable_primes) {
      if (p >= n) {
        if (p > max_buckets) break;
        return p;
      }
    }
    throw std::bad_alloc();
  }

  // Bucket count times the load factor, truncated, in double precision.
  uint32_t limit_for(uint32_t nb) const {
    double l = static_cast<double>(nb) * static_cast<double>(_load_factor);
    if (!(l > 0.0)) return 0;
    if (l >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(l);
  }

  // The first entry of the first non-empty bucket at or after index.
  iterator first_from(size_t index) const {
    for (size_t i = index; i < _buckets.size(); ++i) {
      bucket_t* b = _buckets[i];
      if (b != nullptr && !b->nodes.empty()) return iterator(b->nodes.begin(), i, this);
    }
    return end();
  }

  std::vector<bucket_t*> _buckets;
  int32_t _count;
  float _load_factor;
  uint32_t _limit;
  H _hash;
  E _equal;
  bucket_t* _end_bucket;
};
