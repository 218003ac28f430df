#include "cm/queues/insert_context.h"

#include <cstdio>

#include "core/Context.h"
#include "log/VtAssert.h"
#include "core/SimpleVector.h"

void insert_context(Context* ctx, void* vector, void* unused) {
  if (ctx == nullptr || vector == nullptr || unused != nullptr) {
    char msg[160];
    snprintf(msg, sizeof msg, "Invalid entry to insert_context (%p %p %p).", static_cast<void*>(ctx), vector,
             unused);
    VT_FATAL(msg);
  }
  ctx->get_ref(nullptr);
  static_cast<SimpleVector<Context*>*>(vector)->insert(ctx);
}
