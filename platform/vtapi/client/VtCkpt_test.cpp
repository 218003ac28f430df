/*
 * Round-trips checkpoint requests and answers through in-memory streams, and checks the refusals
 * vt_ckpt makes before it contacts a schedd. Each test walks a table of cases, and where a read
 * must fail only its result is checked, not the fields.
 */
#include "client/VtCkpt.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "client/VtRequestCommands.h"
#include "core/VtStream.h"
#include "core/string.h"

namespace {

// One request record as a command writes it: step id, type, wait.
std::vector<char> request_bytes(const std::string& id, int32_t type, int32_t wait) {
  // The fields are routed by hand because CkptRequestRecord::route returns 0 for a type of 3 or a
  // wait of 2, values that these tests need on the wire.
  VtStream out;
  out.encode();
  string s(id.c_str());
  EXPECT_TRUE(out.route(s) && out.route(type) && out.route(wait) && out.endofrecord(1));
  return out.buffer();
}

// The cases sit on both sides of each limit: 1024 characters read and 1025 do not, and types -1
// and 3 lie just outside 0 to 2.
TEST(CkptRequestRecord, AReadRefusesWhatTheScheddCannotActOn) {
  struct Case {
    const char* what;
    std::string id;
    int32_t type, wait;
    bool reads;
  } cases[] = {
      {"wait", "host.1.0", 0, 1, true},
      {"return at once, then remove", "host.1.0", 1, 0, true},
      {"user hold", "host.1.0", 2, 1, true},
      {"a step id at its bound", std::string(CkptRequestRecord::MAX_STEP_ID, 'h'), 0, 1, true},
      {"a step id past its bound", std::string(CkptRequestRecord::MAX_STEP_ID + 1, 'h'), 0, 1, false},
      {"a negative type", "host.1.0", -1, 1, false},
      {"an unknown type", "host.1.0", 3, 1, false},
      {"a wait other than 0 and 1", "host.1.0", 0, 2, false},
  };
  for (const Case& c : cases) {
    std::vector<char> bytes = request_bytes(c.id, c.type, c.wait);
    VtStream in(bytes.data(), bytes.size());
    // Steps over the record's mark, which must be done before route reads the first field.
    ASSERT_TRUE(in.skiprecord());
    CkptRequestRecord r;
    EXPECT_EQ(c.reads ? 1 : 0, r.route(in)) << c.what;
    if (c.reads) {
      EXPECT_EQ(c.id, r.step_id) << c.what;
      EXPECT_EQ(c.type, r.type) << c.what;
      EXPECT_EQ(c.wait, r.wait) << c.what;
    }
  }
  // A record cut short does not read either.
  std::vector<char> bytes = request_bytes("host.1.0", 0, 1);
  // Four bytes are taken from the end, so the record no longer holds everything that was written.
  bytes.resize(bytes.size() - 4);
  VtStream in(bytes.data(), bytes.size());
  in.skiprecord();
  CkptRequestRecord r;
  EXPECT_EQ(0, r.route(in));
}

// The overlong text is written with 4196 characters and still reads, as 4096, because the writer
// cuts it. Results 1 and -2 are written without complaint and refused by the reader, which knows
// only 0 and -1.
TEST(CkptRequestRecord, TheAnswerCarriesTheOutcomeAndItsTextWithinItsBound) {
  struct Case {
    int32_t result, ckpt_result;
    std::string text;
    bool reads;
    size_t text_read;
  } cases[] = {
      {CkptRequestRecord::OK, 0, "", true, 0},
      {CkptRequestRecord::OK, 3, "vt_qndl-checkpoint: cannot write x", true, 34},
      {CkptRequestRecord::FAILED, 0, std::string(CkptRequestRecord::MAX_TEXT + 100, 'e'), true,
       CkptRequestRecord::MAX_TEXT},
      {1, 0, "", false, 0},
      {-2, 0, "", false, 0},
  };
  for (const Case& c : cases) {
    VtStream out;
    ASSERT_TRUE(CkptRequestRecord::writeAnswer(out, c.result, c.ckpt_result, c.text));
    std::vector<char> bytes = out.buffer();
    VtStream in(bytes.data(), bytes.size());
    ASSERT_TRUE(in.skiprecord());
    // No case uses 99, so a read that returned 1 without setting these would be noticed.
    int32_t result = 99, ckpt_result = 99;
    std::string text;
    EXPECT_EQ(c.reads ? 1 : 0, CkptRequestRecord::readAnswer(in, result, ckpt_result, text)) << c.result;
    if (c.reads) {
      EXPECT_EQ(c.result, result);
      EXPECT_EQ(c.ckpt_result, ckpt_result);
      EXPECT_EQ(c.text_read, text.size());
    }
  }
}

// What vt_ckpt refuses before it looks for the schedd: nothing is sent, the reason is in
// the error record.
TEST(VtCkpt, RefusesARequestItCannotSend) {
  // Each case breaks one rule only, in the order vt_ckpt checks them: version, type, then step.
  // The bad steps lack the step number, have a job number that is not numeric, or are empty.
  struct Case {
    int32_t version;
    const char* step;
    int32_t type;
    const char* said;
  } cases[] = {
      {409, "host.1.0", 0, "interface version 409"},
      {VT_API_VERSION, "host.1.0", 3, "the checkpoint type 3 is not known"},
      {VT_API_VERSION, "host.1", 0, "\"host.1\" is not a job step"},
      {VT_API_VERSION, "host.x.0", 0, "\"host.x.0\" is not a job step"},
      {VT_API_VERSION, "", 0, "\"\" is not a job step"},
  };
  for (const Case& c : cases) {
    // A new record for each case starts with a null text, so a text found afterwards comes from
    // this call. The caller owns it, hence the free at the end of the loop.
    VtCkptError error;
    CheckpointRequest r;
    r.version = c.version;
    r.step_id = const_cast<char*>(c.step);
    r.ckpt_type = c.type;
    r.error = &error;
    EXPECT_EQ(-1, vt_ckpt(&r)) << c.step;
    ASSERT_NE(nullptr, error.text) << c.step;
    EXPECT_NE(std::string(error.text).find(c.said), std::string::npos) << error.text;
    free(error.text);
  }
  // Without a request there is no error record to fill, so the result is all there is to check.
  EXPECT_EQ(-1, vt_ckpt(nullptr));
  EXPECT_EQ(0, vt_is_Norix());
}

}  // namespace
