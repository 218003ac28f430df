#include "core/BTree.h"

#include <vector>

namespace {

void free_subtree(BTreeNode* n) {
    if (!n->leaf())
        for (int i = 0; i <= n->count; ++i)
            free_subtree(n->kids[i]);
    delete n;
}

// Appends one level to a path; false when the vector cannot grow.
bool push(BT_Path::path_t& path, BTreeNode* node, int index) {
    int k = path.size();
    if (path.resize(k + 1) < 0)
        return false;
    path[k] = BT_Path::PList{node, index};
    return true;
}

// Descends from node to the leaf that ends its rightmost (last) or leftmost
// branch, recording each level; false when the path cannot grow.
bool descend(BT_Path::path_t& path, BTreeNode* node, bool rightmost) {
    for (;;) {
        if (node->leaf())
            return push(path, node, rightmost ? node->count - 1 : 0);
        int c = rightmost ? node->count : 0;
        if (!push(path, node, c))
            return false;
        node = node->kids[c];
    }
}

void insert_at(BTreeNode* n, int pos, void* e, BTreeNode* right_kid) {
    for (int j = n->count; j > pos; --j)
        n->elems[j] = n->elems[j - 1];
    n->elems[pos] = e;
    if (!n->leaf()) {
        for (int j = n->count + 1; j > pos + 1; --j)
            n->kids[j] = n->kids[j - 1];
        n->kids[pos + 1] = right_kid;
    }
    ++n->count;
}

// Moves the upper half of an overfull node into right; returns the median.
void* split(BTreeNode* n, BTreeNode* right, int max) {
    int m = max / 2;
    void* median = n->elems[m];
    right->count = n->count - m - 1;
    for (int j = 0; j < right->count; ++j)
        right->elems[j] = n->elems[m + 1 + j];
    if (!n->leaf())
        for (int j = 0; j <= right->count; ++j)
            right->kids[j] = n->kids[m + 1 + j];
    n->count = m;
    return median;
}

// Joins child k, separator k and child k + 1 of p into child k.
void merge(BTreeNode* p, int k) {
    BTreeNode* l = p->kids[k];
    BTreeNode* r = p->kids[k + 1];
    l->elems[l->count] = p->elems[k];
    for (int j = 0; j < r->count; ++j)
        l->elems[l->count + 1 + j] = r->elems[j];
    if (!l->leaf())
        for (int j = 0; j <= r->count; ++j)
            l->kids[l->count + 1 + j] = r->kids[j];
    l->count += 1 + r->count;
    for (int j = k; j < p->count - 1; ++j)
        p->elems[j] = p->elems[j + 1];
    for (int j = k + 1; j < p->count; ++j)
        p->kids[j] = p->kids[j + 1];
    --p->count;
    delete r;
}

// Child c of p takes one element through the separator from its left sibling.
void borrow_left(BTreeNode* p, int c) {
    BTreeNode* n = p->kids[c];
    BTreeNode* l = p->kids[c - 1];
    for (int j = n->count; j > 0; --j)
        n->elems[j] = n->elems[j - 1];
    if (!n->leaf())
        for (int j = n->count + 1; j > 0; --j)
            n->kids[j] = n->kids[j - 1];
    n->elems[0] = p->elems[c - 1];
    if (!n->leaf())
        n->kids[0] = l->kids[l->count];
    ++n->count;
    p->elems[c - 1] = l->elems[l->count - 1];
    --l->count;
}

// Child c of p takes one element through the separator from its right sibling.
void borrow_right(BTreeNode* p, int c) {
    BTreeNode* n = p->kids[c];
    BTreeNode* r = p->kids[c + 1];
    n->elems[n->count] = p->elems[c];
    if (!n->leaf())
        n->kids[n->count + 1] = r->kids[0];
    ++n->count;
    p->elems[c] = r->elems[0];
    for (int j = 0; j < r->count - 1; ++j)
        r->elems[j] = r->elems[j + 1];
    if (!r->leaf())
        for (int j = 0; j < r->count; ++j)
            r->kids[j] = r->kids[j + 1];
    --r->count;
}

}  // namespace

