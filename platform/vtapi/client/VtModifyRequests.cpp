/*
 * Sends job step modifications and job moves to the central manager and explains its answers. Both
 * calls check their input locally, fill a parameter record, run the exchange and map the outcome
 * to a return code, with text added to the caller's error chain. A move needs one integer back and
 * uses CmRequest::send; a modification can be answered with arrays of reasons, so it has its own
 * exchange class. Input that fails a local check is reported before anything is sent.
 */
#include "client/VtModifyRequests.h"

#include <stdlib.h>

#include <cstring>
#include <memory>

#include "client/ClusterList.h"
#include "client/CmFile.h"
#include "client/JobFile.h"
#include "client/QueryConnection.h"
#include "client/VtRequestCommands.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "log/VtError.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "model/CmdParms.h"
#include "sync/SemaphoreConfig.h"

namespace {

const char* command_name() { return MyName && *MyName ? MyName : "vtapi"; }

void add_error(VtError** chain, const std::string& text) {
  // Tested before the allocation, so no error object is made when the caller wants none.
  if (!chain) return;
  VtError* e = new VtError(VtError::ERROR, text);
  if (*chain)
    (*chain)->append(e);
  else
    *chain = e;
}

bool version_ok(int version, VtError** error) {
  if (version == VT_API_VERSION) return true;
  add_error(error, std::string(command_name()) + ": The interface version " + std::to_string(version) +
                       " is not served (" + std::to_string(VT_API_VERSION) + " is).\n");
  return false;
}

bool config_ok(VtError** error) {
  if (CmRequest::haveConfig()) return true;
  if (error) {
    VtError* e = new VtError(VtError::ERROR, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n",
                             command_name());
    if (*error)
      (*error)->append(e);
    else
      *error = e;
  }
  return false;
}

// The modify request out; its answer: one int, and after -1 a second record with the code,
// identifier and message arrays.
class ModifyExchange : public QueryExchange {
 public:
  // Keeps a reference to the record, not a copy, so the record must outlive the exchange.
  explicit ModifyExchange(VtModifyParms& record) : QueryExchange(35), _record(record) {}

  int32_t answer = 0;
  // Separates a refusal with readable reasons from one whose reasons were lost; vt_modify words
  // its message by it.
  bool have_vector = false;   // the code and identifier arrays were read
  SimpleVector<int> codes{0, 5};
  SimpleVector<string> idents{0, 5};
  SimpleVector<string> messages{0, 5};

 protected:
  int writeRequest(VtStream& s) override { return s.route(static_cast<Element&>(_record)); }
  int readAnswer(VtStream& s) override {
    if (!s.route(answer)) {
      setWhy("its answer does not read");
      return 0;
    }
    // Only -1 announces a second record, so trying to read one after another answer would wait for
    // data that was not promised. A failure in that record still counts as an answer, because the
    // refusal itself is known.
    if (answer == -1) have_vector = readVector(s);
    return 1;
  }

 private:
  // One array element of the element type wanted, or null.
  static std::unique_ptr<Element, void (*)(Element*)> array(VtStream& s, int element_type) {
    Element* e = nullptr;
    std::unique_ptr<Element, void (*)(Element*)> held(nullptr, [](Element* x) { Context::discard(x); });
    if (!Element::route_decode(s, e)) return held;
    held.reset(e);
    if (!e || e->type() != VT_TYPE_ARRAY || static_cast<ElementArray*>(e)->element_type() != element_type)
      held.reset();
    return held;
  }
  bool readVector(VtStream& s) {
    // The reasons sit in a record of their own, so the stream must be moved to it before the first
    // array is decoded.
    if (!s.skiprecord()) return false;
    auto c = array(s, VT_TYPE_INT);
    if (!c) return false;
    auto i = array(s, VT_TYPE_STRING);
    if (!i) return false;
    // Stored only after both arrays have decoded, so codes and identifiers are filled together or
    // not at all.
    codes = static_cast<ElementArray*>(c.get())->ints();
    idents = static_cast<ElementArray*>(i.get())->strings();
    // The messages travel to a peer above version 149 only.
    if (auto m = array(s, VT_TYPE_STRING)) messages = static_cast<ElementArray*>(m.get())->strings();
    return true;
  }

