/*
 * Queries the Ketra machine status and prints it in one of four forms: a one-row summary, a long
 * form with a map of base partitions and a wire list, the partitions, or the base partitions.
 * ProcessKetraResourceInfo sends the request, picks the form and reports failures; the display
 * functions just read the machine object they are given. Switches, wires, map cells and base
 * partitions share held() to choose between real partition data and a placeholder.
 */
#include "commands/Vtstatus_cmd_ketra.h"

#include <string.h>
#include <strings.h>

#include <algorithm>

#include "client/CmFile.h"
#include "client/VtRequestCommands.h"
#include "client/DisplayRecord.h"
#include "client/VtQueryKetra.h"
#include "commands/Vtstatus_cmd_globals.h"
#include "core/string.h"
#include "log/Printer.h"

namespace {

// The Ketra debug category of the command's printer.
constexpr uint64_t D_KETRA_DEBUG = 1ULL << 61;
// Bit 40 is the same bit that is tested before a partition's wires are printed.
constexpr uint64_t D_KETRA_DETAIL = 0x2ULL | (1ULL << 40);

bool ketraDebug() { return dprintf_flag_is_set(D_KETRA_DEBUG); }

// In a partition: a name and a state other than free.
bool held(const std::string& partition, int32_t state) { return !partition.empty() && state != 0; }

std::string header(int id, const char* fallback) {
  const char* t = Printer::catalog_text(15, id);
  return t ? t : fallback;
}

// The text travels as an argument and not as the format, so a percent sign in a name prints as it
// is.
void line(const std::string& text) { dprintfx(0x83, 15, 6, "%1$s\n", text.c_str()); }

std::string dims(int32_t x, int32_t y, int32_t z) {
  // Three ints of at most 11 characters, two "x" and the terminator need 36 bytes, so nothing is
  // truncated.
  char b[64];
  snprintf(b, sizeof b, "%dx%dx%d", x, y, z);
  return b;
}

void printSwitch(const KtStatusSwitch& sw, const char* indent) {
  // Only whether indent is empty matters: empty for the machine's own switches, non-empty for
  // those nested under a partition. The spaces printed come from the message texts.
  const bool inner = indent[0] != '\0';
  if (inner) {
    dprintfx(0x83, 15, 169, "  Switch ID: %1$s\n", sw.id.c_str());
    dprintfx(0x83, 15, 170, "    Switch State: %1$s\n", sw.state.c_str());
    dprintfx(0x83, 15, 171, "    Base Partition: %1$s\n", sw.bp.c_str());
    dprintfx(0x83, 15, 172, "    Switch Dimension: %1$s\n", sw.dimension.c_str());
    dprintfx(0x83, 15, 173, "    Switch Connections:\n");
  } else {
    dprintfx(0x83, 15, 169, "Switch ID: %1$s\n", sw.id.c_str());
    dprintfx(0x83, 15, 170, "  Switch State: %1$s\n", sw.state.c_str());
    dprintfx(0x83, 15, 171, "  Base Partition: %1$s\n", sw.bp.c_str());
    dprintfx(0x83, 15, 172, "  Switch Dimension: %1$s\n", sw.dimension.c_str());
    dprintfx(0x83, 15, 173, "  Switch Connections: %s\n", sw.connections.empty() ? "NONE" : "");
  }
  for (const KtStatusPort& c : sw.connections) {
    // State and name are replaced together, so a port on a free partition shows NONE for both even
    // if a name is present.
    const bool in = held(c.partition, c.partitionStateCode);
    dprintfx(0x83, 15, 174, "      FromPort=%1$s ToPort=%2$s PartitionState=%3$-5s Partition=%4$s\n",
             c.fromPort.c_str(), c.toPort.c_str(), in ? c.partitionState.c_str() : "NONE",
             in ? c.partition.c_str() : "NONE");
  }
}

// Renders the label into a string instead of printing it, because FormatKtList needs its length
// for the indent.
std::string label(int id, const char* fallback) {
  string out;
  dprintfToBuf(out, 0x83, 15, id, fallback);
  return out.c_str();
}

}  // namespace

// Partitions run in descending order and wire ids in ascending order within one partition. Wires
// of "P2" come before those of "P1", wires without a partition come last, and inside "P1" the wire
// "W1" precedes "W2".
int wireCompare(const KtStatusWire* a, const KtStatusWire* b) {
  const int p = strcmp(a->partition.c_str(), b->partition.c_str());
  if (p != 0) return p < 0 ? 1 : -1;
  const int w = strcmp(a->id.c_str(), b->id.c_str());
  return w < 0 ? -1 : (w > 0 ? 1 : 0);
}

