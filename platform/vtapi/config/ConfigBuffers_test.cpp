/*
 * Round-trips configurations through the serialised buffers and spoils those buffers to see them
 * refused. trees_of parses a text into trees, one of the prepare methods turns the trees into
 * buffers, a reader builds new trees, and dump turns both sides into text that must be equal.
 * Other tests look inside single buffers, pass the raw set through a pipe, or hand stanzas
 * straight to ConfigFile::assign. Fault cases look for a fragment in the first error, so the order
 * of reporting matters as well as the wording.
 */
#include "config/ConfigBuffers.h"

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/ConfigFile.h"
#include "config/StanzaTrees.h"
#include "config/StanzaType.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/Element.h"
#include "core/VtStream.h"

namespace {

// Goes the same way as a file read, parse then build, under the fixed label cluster.cfg. It
// returns a value, so gtest's ASSERT macros cannot be used here; a failed build is recorded and
// the null pointer goes back to the caller.
std::unique_ptr<StanzaTrees> trees_of(const std::string& text) {
  ConfigFile file;
  EXPECT_TRUE(file.parse(text, "cluster.cfg")) << (file.errors().empty() ? "" : file.errors()[0]);
  std::vector<std::string> errors;
  std::unique_ptr<StanzaTrees> t = StanzaTrees::build(file, errors);
  EXPECT_TRUE(t) << (errors.empty() ? "" : errors[0]);
  return t;
}

void dump_stanza(std::ostringstream& o, const VtConfig* s) {
  o << stanza_type_name(s->stanza_type()) << " " << s->name().c_str() << "@" << s->line();
  if (s->parent()) o << " <" << s->parent()->name().c_str();
  o << " {";
  for (const VtConfig::Value& v : s->own_values()) o << v.key << "=" << v.text << "@" << v.line << ";";
  for (const auto& sub : s->substanzas()) {
    o << " ";
    dump_stanza(o, sub.second);
  }
  for (const std::string& a : s->addresses()) o << " addr " << a;
  o << "}\n";
}

// Everything a reader takes from a configuration, as text.
std::string dump(const StanzaTrees& t) {
  std::ostringstream o;
  for (VT_Type type : {VT_CLASS_STANZA, VT_USER_STANZA, VT_GROUP_STANZA, VT_MCLUSTER_STANZA,
                       VT_MACHINE_GROUP_STANZA, VT_CLUSTER_STANZA, VT_MACHINE_STANZA,
                       VT_ADAPTER_STANZA})
    for (const auto& s : t.tree(type)) dump_stanza(o, s.second);
  // The trees are walked in their own order, so the order of the machines is recorded separately;
  // for full_file it is zeta, then alpha1.
  o << "machines:";
  for (const VtConfig* m : t.machine_list()) o << " " << m->name().c_str();
  o << "\nlocal: " << (t.local_cluster() ? t.local_cluster()->name().c_str() : "-") << "\nglobals:";
  for (const ConfigEntry& g : t.globals()) o << " " << g.key << "=" << g.value << "@" << g.line;
  o << "\ncms:";
  for (const std::string& c : t.central_manager_list()) o << " " << c;
  return o.str();
}

// The names, in order, that segment buffer index holds, read back by its reader.
std::vector<std::string> names_in(const datum& d, int index) {
  ConfigBuffers::Staged staged;
  std::string why;
  const uint32_t w = ConfigBuffers::SHM_WORD;
  // Buffers 3 and 4 have readers of their own; the others share one that must be told the stanza
  // type. The index must stay within 0 to 5, the range of SHM_TYPES.
  int ok = index == 3   ? ConfigBuffers::readMClusterFromRawBuffer(d, w, staged, why)
           : index == 4 ? ConfigBuffers::readMachineGroupFromRawBuffer(d, w, staged, why)
                        : ConfigBuffers::readFromRawBuffer(ConfigBuffers::SHM_TYPES[index], d, w, staged, why);
  EXPECT_TRUE(ok) << why;
  std::vector<std::string> names;
  for (const ConfigBlock& b : staged.blocks) names.push_back(b.name);
  return names;
}

// Declares zeta before alpha1 so that file order and name order differ, and gives machine_group an
// explicit default so that a default written twice would show. The numeric addresses need no name
// service.
const char* full_file =
    "CLUSTER_NAME = alpha\n"
    "SCHEDULER_TYPE = BACKFILL\n"
    "class default {\n"
    "  maxjobs = 10\n"
    "  user default {\n"
    "    maxjobs = 2\n"
    "  }\n"
    "}\n"
    "class short {\n"
    "  maxjobs = 4\n"
    "  user alice {\n"
    "    maxjobs = 1\n"
    "  }\n"
    "}\n"
    "user bob {\n"
    "  maxjobs = 3\n"
    "}\n"
    "group staff {\n"
    "  maxjobs = 7\n"
    "}\n"
    "machine_group default {\n"
    "}\n"
    "machine_group racks {\n"
    "}\n"
    "multicluster alpha {\n"
    "}\n"
    "multicluster beta {\n"
    "}\n"
    "machine zeta {\n"
    "  address = 127.0.0.3\n"
    "  central_manager = alt\n"
    "  machine_group = racks\n"
    "}\n"
    "machine alpha1 {\n"
    "  address = 127.0.0.2\n"
    "  central_manager = true\n"
    "  adapter_stanzas = eth0\n"
    "}\n"
    "adapter eth0 {\n"
    "}\n";

// Compares with the trees that were serialised rather than with a stored text, so a case holds
// only if both buffer sets keep everything dump shows, source lines included.
TEST(ConfigBuffersTest, SegmentAndRawBuffersRoundTripTheWholeConfiguration) {
  struct Case {
    const char* what;
    const char* text;
  } cases[] = {
      {"every stanza type, globals, substanzas, machine order", full_file},
      {"no class stanza, no multicluster, no machine group", "machine localhost {\n}\n"},
      {"an empty file", ""},
      {"a cluster stanza of its own beside the globals",
       "MAX_TOP_DOGS = 3\ncluster vt_cluster {\n  SCHEDULER_TYPE = BACKFILL\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<StanzaTrees> t = trees_of(c.text);
    ASSERT_TRUE(t);
    MasterConfig master;

    ConfigBuffers shm;
    std::string why;
    ASSERT_TRUE(shm.prepareShmBuffers(*t, ConfigBuffers::SHM_COMMAND, why)) << why;
    ASSERT_EQ(shm.buffers().size(), ConfigBuffers::SHM_COUNT);
    std::vector<std::string> errors;
    std::unique_ptr<StanzaTrees> back = ConfigBuffers::readShmBuffers(shm.buffers(), master, errors);
    ASSERT_TRUE(back) << (errors.empty() ? "" : errors[0]);
    EXPECT_EQ(dump(*back), dump(*t));

    ConfigBuffers raw;
    ASSERT_TRUE(raw.prepareRawConfigBuffers(*t, why)) << why;
    ASSERT_EQ(raw.buffers().size(), ConfigBuffers::RAW_COUNT);
    // Raw reading resolves the addresses again, on the same host that resolved them for t, so the
    // two dumps are expected to match.
    back = ConfigBuffers::readRawBuffers(raw.buffers(), master, errors);
    ASSERT_TRUE(back) << (errors.empty() ? "" : errors[0]);
    EXPECT_EQ(dump(*back), dump(*t));
    // Raw buffers were not mistaken for segment buffers, nor the other way round.
    EXPECT_FALSE(ConfigBuffers::readRawBuffers(
        std::vector<datum>(shm.buffers().begin(), shm.buffers().end()), master, errors));
  }
}

// Reads single buffers back, because a full round trip would not show which buffer held a stanza
// or whether the default came first.
TEST(ConfigBuffersTest, BufferContentsFollowTheTableOrder) {
  std::unique_ptr<StanzaTrees> t = trees_of(full_file);
  ConfigBuffers b;
  std::string why;
  ASSERT_TRUE(b.prepareShmBuffers(*t, ConfigBuffers::SHM_COMMAND, why)) << why;
  EXPECT_EQ(names_in(b.buffers()[0], 0), (std::vector<std::string>{"default", "short"}));
  EXPECT_EQ(names_in(b.buffers()[1], 1), (std::vector<std::string>{"default", "bob"}));
  EXPECT_EQ(names_in(b.buffers()[2], 2), (std::vector<std::string>{"default", "staff"}));
  EXPECT_EQ(names_in(b.buffers()[3], 3), (std::vector<std::string>{"alpha", "beta"}));
  // A machine group literally named "default" is written once, first.
  EXPECT_EQ(names_in(b.buffers()[4], 4), (std::vector<std::string>{"default", "racks"}));
  // Clusters, then the machines in file order, then the adapters.
  EXPECT_EQ(names_in(b.buffers()[5], 5),
            (std::vector<std::string>{"default", "alpha", "zeta", "alpha1", "eth0"}));

  // Without class or multicluster stanzas: buffer 0 holds the built-in default alone,
  // buffer 3 only the terminator.
  std::unique_ptr<StanzaTrees> bare = trees_of("machine localhost {\n}\n");
  // Filling b a second time replaces the first set; stanzas left over from full_file would show up
  // in the name lists below.
  ASSERT_TRUE(b.prepareShmBuffers(*bare, ConfigBuffers::SHM_COMMAND, why)) << why;
  EXPECT_EQ(names_in(b.buffers()[0], 0), (std::vector<std::string>{"default"}));
  EXPECT_TRUE(names_in(b.buffers()[3], 3).empty());

  // The name is a string element of the core library, the terminator an int element -1.
  VtStream in(b.buffers()[3].dptr, b.buffers()[3].dsize);
  unsigned int word = 0;
  // On decoding, skiprecord must move to the start of the record before anything is read. Routing
  // the command word then leaves the stream at the first element, which in this buffer without
  // stanzas is the terminator.
  ASSERT_TRUE(in.skiprecord() && in.route(word));
  Element* e = nullptr;
  ASSERT_TRUE(Element::route_decode(in, e));
  ASSERT_TRUE(e);
  int v = 0;
  EXPECT_EQ(e->type(), VT_TYPE_INT);
  EXPECT_TRUE(e->to_int(v));
  EXPECT_EQ(v, -1);
  e->deallocate();
}

TEST(ConfigBuffersTest, TheSegmentKeepsResolvedAddressesRawBuffersResolveAgain) {
  std::unique_ptr<StanzaTrees> t = trees_of("machine node7 {\n  address = 127.0.0.7\n}\n");
  ConfigBuffers b;
  std::string why;
  ASSERT_TRUE(b.prepareShmBuffers(*t, ConfigBuffers::SHM_COMMAND, why));
  // A segment whose machine carries an address of its own resolution: kept as stored.
  ConfigBuffers::Staged staged;
  ASSERT_TRUE(ConfigBuffers::readFromRawBuffer(VT_CLUSTER_STANZA, b.buffers()[5], ConfigBuffers::SHM_WORD, staged, why)) << why;
  // The text has a single stanza; the two cluster blocks before it come from the builder. The size
  // is asserted, not just expected, because the next lines index block 2.
  ASSERT_EQ(staged.blocks.size(), 3u);   // default cluster, local cluster, node7
  EXPECT_EQ(staged.blocks[2].name, "node7");
  EXPECT_EQ(staged.blocks[2].addresses, std::vector<std::string>{"127.0.0.7"});
  std::vector<std::string> errors;
  std::unique_ptr<StanzaTrees> back = ConfigBuffers::readShmBuffers(b.buffers(), MasterConfig(), errors);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->find("node7", VT_MACHINE_STANZA)->has_address("127.0.0.7"));
}

// Faults in buffers: each refused with a cause, nothing built.
TEST(ConfigBuffersTest, BadBuffersAreRefusedWithTheirCause) {
  std::unique_ptr<StanzaTrees> t = trees_of(full_file);
  MasterConfig master;
  struct Case {
    const char* what;
    int buffer;       // raw buffer to spoil
    int cut;          // bytes kept (-1: keep all)
    int flip_at;      // byte to change (-1: none)
    const char* cause;
  } cases[] = {
      {"a buffer cut short", 0, 20, -1, "Cannot route"},
      {"an empty buffer", 5, 0, -1, "empty or cut short"},
      {"a wrong command word", 1, -1, 7, "command word"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Serialised anew for each case, so the damage done in one case does not carry over to the
    // next.
    ConfigBuffers raw;
    std::string why;
    ASSERT_TRUE(raw.prepareRawConfigBuffers(*t, why));
    datum& d = raw.buffers()[c.buffer];
    // Only the recorded length shrinks; the allocation stays whole and is still freed by raw.
    if (c.cut >= 0) d.dsize = c.cut;
    // The record begins with a four-byte mark, so bytes 4 to 7 hold the command word, high byte
    // first. Flipping the lowest bit of byte 7 turns 0xDA00004F into 0xDA00004E.
    if (c.flip_at >= 0) d.dptr[c.flip_at] ^= 0x01;
    std::vector<std::string> errors;
    EXPECT_FALSE(ConfigBuffers::readRawBuffers(raw.buffers(), master, errors));
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find(c.cause), std::string::npos) << errors[0];
  }

  // A value that the file parser would refuse is refused in raw buffers too.
  ConfigBuffers::Staged staged;
  std::string why;
  ConfigBuffers raw;
  ASSERT_TRUE(raw.prepareRawConfigBuffers(*t, why));
  {
    // Buffer 1 rewritten with a user whose maxjobs is no number.
    NetRecordStream out;
    unsigned int w = ConfigBuffers::RAW_WORD;
    int code = VT_TYPE_STRING, type = VT_USER_STANZA, line = 1, flags = 0, one = 1, zero = 0;
    string name("carol"), key("maxjobs"), value("lots");
    int vline = 2, term_code = VT_TYPE_INT, term = -1;
    ASSERT_TRUE(out.route(w) && out.route(code) && out.route(name) && out.route(type) &&
                out.route(line) && out.route(flags) && out.route(one) && out.route(key) &&
                out.route(value) && out.route(vline) && out.route(zero) && out.route(zero) &&
                out.route(term_code) && out.route(term) && out.endofrecord(1));
    // The old buffer is freed before its pointer is overwritten. The new bytes are copied to the
    // heap because out ends with this block, while raw keeps the buffer and frees it later.
    datum_free(raw.buffers()[1]);
    raw.buffers()[1].dsize = static_cast<int>(out.buffer().size());
    raw.buffers()[1].dptr = static_cast<char*>(malloc(out.buffer().size()));
    memcpy(raw.buffers()[1].dptr, out.buffer().data(), out.buffer().size());
  }
  std::vector<std::string> errors;
  EXPECT_FALSE(ConfigBuffers::readRawBuffers(raw.buffers(), master, errors));
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].find("maxjobs"), std::string::npos) << errors[0];

  // Buffer 6 that does not match buffer 5 (a mixed set).
  ConfigBuffers other;
  std::unique_ptr<StanzaTrees> t2 = trees_of("machine localhost {\n}\n");
  ASSERT_TRUE(other.prepareRawConfigBuffers(*t2, why));
  // Filling raw again removes the carol buffer, so the swap is the only fault left in the set.
  ASSERT_TRUE(raw.prepareRawConfigBuffers(*t, why));
  // Both sets carry the label cluster.cfg, but t has cluster alpha with two machines and t2 has
  // one machine. Swapping, unlike copying, leaves each buffer with exactly one owner, so none is
  // freed twice.
  std::swap(raw.buffers()[6], other.buffers()[6]);
  // Errors from the carol read would otherwise still stand at index 0.
  errors.clear();
  EXPECT_FALSE(ConfigBuffers::readRawBuffers(raw.buffers(), master, errors));
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].find("buffer 6"), std::string::npos) << errors[0];
}