  VtModifyParms& _record;
};

// The -k keyword of a modify type, for the messages.
const char* keyword_of(int type) {
  // Indexed by the modification type, 1 to 21; the null at 0 only shifts the names into place. A
  // new type needs its name at the matching index and a wider range in the return below.
  static const char* const names[] = {
      nullptr,           "consumableCpus",  "consumableMemory", "wclimit_add",     "class",
      "account_no",      "preemptable",     "sysprio",          "kt_size",         "kt_shape",
      "kt_connection",   "kt_partition",    "kt_rotate",        "kt_requirements", "resources",
      "node_resources",  "cluster_option",  "dstg_resources",   "kt_partition_type", "kt_user_list",
      "startdate",       "wall_clock_limit"};
  return type >= 1 && type <= 21 ? names[type] : "attribute";
}

// Decides how the untyped value pointer of a modification is read: as a C string for these types,
// as a number for the others. A type in the wrong group would have its memory read as the wrong
// kind.
bool is_text_type(int type) {
  switch (type) {
    case VtModifyParms::JOB_CLASS: case VtModifyParms::ACCOUNT_NO: case VtModifyParms::KT_SHAPE:
    case VtModifyParms::KT_PARTITION: case VtModifyParms::KT_REQUIREMENTS: case VtModifyParms::RESOURCES:
    case VtModifyParms::NODE_RESOURCES: case VtModifyParms::CLUSTER_OPTION: case VtModifyParms::DSTG_RESOURCES:
    case VtModifyParms::KT_USER_LIST: case VtModifyParms::STARTDATE: case VtModifyParms::WALL_CLOCK_LIMIT:
      return true;
    default: return false;
  }
}

// The modification's value into the record in the kind its type travels in: false with why.
bool fill_value(VtModifyParms& parms, const ModifyRecord& m, std::string& why) {
  if (!m.value) {
    why = "the modification of " + std::string(keyword_of(m.type)) + " carries no value";
    return false;
  }
  if (is_text_type(m.type)) {
    const char* text = static_cast<const char*>(m.value);
    if (strlen(text) > static_cast<size_t>(CmdParms::MAX_VALUE_TEXT)) {
      why = "the value of " + std::string(keyword_of(m.type)) + " is longer than " +
            std::to_string(CmdParms::MAX_VALUE_TEXT) + " bytes";
      return false;
    }
    // Dates and limits arrive as text but travel as numbers, so they are parsed here and a
    // malformed one fails with the parser's own reason.
    if (m.type == VtModifyParms::STARTDATE) {
      int32_t when = 0;
      if (!JobFile::parseStartDate(text, when, why)) return false;
      parms.values.insert(Element::allocate_int(when));
    } else if (m.type == VtModifyParms::WALL_CLOCK_LIMIT) {
      int64_t hard = -1, soft = -1;
      if (!JobFile::parseWallClockLimit(text, hard, soft, why)) return false;
      // One limit text becomes two elements, hard first and soft second; their order is all that
      // tells them apart.
      parms.values.insert(Element::allocate_int64(hard));
      parms.values.insert(Element::allocate_int64(soft));
    } else {
      parms.values.insert(Element::allocate_string(string(text)));
    }
    return true;
  }
  // Memory is the one numeric type read as 64 bits. The caller must point to an int64_t here and
  // to an int for the other numeric types.
  if (m.type == VtModifyParms::CONSUMABLE_MEMORY)
    parms.values.insert(Element::allocate_int64(*static_cast<const int64_t*>(m.value)));
  else
    parms.values.insert(Element::allocate_int(*static_cast<const int*>(m.value)));
  return true;
}

}  // namespace

// Gives a clause without a leading capital or final period, because vt_modify puts "Not changed: "
// before it or capitalizes it. ident is usually the step, but for -17 and -18 it names the user or
// the group.
std::string modify_refusal_cause(int32_t code, int type, const std::string& ident, const std::string& value) {
  const std::string kw = keyword_of(type);
  switch (code) {
    case -12: return "step " + ident + " is not idle, and " + kw + " can be changed only while a step waits to run";
    case -13: return "only a Vantrel administrator may change " + kw;
    case -14: return "you are neither the owner of step " + ident + " nor a Vantrel administrator";
    case -15: return "step " + ident + " does not exist";
    case -16: return "step " + ident + " is neither running nor idle";
    case -17: return "class \"" + value + "\" does not admit user " + ident;
    case -18: return "class \"" + value + "\" does not admit group " + ident;
    case -19: return "the longer wall clock limit of running step " + ident + " would overlap a reservation";
    case -20: return "step " + ident + " is ending or has ended";
    case -21: return "step " + ident + " cannot be made non-preemptable: it would overlap a reservation";
    case -22: return "\"" + value + "\" is not a valid kt_shape (XxYxZ, each above 0)";
    case -23: return "step " + ident + " is not a Ketra step";
    case -24: return "the kt_size is not valid";
    case -25: return "the " + kw + " value is not valid";
    case -26: return "the kt_partition name is empty";
    case -27: return "kt_connection, kt_rotate and kt_requirements cannot be changed while step " + ident +
                     " names a kt_partition";
    case -28: return "the new " + kw + " value is not valid for step " + ident;
    // Tells of a change that did take place, unlike the refusals around it.
    case -29: return "step " + ident + " was changed and placed in system hold";
    case -30: return "the cluster option \"" + value + "\" is refused";
    case -31: return kw + " cannot be changed for the scale-across step " + ident;
    case -32: return "step " + ident + " is a scale-across top dog";
    case -33: return "a step cannot change its class from or to \"data_stage\"";
    case -34: return "step " + ident + " cannot be made preemptable";
    case -35: return "the new wall clock limit of step " + ident + " is not above the current one";
    case -36: return "the new " + kw + " value is empty";
    // Keeps an unlisted code visible in the message.
    default: return "the central manager refused the change of step " + ident + " (code " + std::to_string(code) + ")";
  }
}

