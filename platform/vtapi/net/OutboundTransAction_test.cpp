/*
 * Checks the route word's bit layout and the bytes of one delivery, using a stream in memory in
 * place of a connection. PlainOutbound supplies the smallest body, the int 42, so what follows the
 * header is known.
 */
#include "net/OutboundTransAction.h"

#include <gtest/gtest.h>

#include "core/VtStream.h"

namespace {

class PlainOutbound : public OutboundTransAction {
 public:
  explicit PlainOutbound(int code) : OutboundTransAction(code, VT_STREAM_SOCKET) {}
  void set_thread_control() override {}
  void do_command() override {
    int v = 42;
    _status = xdr_int(_stream->xdr(), &v) && _stream->endofrecord(1);
  }
};

struct FlagCase {
  int code, major, minor;
  uint32_t word;
};

class RouteFlagPacking : public ::testing::TestWithParam<FlagCase> {};

// The word is compared as unsigned because routeFlag returns an int, negative once the major
// setting is 8 or more.
TEST_P(RouteFlagPacking, PacksCodeAndTheTwoSettings) {
  const FlagCase& c = GetParam();
  PlainOutbound t(c.code);
  t.set_route_settings(c.major, c.minor);
  EXPECT_EQ(static_cast<uint32_t>(t.routeFlag()), c.word);
}

INSTANTIATE_TEST_SUITE_P(
    Words, RouteFlagPacking,
    ::testing::Values(FlagCase{67, 0, 0, 67u},                       // no settings
                      FlagCase{3, 3, 2, 0x32000003u},                // the step orders
                      FlagCase{133, 2, 3, 0x23000085u},
                      FlagCase{0x1234567, 0, 0, 0x234567u},          // code keeps 24 bits
                      FlagCase{5, 0x1F, 0x12, 0xF2000005u},          // settings keep 4 bits
                      FlagCase{206, 15, 15, 0xFF0000CEu}));          // top bits, no overflow

TEST(OutboundTransAction, ExecuteWritesHeaderThenBody) {
  PlainOutbound t(116);
  t.set_route_settings(3, 2);
  VtStream out;
  EXPECT_EQ(t.executeCommand(&out), 1);
  // Reads back the bytes just written; do_command ended the record, so skiprecord finds a complete
  // one.
  VtStream in(out.buffer().data(), out.buffer().size());
  ASSERT_TRUE(in.skiprecord());
  TransActionHeader h;
  ASSERT_TRUE(h.route(in));
  EXPECT_EQ(h.code(), 116);
  // Major 3 in the top four bits, minor 2 in the next four, and code 116, which is 0x74.
  EXPECT_EQ(static_cast<uint32_t>(h.route_word), 0x32000074u);
  EXPECT_EQ(h.version, VT_PROTOCOL_VERSION);
  int body = 0;
  ASSERT_TRUE(xdr_int(in.xdr(), &body));
  EXPECT_EQ(body, 42);
}

TEST(OutboundTransAction, Defaults) {
  PlainOutbound t(67);
  EXPECT_EQ(t.reInit(1), 1);
  EXPECT_EQ(t.socket_type(), VT_STREAM_SOCKET);
  EXPECT_EQ(t.specificationVector(), nullptr);
  EXPECT_EQ(t.enableRoute(nullptr), 1);
  // Null until a queue calls enqueued.
  EXPECT_EQ(t.queue(), nullptr);
}

}  // namespace