BTree::BTree(compare_t cmp, int max_elements, int min_elements)
    : _compare(cmp), _max(max_elements < 2 ? 2 : max_elements), _min(min_elements),
      _count(0), _root(nullptr) {
    if (_min < 1 || _min > _max / 2)
        _min = _max / 2;
    _root = new BTreeNode(_max, true);
}

BTree::~BTree() { free_subtree(_root); }

int BTree::depth() const {
    int d = 1;
    for (BTreeNode* n = _root; !n->leaf(); n = n->kids[0])
        ++d;
    return d;
}

void* BT_Path::locate_value(path_t& path, void* key, BTree::compare_t cmp) const {
    path.resize(0);
    if (cmp == nullptr)
        cmp = _tree->_compare;
    BTreeNode* n = _tree->_root;
    for (;;) {
        // First position whose element is not below the key.
        int lo = 0, hi = n->count;
        bool equal = false;
        while (lo < hi) {
            int mid = lo + (hi - lo) / 2;
            int c = cmp(n->elems[mid], key);
            if (c < 0) {
                lo = mid + 1;
            } else {
                hi = mid;
                equal = (c == 0);
            }
        }
        if (lo < n->count && equal) {
            if (!push(path, n, lo)) {
                path.resize(0);
                return nullptr;
            }
            return n->elems[lo];
        }
        // A failed search ends in a leaf; its position is stored as -(pos + 1).
        if (!push(path, n, n->leaf() ? -(lo + 1) : lo)) {
            path.resize(0);
            return nullptr;
        }
        if (n->leaf())
            return nullptr;
        n = n->kids[lo];
    }
}

int BT_Path::insert_element(path_t& path, void* obj) const {
    int d = path.size();
    if (d == 0)
        return 0;
    BTreeNode* n = path[d - 1].node;
    int index = path[d - 1].index;
    int pos;
    if (index < 0) {
        pos = -(index + 1);
    } else if (n->leaf()) {
        pos = index;
    } else {
        // Before a matched inner element: after the last element of its left
        // subtree.
        if (!descend(path, n->kids[index], true)) {
            path.resize(d);
            return 0;
        }
        d = path.size();
        n = path[d - 1].node;
        pos = n->count;
        path[d - 1].index = pos;
    }
    if (!n->leaf() || pos > n->count) {
        path.resize(0);
        return 0;
    }

    // Every node the insertion will split is known now: get the new nodes
    // before anything changes, so a failed allocation leaves the tree intact.
    std::vector<BTreeNode*> spare;
    int level = d - 1;
    try {
        while (level >= 0 && path[level].node->count == _tree->_max) {
            spare.push_back(new BTreeNode(_tree->_max, path[level].node->leaf()));
            --level;
        }
        if (level < 0)
            spare.push_back(new BTreeNode(_tree->_max, false));
    } catch (...) {
        for (BTreeNode* s : spare)
            delete s;
        throw;
    }

    insert_at(n, pos, obj, nullptr);
    ++_tree->_count;
    ++_tree->_changes;
    size_t used = 0;
    level = d - 1;
    while (n->count > _tree->_max) {
        BTreeNode* right = spare[used++];
        void* median = split(n, right, _tree->_max);
        if (level == 0) {
            BTreeNode* root = spare[used++];
            root->elems[0] = median;
            root->kids[0] = n;
            root->kids[1] = right;
            root->count = 1;
            _tree->_root = root;
            break;
        }
        BTreeNode* parent = path[level - 1].node;
        insert_at(parent, path[level - 1].index, median, right);
        n = parent;
        --level;
    }
    path.resize(0);
    return 1;
}

