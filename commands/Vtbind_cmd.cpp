// vtbind: binds job steps to an existing advance reservation (-R), or unbinds them from
// whichever reservation they are bound to or ask for (-r). The central manager does the
// binding; the command says whether the request was sent.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "client/VtGetOpt.h"
#include "client/VtRequestCommands.h"
#include "client/VtReservation.h"
#include "commands/CommandFrame.h"
#include "commands/Vtmkres_cmd_common.h"
#include "log/Printer.h"
#include "log/VtError.h"
#include "model/Reservation.h"
#include "model/ReservationRc.h"

namespace {

const char* const kName = "vtbind";

// Prints the synopsis piece by piece, so the order of the calls is the order on the line: a choice
// of -r or -R with an ID, then the step list.
void usage() {
  res_usage_opening(kName);
  res_usage_optional(89, " -m", 1, 100, " binding_method");
  res_token(1, 44, " {");
  res_token(1, 92, " -r");
  res_token(1, 47, " |");
  res_token(1, 97, " -R");
  res_token(42, 1, " reservation_id");
  res_token(1, 45, " }");
  res_token(1, 104, " jobsteplist");
  res_token(1, 45, " }");
  dprintfx(3, "\n");
}

// Starts with the short usage and then explains each option in the same order.
void extended_usage() {
  usage();
  dprintfx(3, "\n");
  res_help_standard_options();
  dprintfx(3, "\n\n");
  dprintfx(0x83, 1, 72, " -m  Specifies binding method: soft or firm.");
  dprintfx(3, "\n\n");
  res_token(1, 92, " -r");
  dprintfx(0x83, 46, 3,
           "  Specifies unbind operation.\n\n"
           "     The list of job steps will be unbound from whichever reservation\n"
           "     they are currently bound to or whichever reservation they\n"
           "     request to bind to.");
  dprintfx(3, "\n\n");
  res_token(1, 97, " -R");
  res_token(42, 1, " reservation_id");
  dprintfx(3, "\n\n");
  dprintfx(0x83, 46, 7,
           "     Specifies a reservation ID to which the job steps will be bound.\n"
           "     Input for reservation ID takes the form [host.]rid[.r[.oid]] where:");
  res_help_reservation_form(true);
  dprintfx(3, "\n\n");
  res_token(1, 104, " jobsteplist");
  dprintfx(3, "\n\n");
  dprintfx(0x83, 46, 5,
           "     A blank-delimited list of job steps to be bound to the\n"
           "     reservation or unbound from their respective reservations. The name\n"
           "     of each job step should be in the form [host.]jobid[.stepid] where:");
  res_help_step_form();
  dprintfx(3, "\n");
  dprintfx(0x83, 46, 6,
           "              The default is that all steps of the job will be bound\n"
           "              or unbound.");
  dprintfx(3, "\n\n");
}

// Reads the options, requires exactly one of -r and -R as well as a step list, and sends a single
// request for the whole list. quiet is only passed on to res_result.
int run(CommandContext& ctx) {
  bool quiet = false, unbind = false, bind = false;
  std::string id;
  int method = 0;
  std::vector<std::string> steps;
  // m and R take a value; q and r do not.
  VtGetOpt g(ctx.argc(), ctx.argv(), "qm:rR:", '\0');
  for (int c; (c = g.next()) != -1;) {
    const char* v = g.value();
    switch (c) {
      case 'q': quiet = true; break;
      case 'r': unbind = true; break;
      case 'R':
        if (!v) {
          dprintfx(0x83, 47, 2,
                   "%1$s: 2512-881 The ID of an existing reservation must be provided when binding job steps to a "
                   "reservation.\n",
                   kName);
          // The code relies on res_fail_usage not returning: past this point v is read, and here
          // it is null.
          res_fail_usage(ctx);
        }
        // A result of 4 is the one refused as an ID; other results are accepted and the text is
        // passed on unchanged.
        if (parseReservationIdType(v) == 4) {
          res_msg_885(kName);
          res_fail_usage(ctx);
        }
        id = v;
        bind = true;
        break;
      case 'm':
        if (!v) break;   // -m without a value is ignored
        // firm sends 4 and soft sends 8, while 0 means no method was given. When -m is repeated,
        // the last valid value wins.
        if (res_same(v, "firm"))
          method = 4;
        else if (res_same(v, "soft"))
          method = 8;
        else {
          res_msg_895(kName);
          res_fail_usage(ctx);
        }
        break;
      // Assigned, not appended: the words collected here replace an earlier list.
      case VtGetOpt::PLAIN: steps = res_words(g); break;
      default: res_fail_usage(ctx);
    }
  }
  // Together these two tests leave exactly one of the operations, so bind alone can choose the
  // wording of the messages below.
  if (!unbind && !bind) res_fail_usage(ctx);
  if (unbind && bind) res_fail_usage(ctx);
  std::vector<char*> list = res_c_list(steps);
  // The record holds pointers into list and id, so both must stay alive and unchanged until
  // vt_bind returns. A bind carries the ID and 0, an unbind a null ID and 1; the method goes along
  // in both cases.
  VT_bind_param record{list.data(), bind ? id.data() : nullptr, unbind ? 1 : 0, method};
  // Comes after the option tests, so a command with neither -r nor -R gets the usage without this
  // message.
  if (steps.empty()) {
    dprintfx(0x83, 47, 1,
             "%1$s: 2512-880 A list of job steps must be specified when binding to or unbinding from a "
             "reservation.\n",
             kName);
    res_fail_usage(ctx);
  }
  VtError* error = nullptr;
  // vt_bind takes the address of a pointer to the record, hence the extra variable.
  VT_bind_param* p = &record;
  const int rc = vt_bind(VT_API_VERSION, &error, &p);
  // The first callback words the success message and the second the failure. Both capture locals
  // by reference, so they may only be called before run returns.
  return res_result(
      rc, error, quiet, kName, "vt_bind()", "vtq",
      [&] {
        if (bind)
          dprintfx(0x83, 46, 1, "%1$s: Request to bind job steps to reservation %2$s has been sent to Vantrel.\n",
                   kName, id.c_str());
        else
          dprintfx(0x83, 46, 2,
                   "%1$s: Request to unbind job steps from their respective reservations has been sent to Vantrel.\n",
                   kName);
      },
      [&] {
        // Gives the return code first; the message after it says what that means for the steps.
        res_msg_867(kName, 45, "vt_bind()", rc);
        if (bind)
          dprintfx(0x83, 47, 3,
                   "%1$s: 2512-882 Bind request failed. The job steps are not bound to reservation %2$s.\n", kName,
                   id.c_str());
        else
          dprintfx(0x83, 47, 4,
                   "%1$s: 2512-883 Unbind request failed. The job steps have not been unbound from their respective "
                   "reservations.\n",
                   kName);
      });
}

// Gathers the name, both help texts and run, so it has to follow their definitions.
const CommandSpec kSpec = res_command_spec(kName, &usage, &extended_usage, &run);

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
