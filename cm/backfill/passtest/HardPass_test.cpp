#include <gtest/gtest.h>
#include "cm/backfill/Hard.h"
TEST(Pass, Links) { Hard h; h.backfillPass(); }
