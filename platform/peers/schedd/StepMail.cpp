/*
 * Decides which step events are mailed, composes the mails and sends them from one background
 * thread. A caller asks wanted, fills a Mail with compose and hands it to queue, which appends it
 * to _waiting under _lock and wakes senderMain. That thread takes mails in order and sends them
 * with the lock released, so a slow mailer does not hold up queue. After stop the queue accepts
 * nothing more.
 */
#include "peers/schedd/StepMail.h"

#include "log/LocalMailer.h"
#include "log/Printer.h"
#include "model/StepVars.h"

unsigned StepMail::kindsOf(int32_t notification) {
  switch (notification) {
    case StepVars::NOTIFY_ALWAYS: return START | END | ERROR;
    case StepVars::NOTIFY_ERROR: return ERROR;
    case StepVars::NOTIFY_START: return START;
    case StepVars::NOTIFY_COMPLETE: return END;
    default: return 0;   // never, and what no job file gives
  }
}

// END covers every event but STARTED, failures included. ERROR alone covers FAILED, REMOVED and
// NOT_RUN, but not COMPLETED.
bool StepMail::wanted(int32_t notification, Event event) {
  unsigned kinds = kindsOf(notification);
  if (event == STARTED) return kinds & START;
  if (kinds & END) return true;
  return (kinds & ERROR) && event != COMPLETED;
}

const char* StepMail::eventName(Event event) {
  switch (event) {
    case STARTED: return "started";
    case COMPLETED: return "completed";
    case FAILED: return "ended with an error";
    case REMOVED: return "removed";
    case NOT_RUN: return "not run";
  }
  return "";
}

bool StepMail::compose(const std::string& notify_user, const std::string& owner,
                       const std::string& step_id, const std::string& job_file, Event event,
                       const std::string& detail, Mail& mail, std::string& why) {
  const std::string& to = notify_user.empty() ? owner : notify_user;
  // On refusal mail is left untouched, and the reason from is_address is kept at the end of why.
  if (!LocalMailer::is_address(to, why)) {
    why = "the recipient \"" + log_escaped(to) + "\" is refused: " + why;
    return false;
  }
  mail.to = to;
  // The step id is the schedd's own; the rest is written as the log would, on one line.
  mail.subject = "Vantrel step " + step_id + " " + eventName(event);
  mail.body = "Step " + step_id + " of " + log_escaped(owner) + " " + eventName(event);
  if (!detail.empty()) mail.body += ": " + log_escaped(detail);
  mail.body += ".\n";
  if (!job_file.empty()) mail.body += "Job command file: " + log_escaped(job_file) + "\n";
  return true;
}

StepMail::~StepMail() { stop(); }

bool StepMail::queue(Mail mail) {
  std::lock_guard<std::mutex> g(_lock);
  if (_stopping) return false;
  if (_waiting.size() >= MAX_WAITING) {
    // Said once a burst; the count when the queue has room again.
    if (_dropped++ == 0)
      dprintfx(D_ALWAYS, "%s: %zu mails wait for the mailer; the mail \"%s\" to %s and the "
               "next ones are dropped until there is room.\n", dprintf_command(), _waiting.size(),
               mail.subject.c_str(), mail.to.c_str());
    return false;
  }
  // If three mails met a full queue, the first was logged and this line reports 3 when the next
  // one fits.
  if (_dropped > 0) {
    dprintfx(D_ALWAYS, "%s: %zu step mails were dropped while the queue was full.\n",
             dprintf_command(), _dropped);
    _dropped = 0;
  }
  _waiting.push_back(std::move(mail));
  // The thread starts with the first mail. Testing under _lock keeps two callers from both
  // starting one.
  if (!_sender.joinable()) _sender = std::thread([this] { senderMain(); });
  _wake.notify_one();
  return true;
}

// The count leaves out a mail already taken by the sender. A second call finds nothing waiting and
// returns 0.
size_t StepMail::stop() {
  std::thread sender;
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> g(_lock);
    _stopping = true;
    dropped = _waiting.size();
    if (dropped > 0)
      dprintfx(D_ALWAYS, "%s: %zu step mails are not sent: the schedd stops.\n", dprintf_command(),
               dropped);
    _waiting.clear();
    // Moved out so the join happens without _lock, which senderMain needs in order to see
    // _stopping and end.
    sender = std::move(_sender);
  }
  _wake.notify_all();
  if (sender.joinable()) sender.join();
  return dropped;
}

void StepMail::senderMain() {
  for (;;) {
    Mail m;
    {
      std::unique_lock<std::mutex> g(_lock);
      _wake.wait(g, [this] { return _stopping || !_waiting.empty(); });
      // Waking with an empty queue means _stopping is set.
      if (_waiting.empty()) return;
      m = std::move(_waiting.front());
      _waiting.pop_front();
    }
    LocalMailer mailer;
    if (mailer.initialize(m.to, "", m.subject) != 0) continue;   // logged
    // The body goes in as an argument, so a % in it is not read as a format.
    mailer.append_line("%s", m.body.c_str());
    if (mailer.send(MAILER_WAIT_MS) == 0)
      dprintfx(D_ALWAYS, "%s: mail \"%s\" sent to %s.\n", dprintf_command(), m.subject.c_str(),
               m.to.c_str());
  }
}
