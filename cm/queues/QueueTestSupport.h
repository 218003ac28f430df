// Test support of the queues: the user, group and class records live as long as the
// process, but the process-wide lists are torn down at exit without them. A test that
// ends its cm keeps them reachable from here, so that leak checks see them as live.
#pragma once

#include <vector>

#include "cm/frame/cm.h"
#include "cm/queues/ClassRec.h"

namespace vt_test {

inline void keep_records(cm* c) {
  static std::vector<void*>* keep = new std::vector<void*>();
  c->classpath.scan([](ClassRec* r, void* v, void*) { static_cast<std::vector<void*>*>(v)->push_back(r); }, keep,
                    nullptr);
  BT_Path::path_t path(0, 5);
  for (void* r = cm::userpath.locate_first(path); r; r = cm::userpath.locate_next(path)) keep->push_back(r);
  for (void* r = cm::grouppath.locate_first(path); r; r = cm::grouppath.locate_next(path)) keep->push_back(r);
}

}  // namespace vt_test
