#ifndef VT_CORE_BTREE_H
#define VT_CORE_BTREE_H

#include <cstdint>

#include "core/SimpleVector.h"

// BTree: an ordered tree (a B-tree) of object pointers, ordered by a
// comparison function. BT_Path searches, walks and changes a tree through a
// caller's path vector, a SimpleVector<BT_Path::PList>.
//
// The comparison is called as cmp(object in the tree, searched key) and returns
// a negative number, 0 for equal, or a positive number. The tree never owns,
// references or deletes the objects it holds; it frees only its nodes.
//
// Nodes hold between min_elements and max_elements objects (the root may hold
// fewer); the keyed indexes build theirs with 64 and 32.

// A node holds up to max_elements objects, with room for one more while it is
// being split; an inner node has count + 1 children.
struct BTreeNode {
    BTreeNode(int max, bool leaf)
        : count(0), elems(new void*[max + 1]), kids(leaf ? nullptr : new BTreeNode*[max + 2]) {}
    ~BTreeNode() {
        delete[] elems;
        delete[] kids;
    }
    BTreeNode(const BTreeNode&) = delete;
    BTreeNode& operator=(const BTreeNode&) = delete;

    bool leaf() const { return kids == nullptr; }

    int count;
    void** elems;
    BTreeNode** kids;
};

class BTree {
public:
    typedef int (*compare_t)(void*, void*);

    BTree(compare_t cmp, int max_elements = 64, int min_elements = 32);
    BTree(const BTree&) = delete;
    BTree& operator=(const BTree&) = delete;
    virtual ~BTree();

    int count() const { return _count; }
    // Inserts and deletes made so far: a path kept while this stays the same still
    // stands where it was.
    uint64_t changes() const { return _changes; }
    compare_t compare() const { return _compare; }
    int max_elements() const { return _max; }
    int min_elements() const { return _min; }

    // Levels from the root to the leaves: 1 for a tree that fits in its root.
    int depth() const;

private:
    friend class BT_Path;

    compare_t _compare;
    int32_t _max;
    int32_t _min;
    int32_t _count;
    BTreeNode* _root;
    uint64_t _changes = 0;
};

// BT_Path: the search path operations over one tree.
//
// A path vector records, from the root down, the node and the position at each
// level of the last search or step of a walk. The operations change only the
// vector they are given (and the tree, for insert and delete), so many threads
// may search one tree at once with vectors of their own while nobody changes it.
//
// - locate_value records the position of the match, or the position where the
//   key would be inserted.
// - insert_element inserts at the position recorded by the preceding search
//   (before an equal element when that search matched); delete_element removes
//   the element a successful search or a walk stands on. Both leave the path
//   without a position: a walk that changes the tree starts again with
//   locate_first or a new search.
// - locate_first and locate_next walk the tree in ascending order; after a
//   failed search, locate_next gives the first element above the key;
//   locate_prev walks from a position in descending order.
class BT_Path {
public:
    // One level of a path: a node and the position in it.
    struct PList {
        BTreeNode* node;
        int index;
    };
    typedef SimpleVector<PList> path_t;

    explicit BT_Path(BTree* tree) : _tree(tree) {}
    virtual ~BT_Path() {}

    BTree* tree() const { return _tree; }

    // The element equal to key, or null; the path records the position either
    // way. A null cmp uses the tree's comparison.
    void* locate_value(path_t& path, void* key, BTree::compare_t cmp = nullptr) const;

    // 1 when obj was inserted at the recorded position, 0 when the path
    // records none.
    int insert_element(path_t& path, void* obj) const;

    // The element removed from the recorded position, or null when the path
    // does not stand on an element.
    void* delete_element(path_t& path) const;

    // The first element in order, or null for an empty tree.
    void* locate_first(path_t& path) const;

    // The element after the path's position, or null at the end (and for a
    // path without a position).
    void* locate_next(path_t& path) const {
        // Within a leaf the next element is beside the position.
        if (path.size() > 0) {
            PList& at = path[path.size() - 1];
            if (at.index >= 0 && at.node->leaf() && at.index + 1 < at.node->count)
                return at.node->elems[++at.index];
        }
        return locate_next_across(path);
    }

    // The element before the path's position, or null at the start (and for a
    // path without a position); after a failed search, the last element below
    // the key. locate_prev and locate_next may alternate on one path.
    void* locate_prev(path_t& path) const;

private:
    // locate_next when the position is not inside a leaf with more elements.
    void* locate_next_across(path_t& path) const;

    BTree* _tree;
};

#endif