// Writer and reader run one after the other in a single thread, so the whole set must fit in the
// pipe's own buffer; a much larger full_file could make the write block for good.
TEST(ConfigBuffersTest, TheChildChannelCarriesTheEightBuffers) {
  std::unique_ptr<StanzaTrees> t = trees_of(full_file);
  ConfigBuffers raw;
  std::string why;
  ASSERT_TRUE(raw.prepareRawConfigBuffers(*t, why));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    NetRecordStream out(fds[1], true);
    ASSERT_TRUE(ConfigBuffers::writeChannel(out, raw.buffers(), why)) << why;
  }
  std::vector<datum> got;
  {
    NetRecordStream in(fds[0], true);
    ASSERT_TRUE(ConfigBuffers::readChannel(in, got, why)) << why;
  }
  std::vector<std::string> errors;
  std::unique_ptr<StanzaTrees> back = ConfigBuffers::readRawBuffers(got, MasterConfig(), errors);
  // readChannel leaves these buffers to the caller. They are freed before the assertion, which on
  // failure returns from the test and would leak them.
  for (datum& d : got) datum_free(d);
  ASSERT_TRUE(back) << (errors.empty() ? "" : errors[0]);
  EXPECT_EQ(dump(*back), dump(*t));

  // A count other than eight is refused before any buffer is read.
  ASSERT_EQ(pipe(fds), 0);
  {
    NetRecordStream out(fds[1], true);
    // These seven datums are shallow copies that still point into the buffers of raw, so raw must
    // outlive them and they are not freed here.
    std::vector<datum> seven(raw.buffers().begin(), raw.buffers().begin() + 7);
    ASSERT_TRUE(ConfigBuffers::writeChannel(out, seven, why));
  }
  NetRecordStream in(fds[0], true);
  EXPECT_FALSE(ConfigBuffers::readChannel(in, got, why));
  EXPECT_NE(why.find("not 8"), std::string::npos) << why;
}