void FormatKtList(const std::vector<std::string>& names, const std::string& lbl) {
  std::string out = lbl + " ";
  // Continuation lines start under the first name: a label of 8 characters gives an indent of 9.
  const size_t indent = lbl.size() + 1;
  size_t column = indent;
  bool onLine = false;
  for (const std::string& n : names) {
    // Wraps before a name that would pass column 4096: at column 4090, a name of 10 characters
    // moves to the next line. onLine stops a break in front of a line's first name, so an overlong
    // name stands alone and is not split.
    if (column + n.size() > 4096 && onLine) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      onLine = false;
    }
    out += n;
    column += n.size();
    onLine = true;
    // The separating space is added while it still fits. At column 4096 it is dropped, and the
    // next non-empty name wraps anyway.
    if (column <= 4095) {
      out += ' ';
      ++column;
    }
  }
  out += "\n";
  dprintfx(1, "%s", out.c_str());
}

// Works on its own five column records, so the shared dispRecs table is neither read nor changed.
// Headings widen their columns, and with -W the machine name does too.
void DisplayKetraShortFormat(const KtStatusMachine& m) {
  DISPLAY_RECORD rec[5];
  set_disp_rec(&rec[0], "Name", 15, 213, 12);
  set_disp_rec(&rec[1], "Base Partitions", 15, 223, 13);
  set_disp_rec(&rec[2], "c-nodes", 15, 224, 10);
  set_disp_rec(&rec[3], "InQ", 15, 215, 3);
  set_disp_rec(&rec[4], "Run", 15, 218, 3);
  const char* fallback[5] = {"Name", "Base Partitions", "c-nodes", "InQ", "Run"};
  std::string heads[5];
  for (int i = 0; i < 5; ++i) {
    heads[i] = header(rec[i].id, fallback[i]);
    resize_disp_rec(&rec[i], heads[i].c_str());
  }
  if (W_option) resize_disp_rec(&rec[0], m.name.c_str());
  // Compute nodes multiply axis by axis: 2x1x1 base partitions of 8x8x8 nodes show as 16x8x8.
  const std::string cells[5] = {m.name, dims(m.bpX, m.bpY, m.bpZ),
                                dims(m.bpX * m.cnodeX, m.bpY * m.cnodeY, m.bpZ * m.cnodeZ),
                                std::to_string(m.inQueue), std::to_string(m.running)};
  std::string h, d;
  for (int i = 0; i < 5; ++i) {
    string a, b;
    print_with_width(a, &rec[i], heads[i].c_str(), 0);
    print_with_width(b, &rec[i], cells[i].c_str(), i >= 3);
    if (i) {
      h += ' ';
      d += ' ';
    }
    h += a.c_str();
    d += b.c_str();
  }
  line(h);
  line(d);
}

