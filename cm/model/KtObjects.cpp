/*
 * Keeps the one KtObjects in a function-local static, built at the first call.
 */
#include "cm/model/KtObjects.h"

KtObjects& kt_objects() {
  static KtObjects objects;
  return objects;
}
