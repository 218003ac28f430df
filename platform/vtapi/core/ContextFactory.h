// Creators of records by type code, used when a record is read from a stream.
#pragma once

#include <map>
#include <mutex>

class Context;

class ContextFactory {
 public:
  typedef Context* (*Allocator)();

  // Registers (or replaces) the creator of a type code; a null creator removes it.
  void add_context_allocator(int type, Allocator fn);
  // A new record of the type, or null when no creator is registered or it gives none.
  Context* allocate_context(int type);
  int has_allocator(int type);

 private:
  std::mutex _mutex;
  std::map<int, Allocator> _allocators;
};

// The process's factory.
ContextFactory& context_factory();