// Handles the first modification and the first step only; later entries of either array are not
// looked at. It returns 0 when the change was accepted, and otherwise a code with at least one
// line in the error chain, if the caller gave one.
int vt_modify(int version, VtError** error, ModifyRecord** modifications, char** steps) {
  if (error) *error = nullptr;
  if (!version_ok(version, error)) return VT_REQUEST_NOT_SENT;
  const ModifyRecord* m = modifications ? modifications[0] : nullptr;
  const char* step = steps ? steps[0] : nullptr;
  const std::string name = command_name();
  if (!m || !step || !*step) {
    // m is tested first, so with both missing the message names the modification.
    add_error(error, name + ": No " + (m ? "job step" : "modification") + " was given; nothing was sent.\n");
    return VT_REQUEST_NOT_SENT;
  }
  // Relies on the type constants being contiguous between these two. It must precede fill_value,
  // which chooses the pointer type for the value by the modification type.
  if (m->type < VtModifyParms::CONSUMABLE_CPUS || m->type > VtModifyParms::WALL_CLOCK_LIMIT) {
    add_error(error, name + ": The modification type " + std::to_string(m->type) + " is not known; nothing was sent.\n");
    return VT_REQUEST_NOT_SENT;
  }
  if (strlen(step) > static_cast<size_t>(CmdParms::MAX_NAME)) {
    add_error(error, name + ": A job step identifier of more than " + std::to_string(CmdParms::MAX_NAME) +
                         " bytes; nothing was sent.\n");
    return VT_REQUEST_NOT_SENT;
  }
  VtModifyParms parms;
  // One type goes with its one or two values: a wall clock limit adds a hard and a soft one, the
  // others a single element.
  parms.types.insert(m->type);
  std::string why;
  if (!fill_value(parms, *m, why)) {
    add_error(error, name + ": " + why + "; nothing was sent.\n");
    return VT_REQUEST_NOT_SENT;
  }
  parms.steps.insert(string(step));
  if (!config_ok(error)) return VT_REQUEST_NOT_SENT;
  parms.user_name = CmRequest::loginName().c_str();
  parms.origin = CmdParms::ORIGIN_USER;

  // Allocated on the heap because its lifetime is counted. The reference taken here keeps the
  // answer readable after the exchange, so each path from here on must reach rel_ref, and tx must
  // not be touched after it.
  ModifyExchange* tx = new ModifyExchange(parms);
  tx->get_ref("vt_modify");
  const int rc = CmRequest::exchange(*tx, why);
  int result = 0;
  if (rc == CmRequest::NOT_SENT || rc == CmRequest::UNKNOWN) {
    add_error(error, name + ": " + why + ".\n");
    result = rc == CmRequest::NOT_SENT ? VT_REQUEST_NOT_SENT : VT_REQUEST_UNKNOWN;
  } else if (tx->answer != 0) {
    // Only text types may be read as a string; for a numeric type the pointer leads to an integer,
    // so the messages get an empty value.
    const std::string value = is_text_type(m->type) ? static_cast<const char*>(m->value) : "";
    // Starts true only when at least one code was read, and stays true only while each code is
    // VT_MODIFY_SENT_WITH_MESSAGES. One other code among several makes the whole result a refusal.
    bool held_only = tx->have_vector && tx->codes.size() > 0;
    // Without the arrays codes and messages are empty and the loops below add nothing, so this
    // line is the caller's only explanation.
    if (!tx->have_vector) {
      add_error(error, name + ": The central manager refused the change of step " + step +
                           (tx->answer == -1 ? "" : " (answer " + std::to_string(tx->answer) + ")") +
                           "; its reasons did not read.\n");
    }
    for (int i = 0; i < tx->codes.size(); ++i) {
      const int32_t code = tx->codes[i];
      held_only = held_only && code == VT_MODIFY_SENT_WITH_MESSAGES;
      // The identifier array may be shorter than the codes or hold empty entries; the requested
      // step then stands in.
      const std::string ident = i < tx->idents.size() && tx->idents[i].length() > 0 ? tx->idents[i].c_str() : step;
      std::string cause = modify_refusal_cause(code, m->type, ident, value);
      // The cast to unsigned char is needed because toupper is undefined for negative values other
      // than EOF. A cause that starts with a quotation mark is left unchanged.
      cause[0] = static_cast<char>(toupper(static_cast<unsigned char>(cause[0])));
      add_error(error, name + ": " + (code == VT_MODIFY_SENT_WITH_MESSAGES ? cause : "Not changed: " + cause) + ".\n");
    }
    for (int i = 0; i < tx->messages.size(); ++i) {
      std::string text = tx->messages[i].c_str();
      if (text.empty()) continue;
      // Adds the line end where the central manager's text lacks one, so that consecutive messages
      // do not run together.
      if (text.back() != '\n') text += '\n';
      add_error(error, text);
    }
    // Taken into a local before the reference is released, since the answer belongs to tx.
    result = held_only ? VT_MODIFY_SENT_WITH_MESSAGES : VT_MODIFY_REFUSED;
  }
  tx->rel_ref("vt_modify");
  return result;
}

