// StepMail: the mail a step's `notification` asks for, to its `notify_user` (else the job's
// owner), through the configured mailer (MAIL). The schedd decides the mails under its
// _jobs_lock and queues them here; one thread of its own runs the mailer for each in turn,
// so no step waits for a mailer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class StepMail {
 public:
  // What happened to a step.
  enum Event {
    STARTED,     // it runs on all its machines
    COMPLETED,   // it ended with exit status 0
    FAILED,      // it ended with another exit status, or by a signal
    REMOVED,     // it was removed before it completed
    NOT_RUN,     // it will never run
  };
  // The kinds of event a notification value asks a mail for.
  enum Kind { START = 0x1, END = 0x2, ERROR = 0x4 };
  // The kinds of each StepVars::NOTIFY_* value: always START|END (every end, an error too),
  // error ERROR, start START, never none, complete END; any other value none.
  static unsigned kindsOf(int32_t notification);
  // True when a step of that notification value is mailed at that event: a start under
  // START, an end under END, an end other than COMPLETED under ERROR.
  static bool wanted(int32_t notification, Event event);
  static const char* eventName(Event event);

  // A checked mail ready to go.
  struct Mail {
    std::string to, subject, body;
  };
  // The mail of one event of a step: to notify_user, or owner when it is empty. False when
  // the recipient is no address (why in why; nothing is to be sent).
  static bool compose(const std::string& notify_user, const std::string& owner,
                      const std::string& step_id, const std::string& job_file, Event event,
                      const std::string& detail, Mail& mail, std::string& why);

  // Most mails waiting; more are dropped (logged).
  static constexpr size_t MAX_WAITING = 1000;
  // Longest run of the mailer for one mail before it is killed.
  static constexpr int MAILER_WAIT_MS = 60000;

  StepMail() = default;
  ~StepMail();
  StepMail(const StepMail&) = delete;
  StepMail& operator=(const StepMail&) = delete;

  // Queues a mail; the first one starts the sending thread. A leaf lock: may be called
  // under any other. False when it was dropped (the queue is full or stopping).
  bool queue(Mail mail);
  // Mails still waiting are dropped (their count logged and returned); the mail being sent
  // ends first.
  size_t stop();

 private:
  void senderMain();

  std::mutex _lock;
  std::condition_variable _wake;
  std::deque<Mail> _waiting;
  size_t _dropped = 0;   // since the queue was last full
  bool _stopping = false;
  std::thread _sender;
};