void DisplayKetraLongFormat(const KtStatusMachine& m) {
  const int32_t X = m.bpX, Y = m.bpY, Z = m.bpZ;
  const int32_t bps = X * Y * Z;
  dprintfx(0x83, 15, 162, "\tTotal Ketra Base Partitions  %1$d\n", bps);
  dprintfx(0x83, 15, 163, "\tTotal Ketra Compute Nodes    %1$d\n", bps * m.cnodeX * m.cnodeY * m.cnodeZ);
  dprintfx(0x83, 15, 164, "\tMachine Size in Base Partitons   X=%1$d Y=%2$d Z=%3$d\n", X, Y, Z);
  dprintfx(0x83, 15, 165, "\tMachine Size in Compute Nodes    X=%1$d Y=%2$d Z=%3$d\n", X * m.cnodeX, Y * m.cnodeY,
           Z * m.cnodeZ);
  dprintfx(1, "\n");
  dprintfx(0x83, 15, 166, "\t-- list of base partitions --\n");

  // A flat array indexed by coordinate. A position that no base partition reports stays null and
  // is drawn as an empty cell.
  std::vector<const KtStatusBP*> grid(bps > 0 ? static_cast<size_t>(bps) : 0, nullptr);
  size_t longest = 0;
  for (const KtStatusBP& b : m.bps) {
    // The bounds check keeps a stray coordinate from writing outside the grid; such an entry is
    // left off the map but still counts for the cell width. With X=4 and Y=2, position (1,1,1)
    // lands at 1 + 4 + 8 = 13. If two entries share a position, the later one is drawn.
    if (b.x >= 0 && b.x < X && b.y >= 0 && b.y < Y && b.z >= 0 && b.z < Z)
      grid[static_cast<size_t>(b.x + X * b.y + X * Y * b.z)] = &b;
    longest = std::max(longest, b.id.size());
    if (held(b.partition, b.partitionStateCode)) longest = std::max(longest, b.partition.size());
  }
  // Cell width including one bar. The longest id or held partition name gets at least two columns
  // of space: 12 characters give 15, and anything up to 10 gives the minimum of 13.
  const size_t e = std::max<size_t>(longest + 3, 13);
  // X cells plus the closing bar: two cells of 13 make 27 columns, with bars at 0, 13 and 26.
  const size_t W = static_cast<size_t>(X) * e + 1;
  const std::string border = "+" + std::string(W - 2, '-') + "+";
  const std::string divider = "|" + std::string(W - 2, '-') + "|";
  // Builds one text line for a whole row of cells; what selects the content: 0 the id, 1 the
  // state, 2 the partition name.
  auto framed = [&](int32_t y, int32_t z, int what) {
    std::string l(W, ' ');
    for (int32_t x = 0; x <= X; ++x) l[static_cast<size_t>(x) * e] = '|';
    for (int32_t x = 0; x < X; ++x) {
      const KtStatusBP* b = grid[static_cast<size_t>(x + X * y + X * Y * z)];
      if (!b) continue;
      const bool in = held(b->partition, b->partitionStateCode);
      std::string t;
      // A base partition that is not held can still be subdivided, which shows as "<sdb>" here and
      // as a star on the name line.
      if (what == 0) t = b->id;
      else if (what == 1) t = in ? b->partitionState : (b->subdivided ? "<sdb>" : "<none>");
      else t = in ? b->partition : (b->subdivided ? " * " : "<none>");
      // State texts were not measured for the width, so a long one is cut here to keep it from
      // overwriting the bar on its left.
      if (t.size() > e - 1) t.resize(e - 1);
      // Aligned right against the next bar: with e = 13 a three-character id in cell 0 fills
      // columns 10 to 12, just before the bar at 13.
      const size_t end = static_cast<size_t>(x + 1) * e;
      l.replace(end - t.size(), t.size(), t);
    }
    return l;
  };
  // Planes and rows both count down, so the highest Z prints first and y = 0 is the bottom row of
  // its plane.
  for (int32_t z = Z - 1; z >= 0; --z) {
    char head[32];
    snprintf(head, sizeof head, "Z = %d", z);
    dprintfx(1, "%s\n%s\n", head, std::string(strlen(head), '=').c_str());
    dprintfx(1, "   %s\n", border.c_str());
    for (int32_t y = Y - 1; y >= 0; --y) {
      dprintfx(1, "   %s\n", framed(y, z, 0).c_str());
      // The row number sits on the middle line. Two digits and a space take the three columns that
      // the other lines leave blank, which keeps the bars aligned up to y = 99.
      dprintfx(1, "%2d %s\n", y, framed(y, z, 1).c_str());
      dprintfx(1, "   %s\n", framed(y, z, 2).c_str());
      // Row 0 is the last of a plane, so it closes the frame and adds a blank line; the rows above
      // it get a divider.
      if (y > 0) {
        dprintfx(1, "   %s\n", divider.c_str());
      } else {
        dprintfx(1, "   %s\n", border.c_str());
        dprintfx(1, "\n");
      }
    }
  }
  if (ketraDebug()) {
    dprintfx(0x83, 15, 167, "\t-- list of switches --\n");
    for (const KtStatusSwitch& sw : m.switches) printSwitch(sw, "");
    dprintfx(1, "\n");
  }
  dprintfx(0x83, 15, 168, "\t-- list of wires --\n");
  // Sorts pointers, which leaves the machine's own wire list in its order and avoids copying the
  // wires. They stay valid because m is not modified.
  std::vector<const KtStatusWire*> wires;
  for (const KtStatusWire& w : m.wires) wires.push_back(&w);
  std::stable_sort(wires.begin(), wires.end(),
                   [](const KtStatusWire* a, const KtStatusWire* b) { return wireCompare(a, b) < 0; });
  for (const KtStatusWire* w : wires) {
    const bool in = held(w->partition, w->partitionStateCode);
    dprintfx(0x83, 15, 175, "Wire Id: %1$s\n", w->id.c_str());
    dprintfx(0x83, 15, 176, "  Wire State: %1$s\n", w->state.c_str());
    dprintfx(0x83, 15, 177, "  FromComponent=%1$s FromPort=%2$s\n", w->fromComponent.c_str(), w->fromPort.c_str());
    dprintfx(0x83, 15, 178, "  ToComponent=%1$s ToPort=%2$s\n", w->toComponent.c_str(), w->toPort.c_str());
    dprintfx(0x83, 15, 179, "  PartitionState=%1$s Partition=%2$s\n", in ? w->partitionState.c_str() : "NONE",
             in ? w->partition.c_str() : "NONE");
  }
}

