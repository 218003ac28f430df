/*
 * Asks the schedd on a job step's host to checkpoint that step and reports the outcome, and holds
 * the wire routines for the request and its answer. vt_ckpt checks the caller's record, rebuilds
 * the step identifier, finds the schedd and runs one transaction through
 * QueryConnection::exchange. The transaction writes with route and reads with readAnswer, and
 * failure texts reach the caller through fail.
 */
#include "client/VtCkpt.h"

#include <stdlib.h>
#include <string.h>

#include "client/ArgList.h"
#include "client/QueryConnection.h"
#include "client/VtRequestCommands.h"
#include "core/VtStream.h"
#include "core/string.h"

namespace {

const char* const kWho = "int vt_ckpt(CheckpointRequest*)";

// Serves both directions: v is loaded into t, routed, and copied back. The length is tested after
// routing, so a text past max fails and leaves v as it was.
int route_text(VtStream& s, std::string& v, uint32_t max) {
  string t(v.c_str());
  if (!s.route(t) || static_cast<uint32_t>(t.length()) > max) return 0;
  v = t.c_str();
  return 1;
}

// One request out, the answer's record in.
class CkptRequestTransaction : public QueryExchange {
 public:
  explicit CkptRequestTransaction(const CkptRequestRecord& r)
      : QueryExchange(CkptRequestRecord::CODE), _request(r) {}
  // Starts as FAILED, so only an answer that was read can make it OK.
  int32_t result = CkptRequestRecord::FAILED;
  int32_t ckpt_result = 0;
  std::string text;

 protected:
  int writeRequest(VtStream& s) override { return _request.route(s); }
  int readAnswer(VtStream& s) override {
    if (CkptRequestRecord::readAnswer(s, result, ckpt_result, text)) return 1;
    setWhy("its answer does not read");
    return 0;
  }

 private:
  CkptRequestRecord _request;
};

// Replaces any earlier text, which must therefore be null or come from malloc. The -1 lets callers
// return the call directly.
int fail(CheckpointRequest* r, const std::string& text) {
  if (r && r->error) {
    free(r->error->text);
    r->error->text = strdup(text.c_str());
  }
  return -1;
}

}  // namespace

int CkptRequestRecord::route(VtStream& s) {
  if (!route_text(s, step_id, MAX_STEP_ID) || !s.route(type) || !s.route(wait)) return 0;
  return type >= CONTINUE && type <= HOLD && (wait == 0 || wait == 1);
}

int CkptRequestRecord::writeAnswer(VtStream& s, int32_t result, int32_t ckpt_result,
                                   const std::string& text) {
  // Cut first because route_text refuses a longer text: 4196 characters go out as 4096.
  std::string t = text.substr(0, MAX_TEXT);
  s.encode();
  return s.route(result) && s.route(ckpt_result) && route_text(s, t, MAX_TEXT) &&
         s.endofrecord(1);
}

int CkptRequestRecord::readAnswer(VtStream& s, int32_t& result, int32_t& ckpt_result,
                                  std::string& text) {
  if (!s.route(result) || !s.route(ckpt_result) || !route_text(s, text, MAX_TEXT)) return 0;
  return result == OK || result == FAILED;
}

int vt_is_Norix() { return 0; }

int vt_ckpt(CheckpointRequest* r) {
  if (!r) return -1;
  if (r->version != VT_API_VERSION)
    return fail(r, "the checkpoint request is of interface version " + std::to_string(r->version) +
                       ", not " + std::to_string(VT_API_VERSION) + ".");
  if (r->ckpt_type < CkptRequestRecord::CONTINUE || r->ckpt_type > CkptRequestRecord::HOLD)
    return fail(r, "the checkpoint type " + std::to_string(r->ckpt_type) + " is not known.");
  PROC_ID id{};
  if (!r->step_id || !ConvertToProcId(r->step_id, &id) || id.proc < 0) {
    // id was zeroed at its declaration, so this free also holds when a null step_id kept
    // ConvertToProcId from running.
    free(id.host);
    return fail(r, std::string("\"") + (r->step_id ? r->step_id : "") +
                       "\" is not a job step of the form host.jobid.stepid.");
  }
  CkptRequestRecord request;
  request.step_id = std::string(id.host) + "." + std::to_string(id.cluster) + "." +
                    std::to_string(id.proc);
  request.type = r->ckpt_type;
  request.wait = r->wait ? 1 : 0;
  std::string host = id.host;
  free(id.host);
  if (request.step_id.size() > CkptRequestRecord::MAX_STEP_ID)
    return fail(r, "the job step identifier is too long.");

  QueryConnection::Destination d;
  std::string why;
  if (QueryConnection::find(QueryConnection::SCHEDD, host.c_str(), d, why) != QueryConnection::OK)
    return fail(r, why);
  // A waited checkpoint is answered when it has ended.
  if (request.wait) d.answer_s = CkptRequestRecord::ANSWER_S;
  CkptRequestTransaction* t = new CkptRequestTransaction(request);
  // Keeps the transaction alive after the exchange, since its result and text are read below.
  t->get_ref(kWho);
  int rc = QueryConnection::exchange(d, *t, why);
  int result = -1;
  if (rc != QueryConnection::OK) {
    // Written but not answered: whether the checkpoint was made is not known.
    fail(r, t->sent() ? why + " Whether the checkpoint was taken is not known." : why);
  } else if (t->result != CkptRequestRecord::OK) {
    fail(r, t->text.empty() ? "the schedd on " + host + " refused the request." : t->text);
  } else {
    // Acceptance alone decides the return value: a checkpoint that ended with 3 returns 0, with
    // ckpt_result 3 and the text in the error record.
    result = 0;
    r->ckpt_result = t->ckpt_result;
    if (t->ckpt_result != 0) fail(r, t->text);
  }
  t->rel_ref(kWho);
  return result;
}
