/*
 * Keeps sets of discrete units by storage slot, while callers name spaces by index; each access
 * maps the index through the shared VirtualSpaces. space() adds sets up to the slot it needs,
 * whereas usedInRange() passes over slots not stored.
 */
#include "cm/model/ResourceAmountDiscrete.h"

ResourceAmountDiscrete::ResourceAmountDiscrete() : _spaces(virtual_spaces()) {
  _amounts[0] = BitArray();
  for (int32_t s = 1; s < _spaces->count(); ++s) _amounts[s] = BitArray();
}

BitArray& ResourceAmountDiscrete::space(int32_t i) {
  int32_t slot = _spaces->slot(i);
  while (_amounts.size() <= slot) _amounts[_amounts.size()] = BitArray(_real.size());
  return _amounts[slot];
}

BitArray ResourceAmountDiscrete::usedInRange() const {
  BitArray u(_real.size());
  for (int32_t i = _spaces->first(); i <= _spaces->last(); ++i) {
    int32_t slot = _spaces->slot(i);
    if (slot >= 0 && slot < _amounts.size()) u |= _amounts[slot];
  }
  return u;
}

// The real set grows first because space() sizes the sets it adds by it. Nothing shrinks: sets of
// n bits or more stay as they are.
void ResourceAmountDiscrete::widen(int n) {
  if (_real.size() < n) _real.resize(n);
  for (int32_t s = 0; s < _spaces->count(); ++s) {
    BitArray& b = space(s);
    if (b.size() < n) b.resize(n);
  }
  if (_requirement.size() < n) _requirement.resize(n);
}