// Stanzas decoded from raw buffers pass the checks of the file parser.
TEST(ConfigBuffersTest, DecodedStanzasPassTheParsersChecks) {
  auto block = [](VT_Type type, const char* name, std::vector<ConfigEntry> entries = {}) {
    ConfigBlock b;
    b.type = type;
    b.name = name;
    b.line = 1;
    b.entries = std::move(entries);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<ConfigBlock> blocks;
    const char* fault;
  };
  ConfigBlock machine_with_sub = block(VT_MACHINE_STANZA, "m1");
  machine_with_sub.blocks.push_back(block(VT_USER_SUBSTANZA, "alice"));
  std::vector<Case> cases = {
      {"a duplicate stanza", {block(VT_USER_STANZA, "bob"), block(VT_USER_STANZA, "bob")}, "duplicate user stanza"},
      {"a substanza outside a class", {machine_with_sub}, "holds no substanzas"},
      {"an unknown type", {block(77, "x")}, "unknown stanza type 77"},
      {"a bad name", {block(VT_USER_STANZA, "bob smith")}, "is not a stanza name"},
      {"an unknown keyword", {block(VT_USER_STANZA, "bob", {{"colour", "red", 2}})}, "unknown keyword"},
      {"a keyword twice", {block(VT_USER_STANZA, "bob", {{"maxjobs", "1", 2}, {"MAXJOBS", "2", 3}})}, "already set"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigFile f;
    EXPECT_FALSE(f.assign("raw", {}, c.blocks, true));
    ASSERT_FALSE(f.errors().empty());
    EXPECT_NE(f.errors()[0].find(c.fault), std::string::npos) << f.errors()[0];
  }
  // Unchecked (the segment), a duplicate stanza is still refused by the builder.
  ConfigFile f;
  ASSERT_TRUE(f.assign("seg", {}, cases[0].blocks, false));
  std::vector<std::string> errors;
  EXPECT_FALSE(StanzaTrees::build(f, errors, true));
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].find("duplicate user stanza \"bob\""), std::string::npos) << errors[0];
}

}  // namespace