void DisplayKetraPartitions(const KtStatusMachine& m) {
  if (m.partitions.empty()) {
    dprintfx(0x83, 15, 185, "%1$s: There is currently no partition status to report.\n", MyName);
    return;
  }
  // The first three letters of the machine name, in either case, choose the set of fields: "ktl01"
  // gets the mode and the Zeziz, Linux and RamDisk images, other names get the IO node list and
  // the two load images.
  const bool first = strncasecmp(m.name.c_str(), "KTL", 3) == 0;
  for (const KtStatusPartition& p : m.partitions) {
    dprintfx(0x83, 15, 192, "Partition Id: %1$s\n", p.id.c_str());
    dprintfx(0x83, 15, 246, "  Partition Type: %s\n", p.type.c_str());
    dprintfx(0x83, 15, 193, "  Partition State: %1$s\n", p.state.c_str());
    dprintfx(0x83, 15, 194, "  Description: %1$s\n", p.description.c_str());
    dprintfx(0x83, 15, 195, "  Owner: %1$s\n", p.owner.c_str());
    FormatKtList(p.users, label(203, "  Users:"));
    dprintfx(0x83, 15, 196, "  Connection: %1$s\n", p.connection.c_str());
    dprintfx(0x83, 15, 209, "  Size: %1$d\n", p.size);
    dprintfx(0x83, 15, 210, "  Shape: %1$dx%2$dx%3$d\n", p.shapeX, p.shapeY, p.shapeZ);
    dprintfx(0x83, 15, 236, "  Number of IONodes: %1$d\n", p.ioNodeCount);
    if (first) dprintfx(0x83, 15, 197, "  Mode: %1$s\n", p.mode.c_str());
    else FormatKtList(p.ioNodes, label(242, "  IONodes / Base Partition:"));
    dprintfx(0x83, 15, 198, "  MloaderImage: %1$s\n", p.mloaderImage.c_str());
    if (first) {
      dprintfx(0x83, 15, 199, "  ZezizImage: %1$s\n", p.zezizImage.c_str());
      dprintfx(0x83, 15, 200, "  LinuxImage: %1$s\n", p.linuxImage.c_str());
      dprintfx(0x83, 15, 201, "  RamDiskImage: %1$s\n", p.ramDiskImage.c_str());
    } else {
      dprintfx(0x83, 15, 240, "  CnLoadImage: %1$s\n", p.cnLoadImage.c_str());
      dprintfx(0x83, 15, 241, "  IoLoadImage: %1$s\n", p.ioLoadImage.c_str());
    }
    dprintfx(0x83, 15, 202, "  Small Partitions: %1$s\n", p.small ? "True" : "False");
    FormatKtList(p.bps, label(203, "  Base Partition List:"));
    // A small partition lists its node cards. Any other one can list switches and wires, each
    // behind its own debug flag, so without those flags it ends after the base partition list.
    if (p.small) {
      FormatKtList(p.nodeCards, label(206, "  Node Card List:"));
    } else {
      if (ketraDebug()) {
        dprintfx(0x83, 15, 205, "  Switch List: \n");
        for (const KtStatusSwitch& sw : p.switches) printSwitch(sw, "  ");
      }
      if (dprintf_flag_is_set(1ULL << 40)) {
        dprintfx(D_KETRA_DETAIL, "wireCount = %d\n", static_cast<int>(p.wires.size()));
        for (const std::string& w : p.wires) dprintfx(D_KETRA_DETAIL, "%s\n", w.c_str());
      }
    }
    dprintfx(1, "\n");
  }
}

