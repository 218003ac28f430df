// insert_context: scan callback that collects records into a SimpleVector<Context*>
// (the second argument), taking one reference on each.
#pragma once

class Context;

void insert_context(Context* ctx, void* vector, void* unused);
