/*
 * Exercises the stream over memory buffers and over socket pairs, and the lookup of a peer's
 * protocol version. Most tests follow one path: route values, close the record with endofrecord,
 * open it on the reading side with skiprecord, then route into fresh variables. The reader has to
 * call skiprecord before the first value of each record.
 */
#include "core/VtStream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/VtTestSupport.h"
#include "core/ValueElement.h"
#include "core/string.h"
#include "log/Printer.h"
#include "sync/Thread.h"

namespace {

// The peer version rule: no Thread object or no peer gives the newest form; a peer is asked
// through the hook the machine model installs, and a peer without the hook is fatal.
int g_asked_for = 0;
// The peer is really a pointer to an int; reading it back shows that the hook got the very pointer
// set on the thread.
int fake_version(Machine* peer) {
  g_asked_for = *reinterpret_cast<int*>(peer);
  return 99;
}

TEST(PeerProtocolVersion, AskedThroughTheHook) {
  int token = 7;
  Machine* peer = reinterpret_cast<Machine*>(&token);
  // The hook is static and shared by the whole process, so it is put back at the end.
  int (*saved)(Machine*) = VtStream::_peerVersionFcn;
  VtStream::_peerVersionFcn = &fake_version;
  EXPECT_EQ(peer_protocol_version(), VT_PROTOCOL_VERSION);   // no Thread object
  Thread self;
  Thread::adopt(&self);
  EXPECT_EQ(peer_protocol_version(), VT_PROTOCOL_VERSION);   // no peer
  self.set_peer(peer);
  EXPECT_EQ(peer_protocol_version(), 99);
  EXPECT_EQ(g_asked_for, 7);
  VtStream::_peerVersionFcn = nullptr;
  // The death test runs its statement in a child process, so this one lives on to restore its
  // state.
  EXPECT_DEATH(peer_protocol_version(), "no hook installed for the protocol version of a peer");
  // The current thread must stop pointing at self before self goes out of scope.
  Thread::adopt(nullptr);
  VtStream::_peerVersionFcn = saved;
}

TEST(VtStream, OperationsWithoutSocketReturnMinusOne) {
  VtStream s;
  char buf[8] = {0};
  EXPECT_EQ(s.get_fd(), -1);
  EXPECT_EQ(s.read(buf, 8), -1);
  EXPECT_EQ(s.write(buf, 8), -1);
  EXPECT_EQ(s.send(buf, 8), -1);
  EXPECT_EQ(s.recvfrom(buf, 8), -1);
  EXPECT_EQ(s.sendto(buf, 8), -1);
  EXPECT_EQ(s.op(), XDR_ENCODE);
  // Even zero bytes of data make a reading stream, while the default constructor makes a writing
  // one.
  VtStream r(buf, 0);
  EXPECT_EQ(r.op(), XDR_DECODE);
  EXPECT_EQ(r._list_mode, VtStream::REPLACE);
  EXPECT_EQ(r._locate_override, 2);
  EXPECT_EQ(r._owns_override, 2);
}

TEST(VtStream, RecordEndsAndSkipsAreTraced) {
  vt_test::PrinterCapture cap;
  cap.printer()->set_flags(D_STREAM);
  VtStream out;
  int v = 5;
  out.route(v);
  EXPECT_TRUE(out.endofrecord(1));
  VtStream in(out.buffer().data(), out.buffer().size());
  EXPECT_TRUE(in.skiprecord());
  cap.stop();
  // One line comes from endofrecord and one from skiprecord; routing the int adds none.
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(cap.lines[0], "bool_t NetStream::endofrecord(bool_t), fd = -1.\n");
  EXPECT_EQ(cap.lines[1], "bool_t NetStream::skiprecord(), fd = -1.\n");
}

TEST(VtStream, ValuesAndRecordsOverASocketPair) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  VtStream a(sv[0], true), b(sv[1], true);
  EXPECT_EQ(a.get_fd(), sv[0]);
  std::string big(100000, 'z');
  // The writer needs its own thread: 100000 bytes may exceed what the socket buffers hold, and a
  // single thread would then block in the write with nobody reading.
  std::thread writer([&] {
    a.encode();
    int i = -3;
    int64_t l = int64_t{1} << 50;
    string s(big.c_str());
    datum d;
    char bytes[] = {1, 2, 3};
    d.dptr = bytes;
    d.dsize = 3;
    ElementString e(string("element"));
    EXPECT_TRUE(a.route(i) && a.route(l) && a.route(s) && a.route(d) && a.route(e));
    EXPECT_TRUE(a.endofrecord(1));
    // A second record shows that skiprecord moves on to the next one after the first is used up.
    int second = 99;
    a.route(second);
    a.endofrecord(1);
  });
  b.decode();
  ASSERT_TRUE(b.skiprecord());
  int i = 0;
  int64_t l = 0;
  string s;
  datum d;
  Element* e = nullptr;
  ASSERT_TRUE(b.route(i) && b.route(l) && b.route(s) && b.route(d));
  ASSERT_TRUE(Element::route_decode(b, e));
  EXPECT_EQ(i, -3);
  EXPECT_EQ(l, int64_t{1} << 50);
  EXPECT_EQ(s.length(), 100000);
  ASSERT_EQ(d.dsize, 3);
  EXPECT_EQ(d.dptr[2], 3);
  datum_free(d);
  string text;
  EXPECT_STREQ(e->to_string(text).c_str(), "element");
  e->deallocate();
  ASSERT_TRUE(b.skiprecord());
  int second = 0;
  EXPECT_TRUE(b.route(second));
  EXPECT_EQ(second, 99);
  // Joined after the last read, so the writer cannot be left waiting for room in the socket.
  writer.join();
}