void DisplayKetraBasePartitions(const KtStatusMachine& m) {
  if (m.bps.empty()) {
    dprintfx(0x83, 15, 184, "%1$s: There is currently no base partition status to report.\n", MyName);
    return;
  }
  for (const KtStatusBP& b : m.bps) {
    dprintfx(0x83, 15, 186, "Base Partition Id: %1$s\n", b.id.c_str());
    const std::string state = b.state + (b.drained ? " (drained) " : "");
    dprintfx(0x83, 15, 187, "  Base Partition State: %1$s\n", state.c_str());
    dprintfx(0x83, 15, 188, "  Location: (%1$d,%2$d,%3$d)\n", b.x, b.y, b.z);
    // A negative amount is shown as 0 mb.
    const std::string memory = std::to_string(b.memory < 0 ? 0 : b.memory) + " mb";
    dprintfx(0x83, 15, 208, "  C-node Memory: %1$s\n", memory.c_str());
    dprintfx(0x83, 15, 236, "  Number of IONodes: %1$d\n", b.ioNodes);
    dprintfx(0x83, 15, 189, "  Sub Divided Busy: %1$s\n", b.sdb ? "True" : "False");
    // Three cases in order of precedence: a held base partition shows its one partition, a
    // subdivided busy one shows its node cards, and the rest show NONE. A held one therefore
    // prints no node cards even when sdb is set.
    if (held(b.partition, b.partitionStateCode)) {
      dprintfx(0x83, 15, 179, "  PartitionState=%1$s Partition=%2$s\n", b.partitionState.c_str(), b.partition.c_str());
    } else if (b.sdb) {
      dprintfx(0x83, 15, 190, "  Node Card List:\n");
      for (const KtStatusNodeCard& c : b.nodeCards) {
        // Node cards and IO nodes are judged by their state text, so free is the word "FREE" here
        // and not the code 0 that held() tests.
        const bool in = !c.partition.empty() && c.partitionState != "FREE";
        // A subdivided card has no single partition to show, so the partition data is printed per
        // IO node beneath it.
        if (c.sdb) {
          dprintfx(0x83, 15, 237, "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s SubDividedBusy=%4$s\n",
                   c.id.c_str(), c.state.c_str(), c.quarter.c_str(), "True");
          for (const KtStatusIONode& io : c.ioNodes) {
            const bool ioIn = !io.partition.empty() && io.partitionState != "FREE";
            dprintfx(0x83, 15, 238, "      IONodeId=%1$-8s IPAddress=%2$-15s PartitionState=%3$-5s Partition=%4$s\n",
                     io.id.c_str(), io.ipAddress.c_str(), ioIn ? io.partitionState.c_str() : "NONE",
                     ioIn ? io.partition.c_str() : "NONE");
          }
        } else {
          dprintfx(0x83, 15, 191,
                   "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s PartitionState=%4$-5s Partition=%5$s\n",
                   c.id.c_str(), c.state.c_str(), c.quarter.c_str(), in ? c.partitionState.c_str() : "NONE",
                   in ? c.partition.c_str() : "NONE");
        }
      }
    } else {
      dprintfx(0x83, 15, 179, "  PartitionState=%1$s Partition=%2$s\n", "NONE", "NONE");
    }
    dprintfx(1, "\n");
  }
}

void ProcessKetraResourceInfo(VtQueryKetra* query, char** list, int queryFlags, int longForm) {
  const int rc = query->setRequest(queryFlags, list, 0, 0);
  if (rc < 0) {
    if (Cmd_Debug) dprintfx(1, "VtQueryKetra::setRequest() failed. error code = %d\n", rc);
    InternalErrors();
  }
  int count = 0, error = 0;
  KtStatusMachine* m = query->getObjs(2, nullptr, &count, &error);
  if (m && count != 0) {
    // Compared for equality, not bit by bit: a value that combines flags matches neither test and
    // falls through to the long or short machine form.
    if (queryFlags == VtQueryKetra::BPS) DisplayKetraBasePartitions(*m);
    else if (queryFlags == VtQueryKetra::PARTITIONS) DisplayKetraPartitions(*m);
    else if (longForm) DisplayKetraLongFormat(*m);
    else DisplayKetraShortFormat(*m);
    return;
  }
  // A null object with a negative error other than NOTHING is a failure and sets exit code 1.
  // NOTHING, or an object with a count of 0, falls through to the closing message and leaves the
  // exit code alone.
  if (!m && error < 0 && error != QueryConnection::NOTHING) {
    // Error -17 has its own text, taken from message set 1 instead of 15. MyName fills both the
    // prefix and the command name.
    if (error == -17)
      dprintfx(0x83, 1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n", MyName, MyName);
    else
      dprintfx(0x83, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
               MyName, "Vantrel_negotiator", activeCM ? activeCM : "");
    set_rc(1);
    vt_error(static_cast<VtError*>(nullptr), 1);
    return;
  }
  dprintfx(0x83, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
}
