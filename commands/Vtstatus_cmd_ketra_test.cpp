/*
 * Checks the text printed by the Ketra displays against strings written out by hand. Small
 * builders fill status records, machine2x2x2 joins them into a sample machine, and capture runs
 * one display and returns what it printed. Tests that need a variation change their own copy of
 * the sample before the display runs. Apart from the map width test, which searches for one border
 * line, the output is compared whole, so a changed column width or trailing blank fails here.
 */
#include "commands/Vtstatus_cmd_ketra.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/CmFile.h"
#include "commands/Vtstatus_cmd_globals.h"
#include "tests/support/VtTestSupport.h"

namespace {

// Joins the captured pieces without adding a separator, so each newline in the result was printed
// by the display itself.
template <typename F>
std::string capture(F f) {
  // Set before f runs, because the messages for empty lists are expected to begin with this name
  // and a colon.
  MyName = "vtstatus";
  vt_test::PrinterCapture cap;
  f();
  cap.stop();
  std::string out;
  for (const std::string& l : cap.lines) out += l;
  return out;
}

KtStatusBP bp(const char* id, int x, int y, int z) {
  KtStatusBP b;
  b.id = id;
  b.state = "UP";
  b.partitionState = "FREE";
  b.x = x;
  b.y = y;
  b.z = z;
  b.memory = 512;
  b.ioNodes = 8;
  return b;
}

// Sets name, state text and state code together. The code matters as much as the name, since the
// map ignores a partition name whose code is 0.
void inPartition(KtStatusBP& b, const char* partition) {
  b.partition = partition;
  b.partitionState = "READY";
  b.partitionStateCode = 2;
}

// An empty partition name gives a free wire with code 0, and any other name a READY one with code
// 2. The long report prints the free wire's state as NONE, not as the FREE stored here.
KtStatusWire wire(const char* id, const char* partition) {
  KtStatusWire w;
  w.id = id;
  w.state = "UP";
  w.fromComponent = "X_R000";
  w.fromPort = "S2";
  w.toComponent = "X_R100";
  w.toPort = "S3";
  w.partition = partition;
  w.partitionState = *partition ? "READY" : "FREE";
  w.partitionStateCode = *partition ? 2 : 0;
  return w;
}

// The 2x2x2 machine of 8x8x8 c-nodes: R000 and R100 in P1 (booted), R011 split into small
// partitions, the rest free; wires of P2, P1 and none.
KtStatusMachine machine2x2x2() {
  KtStatusMachine m;
  m.name = "KT2";
  m.bpX = m.bpY = m.bpZ = 2;
  m.cnodeX = m.cnodeY = m.cnodeZ = 8;
  m.inQueue = 3;
  m.running = 1;
  const char* ids[8] = {"R000", "R100", "R010", "R110", "R001", "R101", "R011", "R111"};
  // The bits of i are the coordinates: bit 0 is x, bit 1 is y and bit 2 is z. For i = 6 that gives
  // x=0, y=1, z=1, which matches R011, so the order of ids must follow this count.
  for (int i = 0; i < 8; ++i) m.bps.push_back(bp(ids[i], i & 1, (i >> 1) & 1, (i >> 2) & 1));
  inPartition(m.bps[0], "P1");
  inPartition(m.bps[1], "P1");
  m.bps[6].subdivided = m.bps[6].sdb = 1;
  // Listed out of order on purpose for the sort: the report must give W2 (P2), then W0 and W1
  // (P1), then W3, whose empty partition name comes last in descending order.
  m.wires = {wire("W3", ""), wire("W1", "P1"), wire("W2", "P2"), wire("W0", "P1")};
  return m;
}

TEST(VtstatusKetra, ShortLineOfTheMachine) {
  const KtStatusMachine m = machine2x2x2();
  // The c-node column is base partitions times c-nodes on each axis, here 2 * 8 = 16.
  EXPECT_EQ(capture([&] { DisplayKetraShortFormat(m); }),
            "Name         Base Partitions c-nodes    InQ Run\n"
            "KT2          2x2x2           16x16x16     3   1\n");
}

TEST(VtstatusKetra, LongReportMapsEachZPlaneAndOrdersTheWires) {
  const KtStatusMachine m = machine2x2x2();
  const std::string wires =
      "\t-- list of wires --\n"
      "Wire Id: W2\n  Wire State: UP\n  FromComponent=X_R000 FromPort=S2\n  ToComponent=X_R100 ToPort=S3\n"
      "  PartitionState=READY Partition=P2\n"
      "Wire Id: W0\n  Wire State: UP\n  FromComponent=X_R000 FromPort=S2\n  ToComponent=X_R100 ToPort=S3\n"
      "  PartitionState=READY Partition=P1\n"
      "Wire Id: W1\n  Wire State: UP\n  FromComponent=X_R000 FromPort=S2\n  ToComponent=X_R100 ToPort=S3\n"
      "  PartitionState=READY Partition=P1\n"
      "Wire Id: W3\n  Wire State: UP\n  FromComponent=X_R000 FromPort=S2\n  ToComponent=X_R100 ToPort=S3\n"
      "  PartitionState=NONE Partition=NONE\n";
  // Planes run from the highest Z down and rows from the highest Y down, so R000 ends up at the
  // bottom left of the last plane. The node total is 16 * 16 * 16 = 4096. The split R011 shows
  // <sdb> and a star where the others show a state and a partition.
  EXPECT_EQ(capture([&] { DisplayKetraLongFormat(m); }),
            "\tTotal Ketra Base Partitions  8\n"
            "\tTotal Ketra Compute Nodes    4096\n"
            "\tMachine Size in Base Partitons   X=2 Y=2 Z=2\n"
            "\tMachine Size in Compute Nodes    X=16 Y=16 Z=16\n"
            "\n"
            "\t-- list of base partitions --\n"
            "Z = 1\n"
            "=====\n"
            "   +-------------------------+\n"
            "   |        R011|        R111|\n"
            " 1 |       <sdb>|      <none>|\n"
            "   |          * |      <none>|\n"
            "   |-------------------------|\n"
            "   |        R001|        R101|\n"
            " 0 |      <none>|      <none>|\n"
            "   |      <none>|      <none>|\n"
            "   +-------------------------+\n"
            "\n"
            "Z = 0\n"
            "=====\n"
            "   +-------------------------+\n"
            "   |        R010|        R110|\n"
            " 1 |      <none>|      <none>|\n"
            "   |      <none>|      <none>|\n"
            "   |-------------------------|\n"
            "   |        R000|        R100|\n"
            " 0 |       READY|       READY|\n"
            "   |          P1|          P1|\n"
            "   +-------------------------+\n"
            "\n" + wires);
}

// The cell width follows the longest BP or held partition name (at least 13); a free BP's
// stale partition name does not count.
TEST(VtstatusKetra, MapCellWidth) {
  struct Case {
    const char* partition;
    int state;
    // The width is the longest name plus 3, but at least 13. The 12 characters of P23456789012
    // give 15 and a border of 31; the 16 characters of the last name give 19 and 39. With state 0
    // the same 12 characters leave the border at 27.
    size_t border;   // 2 * width + 1
  } cases[] = {{"", 0, 27}, {"P23456789012", 2, 31}, {"P23456789012", 0, 27}, {"P234567890123456", 3, 39}};
  for (const Case& c : cases) {
    KtStatusMachine m = machine2x2x2();
    m.wires.clear();
    m.bps[0].partition = c.partition;
    m.bps[0].partitionStateCode = c.state;
    const std::string out = capture([&] { DisplayKetraLongFormat(m); });
    // The border size counts both plus signs, hence two dashes fewer.
    const std::string border = "   +" + std::string(c.border - 2, '-') + "+\n";
    EXPECT_NE(out.find(border), std::string::npos) << c.partition << " " << c.state;
  }
}

TEST(VtstatusKetra, BasePartitionBlocks) {
  KtStatusMachine m = machine2x2x2();
  KtStatusBP split = m.bps[6];
  KtStatusNodeCard busy;
  busy.id = "N00";
  busy.state = "UP";
  busy.quarter = "Q1";
  busy.sdb = 1;
  busy.partition = "S1";
  busy.partitionState = "READY";
  busy.ioNodes = {{"J00", "10.0.6.1", "S1", "READY"}, {"J01", "10.0.6.2", "", "FREE"}};
  // Copied from the busy card, so it still holds two I/O nodes. The expected text lists none under
  // N01, which shows that a card's I/O nodes are printed only while its sdb is set.
  KtStatusNodeCard free = busy;
  free.id = "N01";
  free.sdb = 0;
  free.partition = "";
  free.partitionState = "FREE";
  split.nodeCards = {busy, free};
  KtStatusBP drained = m.bps[7];
  drained.drained = 1;
  // The braces copy all three elements before the assignment replaces the vector, so m.bps[0] may
  // be read here.
  m.bps = {m.bps[0], split, drained};
  EXPECT_EQ(capture([&] { DisplayKetraBasePartitions(m); }),
            "Base Partition Id: R000\n  Base Partition State: UP\n  Location: (0,0,0)\n  C-node Memory: 512 mb\n"
            "  Number of IONodes: 8\n  Sub Divided Busy: False\n  PartitionState=READY Partition=P1\n\n"
            "Base Partition Id: R011\n  Base Partition State: UP\n  Location: (0,1,1)\n  C-node Memory: 512 mb\n"
            "  Number of IONodes: 8\n  Sub Divided Busy: True\n  Node Card List:\n"
            "    NodeCardId=N00      NodeCardState=UP    Quarter=Q1 SubDividedBusy=True\n"
            "      IONodeId=J00      IPAddress=10.0.6.1        PartitionState=READY Partition=S1\n"
            "      IONodeId=J01      IPAddress=10.0.6.2        PartitionState=NONE  Partition=NONE\n"
            "    NodeCardId=N01      NodeCardState=UP    Quarter=Q1 PartitionState=NONE  Partition=NONE\n\n"
            "Base Partition Id: R111\n  Base Partition State: UP (drained) \n  Location: (1,1,1)\n"
            "  C-node Memory: 512 mb\n  Number of IONodes: 8\n  Sub Divided Busy: False\n"
            "  PartitionState=NONE Partition=NONE\n\n");
  m.bps.clear();
  EXPECT_EQ(capture([&] { DisplayKetraBasePartitions(m); }),
            "vtstatus: There is currently no base partition status to report.\n");
}

// The machine generation by name decides the mode and image lines; a small partition lists
// its node cards.
TEST(VtstatusKetra, PartitionBlocks) {
  // Carries the images of both machine generations and a mode, so a line chosen for the wrong
  // generation would show up in the comparison.
  KtStatusPartition p;
  p.id = "VT26122812000001";
  p.type = "HPC";
  p.state = "READY";
  p.description = "Vantrel Partition";
  p.owner = "erin";
  p.users = {"erin", "fred"};
  p.connection = "MESH";
  p.mode = "COPROCESSOR";
  p.size = 1024;
  p.shapeX = 2;
  p.shapeY = 1;
  p.shapeZ = 1;
  p.ioNodeCount = 16;
  p.ioNodes = {"J00", "J01"};
  p.mloaderImage = "mloader.2";
  p.cnLoadImage = "cnk.2";
  p.ioLoadImage = "ioload.2";
  p.zezizImage = "daxim.2";
  p.linuxImage = "linux.2";
  p.ramDiskImage = "ramdisk.2";
  p.bps = {"R000", "R100"};
  const std::string head =
      "Partition Id: VT26122812000001\n  Partition Type: HPC\n  Partition State: READY\n"
      "  Description: Vantrel Partition\n  Owner: erin\n  Users: erin fred \n  Connection: MESH\n"
      "  Size: 1024\n  Shape: 2x1x1\n  Number of IONodes: 16\n";
  struct Case {
    const char* name;
    int small;
    std::string middle, tail;
  } cases[] = {
      {"KT2", 0, "  IONodes / Base Partition: J00 J01 \n  MloaderImage: mloader.2\n  CnLoadImage: cnk.2\n"
                 "  IoLoadImage: ioload.2\n",
       "  Small Partitions: False\n  Base Partition List: R000 R100 \n\n"},
      {"ktl1", 0, "  Mode: COPROCESSOR\n  MloaderImage: mloader.2\n  ZezizImage: daxim.2\n  LinuxImage: linux.2\n"
                  "  RamDiskImage: ramdisk.2\n",
       "  Small Partitions: False\n  Base Partition List: R000 R100 \n\n"},
      {"KT2", 1, "  IONodes / Base Partition: J00 J01 \n  MloaderImage: mloader.2\n  CnLoadImage: cnk.2\n"
                 "  IoLoadImage: ioload.2\n",
       "  Small Partitions: True\n  Base Partition List: R000 R100 \n  Node Card List: N00 N01 \n\n"},
  };
  for (const Case& c : cases) {
    KtStatusMachine m;
    m.name = c.name;
    KtStatusPartition q = p;
    q.small = c.small;
    // Node cards are present in all cases, so the two with small = 0 prove that the flag, not a
    // filled list, brings out the Node Card List line.
    q.nodeCards = {"N00", "N01"};
    m.partitions = {q};
    EXPECT_EQ(capture([&] { DisplayKetraPartitions(m); }), head + c.middle + c.tail) << c.name << c.small;
  }
  // A machine without partitions gives one message in place of blocks.
  KtStatusMachine none;
  EXPECT_EQ(capture([&] { DisplayKetraPartitions(none); }),
            "vtstatus: There is currently no partition status to report.\n");
}

TEST(VtstatusKetra, LongNameListsWrapBelowTheFirstName) {
  const std::string a(1000, 'a');
  const std::string out = capture([&] { FormatKtList({a, a, a, a, a}, "  Users:"); });
  // The label and its blank take 9 columns and each name with its blank 1001, so four names reach
  // 4013. A fifth would pass 4096 and moves to a new line, indented by 9 to stand below the first
  // name.
  EXPECT_EQ(out, "  Users: " + a + " " + a + " " + a + " " + a + " \n" + std::string(9, ' ') + a + " \n");
}

}  // namespace
