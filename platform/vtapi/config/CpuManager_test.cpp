/*
 * Sends CPU descriptions through a stream and back into fresh objects, then feeds hand-built
 * records that the readers must refuse, and last compares the listing texts. For the first part
 * roundTrip routes the source, closes the record, opens a second stream on the written bytes and
 * routes the target from it. The tests share these helpers but no state.
 */
#include "config/CpuManager.h"

#include <gtest/gtest.h>

#include "config/McmManager.h"
#include "config/PCoreManager.h"
#include "core/VtStream.h"
#include "core/string.h"

namespace {

// Both ends are included: cpus(4, 7, 8) sets bits 4 to 7 of a set 8 wide.
BitArray cpus(int from, int to, int width) {
  BitArray b(width);
  for (int i = from; i <= to; ++i) b.set(i);
  return b;
}

// The result is copied into a std::string before the local s is destroyed.
std::string text(const BitArray& b) {
  string s;
  return b.to_string(s).c_str();
}

// Writes the record, then reads it back into `into`; the result of the read.
int roundTrip(Context& from, Context& into) {
  VtStream out;
  // Returns -1 when writing or reaching the record fails, which keeps that apart from the 0 of a
  // refused read.
  if (!from.route(out) || !out.endofrecord(1)) return -1;
  VtStream in(out.buffer().data(), out.buffer().size());
  if (!in.skiprecord()) return -1;
  return into.route(in);
}

TEST(CpuModelRouting, DescriptionsRoundTrip) {
  CpuManager c;
  c.setAvailCpus(cpus(0, 7, 8));
  CpuManager c2;
  ASSERT_EQ(roundTrip(c, c2), 1);
  EXPECT_EQ(c2.cpuCount(), 8);
  EXPECT_EQ(text(c2.availCpus()), "0-7");

  McmManager m;
  for (int i = 0; i < 2; ++i) {
    VtMcm* x = new VtMcm();
    x->setMcmId(i);
    // Gives MCM 0 the CPUs 0-3 and MCM 1 the CPUs 4-7.
    x->setCpus(cpus(4 * i, 4 * i + 3, 8));
    m.addMcm(x);
  }
  McmManager m2;
  m2.addMcm(new VtMcm());   // replaced by what is read
  ASSERT_EQ(roundTrip(m, m2), 1);
  ASSERT_EQ(m2.count(), 2);
  EXPECT_EQ(m2.mcm(1)->mcmId(), 1);
  EXPECT_EQ(text(m2.mcm(1)->cpus()), "4-7");
  EXPECT_EQ(m2.getMCM(0), m2.mcm(0));

  PCoreManager p;
  VtPCore* core = new VtPCore();
  core->setCoreId(3);
  core->setCpus(cpus(2, 3, 8));
  p.addCore(core);
  PCoreManager p2;
  ASSERT_EQ(roundTrip(p, p2), 1);
  ASSERT_EQ(p2.count(), 1);
  EXPECT_EQ(p2.core(0)->coreId(), 3);
  EXPECT_EQ(text(p2.core(0)->cpus()), "2-3");
}

TEST(CpuModelRouting, OversizedOrForeignDescriptionsFailTheRecord) {
  // More MCMs than a description may carry: refused before anything is made.
  VtStream out;
  // The count is one above the limit, and the record closes without a single MCM after it.
  int type = VT_TYPE_CPU_MANAGER, id = VT_MCM_MANAGER_MCMS, n = McmManager::MAX_MCMS + 1;
  out.route(type);
  out.route(id);
  out.route(n);
  out.endofrecord(1);
  VtStream in(out.buffer().data(), out.buffer().size());
  in.skiprecord();
  McmManager m;
  EXPECT_EQ(m.route(in), 0);
  EXPECT_EQ(m.count(), 0);

  // A core read where an MCM is expected.
  McmManager mixed;
  VtStream out2;
  int count = 1, core_type = VT_TYPE_PCORE, end = -1;
  out2.route(type);
  out2.route(id);
  out2.route(count);
  out2.route(core_type);
  out2.route(end);
  out2.route(end);
  out2.endofrecord(1);
  VtStream in2(out2.buffer().data(), out2.buffer().size());
  in2.skiprecord();
  EXPECT_EQ(mixed.route(in2), 0);
  // The refused element must not be left in the list.
  EXPECT_EQ(mixed.count(), 0);

  // An unknown field.
  CpuManager c;
  VtStream out3;
  // CpuManager::decode accepts one field id and this is not it, so the read returns 0.
  int other = 56999;
  out3.route(type);
  out3.route(other);
  out3.endofrecord(1);
  VtStream in3(out3.buffer().data(), out3.buffer().size());
  in3.skiprecord();
  EXPECT_EQ(c.route(in3), 0);
}

TEST(CpuModelTexts, CpuManagerAndMcmLines) {
  CpuManager m;
  // The old text must vanish, since CpuManager::to_string replaces its argument.
  string out("old");
  EXPECT_STREQ(m.to_string(out).c_str(), "<>");
  BitArray b = cpus(0, 3, 8);
  b.set(6);
  m.setAvailCpus(b);
  EXPECT_STREQ(m.to_string(out).c_str(), "<0-3,6>");
  VtMcm x;
  x.setMcmId(2);
  x.setCpus(cpus(4, 5, 8));
  // VtMcm::to_string appends instead: the first line stays and the new one is indented by 2.
  string lines("MCM1: 0-3\n");
  x.to_string(lines, 2);
  EXPECT_STREQ(lines.c_str(), "MCM1: 0-3\n  MCM2: 4-5\n");
}

}  // namespace