// Strings and opaque buffers travel in XDR's counted form: the length (big-endian), the
// bytes, zero padding to a multiple of 4; both read back.
TEST(VtStream, StringAndOpaqueWireForm) {
  struct Case {
    const char* what;
    std::string value;
    bool opaque;
    std::vector<unsigned char> wire;
  };
  // "abcde" takes 4 length bytes, 5 characters and 3 zeros, 12 in all; "abcd" is already a
  // multiple of 4 and gets no padding. The opaque value is built with an explicit length because
  // it contains a zero byte.
  std::vector<Case> cases = {
      {"empty string", "", false, {0, 0, 0, 0}},
      {"string", "abcde", false, {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}},
      {"string of 4", "abcd", false, {0, 0, 0, 4, 'a', 'b', 'c', 'd'}},
      {"empty opaque", "", true, {0, 0, 0, 0}},
      {"opaque", std::string("\x01\0\x03", 3), true, {0, 0, 0, 3, 1, 0, 3, 0}},
  };
  for (Case& c : cases) {
    VtStream out;
    string text(c.value.c_str());
    datum d;
    d.dptr = const_cast<char*>(c.value.data());
    d.dsize = static_cast<int>(c.value.size());
    ASSERT_TRUE(c.opaque ? out.route(d) : out.route(text)) << c.what;
    ASSERT_TRUE(out.endofrecord(1));
    // The first 4 bytes are the record mark, which is not part of the value's form.
    std::vector<unsigned char> got(out.buffer().begin() + 4, out.buffer().end());
    EXPECT_EQ(got, c.wire) << c.what;

    VtStream in(out.buffer().data(), out.buffer().size());
    ASSERT_TRUE(in.skiprecord());
    if (c.opaque) {
      datum back;
      ASSERT_TRUE(in.route(back)) << c.what;
      EXPECT_EQ(std::string(back.dptr ? back.dptr : "", static_cast<size_t>(back.dsize)), c.value);
      datum_free(back);
    } else {
      // Starts with old text, so the empty case also shows that a read replaces the content.
      string back("old");
      ASSERT_TRUE(in.route(back)) << c.what;
      EXPECT_EQ(std::string(back.c_str(), static_cast<size_t>(back.length())), c.value);
    }
  }
}

TEST(VtStream, ReadPastTheDataFails) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Closing one end gives the other an end of file. Either the skip or the read may report it, so
  // the two are tested together.
  close(sv[0]);
  VtStream b(sv[1], true);
  b.decode();
  int v = 0;
  EXPECT_FALSE(b.skiprecord() && b.route(v));
  VtStream empty(nullptr, 0);
  EXPECT_FALSE(empty.skiprecord() && empty.route(v));
}

TEST(VtStream, MemoryBufferCanBeTakenOver) {
  VtStream out;
  // The top bit is set, so the value is negative as an int and has to come back with the same
  // bits.
  int v = 0xDA000073;
  out.route(v);
  out.endofrecord(1);
  char* data = nullptr;
  int len = 0;
  out.take_buffer(data, len);
  EXPECT_EQ(len, 8);   // record mark and one int
  EXPECT_TRUE(out.buffer().empty());
  VtStream in(data, len);
  // Freed before the first read, so the stream must hold its own copy of the bytes.
  delete[] data;
  int r = 0;
  ASSERT_TRUE(in.skiprecord());
  ASSERT_TRUE(in.route(r));
  EXPECT_EQ(r, static_cast<int>(0xDA000073));
}

}  // namespace
