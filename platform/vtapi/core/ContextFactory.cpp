/*
 * Maps type codes to creator functions under one mutex, and makes records through them.
 */
#include "core/ContextFactory.h"

#include "core/Context.h"

void ContextFactory::add_context_allocator(int type, Allocator fn) {
  std::lock_guard<std::mutex> g(_mutex);
  if (fn)
    _allocators[type] = fn;
  else
    _allocators.erase(type);
}

Context* ContextFactory::allocate_context(int type) {
  Allocator fn = nullptr;
  {
    std::lock_guard<std::mutex> g(_mutex);
    auto it = _allocators.find(type);
    if (it != _allocators.end()) fn = it->second;
  }
  // Called after the lock is released, so a creator may itself use the factory without
  // deadlocking.
  return fn ? fn() : nullptr;
}

int ContextFactory::has_allocator(int type) {
  std::lock_guard<std::mutex> g(_mutex);
  return _allocators.count(type) ? 1 : 0;
}

ContextFactory& context_factory() {
  // Never deleted, so static destructors can still use it.
  static ContextFactory* f = new ContextFactory();
  return *f;
}