void* BT_Path::delete_element(path_t& path) const {
    int d = path.size();
    if (d == 0)
        return nullptr;
    BTreeNode* n = path[d - 1].node;
    int i = path[d - 1].index;
    if (i < 0 || i >= n->count)
        return nullptr;
    void* removed = n->elems[i];
    if (!n->leaf()) {
        // Replace the element by its predecessor, the last of its left subtree.
        if (!descend(path, n->kids[i], true)) {
            path.resize(d);
            return nullptr;
        }
        BTreeNode* leaf = path[path.size() - 1].node;
        n->elems[i] = leaf->elems[leaf->count - 1];
        --leaf->count;
        n = leaf;
    } else {
        for (int j = i; j < n->count - 1; ++j)
            n->elems[j] = n->elems[j + 1];
        --n->count;
    }
    --_tree->_count;
    ++_tree->_changes;

    int level = path.size() - 1;
    while (level > 0 && n->count < _tree->_min) {
        BTreeNode* p = path[level - 1].node;
        int c = path[level - 1].index;
        if (c > 0 && p->kids[c - 1]->count > _tree->_min) {
            borrow_left(p, c);
            break;
        }
        if (c < p->count && p->kids[c + 1]->count > _tree->_min) {
            borrow_right(p, c);
            break;
        }
        merge(p, c > 0 ? c - 1 : c);
        n = p;
        --level;
    }
    BTreeNode* root = _tree->_root;
    if (root->count == 0 && !root->leaf()) {
        _tree->_root = root->kids[0];
        delete root;
    }
    path.resize(0);
    return removed;
}

void* BT_Path::locate_first(path_t& path) const {
    path.resize(0);
    BTreeNode* root = _tree->_root;
    if (root->count == 0)
        return nullptr;
    if (!descend(path, root, false)) {
        path.resize(0);
        return nullptr;
    }
    BTreeNode* leaf = path[path.size() - 1].node;
    return leaf->elems[0];
}

void* BT_Path::locate_prev(path_t& path) const {
    int d = path.size();
    if (d == 0)
        return nullptr;
    BTreeNode* n = path[d - 1].node;
    int i = path[d - 1].index;
    if (i < 0) {
        // After a failed search: the element before the insertion position.
        int p = -(i + 1);
        if (p > 0) {
            path[d - 1].index = p - 1;
            return n->elems[p - 1];
        }
    } else if (!n->leaf()) {
        // Previous is the last element of the subtree left of element i.
        path[d - 1].index = i;
        if (!descend(path, n->kids[i], true)) {
            path.resize(0);
            return nullptr;
        }
        BTreeNode* leaf = path[path.size() - 1].node;
        return leaf->elems[leaf->count - 1];
    } else if (i > 0) {
        path[d - 1].index = i - 1;
        return n->elems[i - 1];
    }
    // The position is the first of its leaf: the previous element is the separator
    // left of the nearest subtree it is not the first of.
    path.resize(--d);
    while (d > 0) {
        BTreeNode* up = path[d - 1].node;
        int c = path[d - 1].index;
        if (c > 0) {
            path[d - 1].index = c - 1;
            return up->elems[c - 1];
        }
        path.resize(--d);
    }
    return nullptr;
}

void* BT_Path::locate_next_across(path_t& path) const {
    int d = path.size();
    if (d == 0)
        return nullptr;
    BTreeNode* n = path[d - 1].node;
    int i = path[d - 1].index;
    if (i < 0) {
        // After a failed search: the element at the insertion position.
        int p = -(i + 1);
        if (p < n->count) {
            path[d - 1].index = p;
            return n->elems[p];
        }
    } else if (!n->leaf()) {
        // Next is the first element of the subtree right of element i.
        path[d - 1].index = i + 1;
        if (!descend(path, n->kids[i + 1], false)) {
            path.resize(0);
            return nullptr;
        }
        BTreeNode* leaf = path[path.size() - 1].node;
        return leaf->elems[0];
    }
    // This node is done (locate_next has taken the step within a leaf): the next element is the separator above it.
    path.resize(--d);
    while (d > 0) {
        BTreeNode* up = path[d - 1].node;
        int c = path[d - 1].index;
        if (c < up->count)
            return up->elems[c];
        path.resize(--d);
    }
    return nullptr;
}