// Moves the job of the first record only. It returns 0 when the central manager accepted the move,
// its negative answer when it refused, or a VT_REQUEST code when no answer was obtained.
int vt_move_job(int version, VtError** error, MoveJobRecord** records) {
  if (error) *error = nullptr;
  if (!version_ok(version, error)) return VT_REQUEST_NOT_SENT;
  const MoveJobRecord* r = records ? records[0] : nullptr;
  const std::string name = command_name();
  // Each pointer is tested before its first character is read, and an empty string counts as
  // missing.
  if (!r || !r->cluster_name || !*r->cluster_name || !r->job_id || !*r->job_id) {
    add_error(error, name + ": No job or no cluster was given; nothing was sent.\n");
    return VT_REQUEST_NOT_SENT;
  }
  // Runs after the null checks, because strlen needs both strings to be present.
  if (strlen(r->cluster_name) > static_cast<size_t>(CmdParms::MAX_NAME) ||
      strlen(r->job_id) > static_cast<size_t>(CmdParms::MAX_NAME)) {
    add_error(error, name + ": A job identifier or cluster name of more than " + std::to_string(CmdParms::MAX_NAME) +
                         " bytes; nothing was sent.\n");
    return VT_REQUEST_NOT_SENT;
  }
  if (!config_ok(error)) return VT_REQUEST_NOT_SENT;
  VtMoveJobParms parms;
  parms.job = r->job_id;
  parms.cluster = r->cluster_name;
  parms.user_name = CmRequest::loginName().c_str();
  parms.origin = CmdParms::ORIGIN_USER;
  std::string why;
  int32_t answer = 0;
  // Past this switch answer holds the central manager's reply. After UNKNOWN the request was
  // written without a reply, so the job may have been moved all the same.
  switch (CmRequest::send(143, parms, true, &answer, why)) {
    case CmRequest::NOT_SENT: add_error(error, name + ": " + why + ".\n"); return VT_REQUEST_NOT_SENT;
    case CmRequest::UNKNOWN: add_error(error, name + ": " + why + ".\n"); return VT_REQUEST_UNKNOWN;
    default: break;
  }
  const std::string job = r->job_id;
  const std::string cluster = r->cluster_name;
  switch (answer) {
    case 0: return 0;
    case VT_MOVE_NOT_ADMINISTRATOR:
      add_error(error, name + ": The central manager refused the request: only a Vantrel administrator may move "
                              "a job.\n");
      break;
    case VT_MOVE_NO_JOB: add_error(error, name + ": Job " + job + " does not exist.\n"); break;
    case VT_MOVE_NOT_AVAILABLE:
      add_error(error, name + ": Job " + job + " was not moved to cluster " + cluster +
                           ": no cluster of a multicluster installation takes jobs from this cluster.\n");
      break;
    // Reports the number for answers without a text here, positive ones included.
    default:
      add_error(error, name + ": The central manager did not move job " + job + " (answer " +
                           std::to_string(answer) + ").\n");
  }
  // A positive answer is turned into a negative code, so callers can take 0 as the one success
  // value and anything below it as failure.
  return answer < 0 ? answer : VT_REQUEST_NOT_SENT;
}
