/*
 * Turns lines announcing submitted jobs into start requests, spreading the steps over a list of
 * machines. In run, a reader thread parses the input into a queue while the calling thread takes
 * steps off it and sends them through start_anywhere, which calls start once per machine tried. A
 * step that cannot start yet goes back into the queue with a later due time, so run ends only when
 * the input is over and the queue is empty.
 */
#include "tests/harness/StandInScheduler.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "client/VtRequestCommands.h"
#include "client/VtStartJob.h"
#include "log/VtError.h"

namespace vt_test {

namespace {

// A NULL-terminated copy of the strings for the C call.
struct CList {
  // The pointers refer to the strings of v, which must outlive this list and stay unchanged. An
  // empty v leaves only the terminator, and get then returns null.
  explicit CList(const std::vector<std::string>& v) {
    for (const std::string& s : v) p.push_back(const_cast<char*>(s.c_str()));
    p.push_back(nullptr);
  }
  char** get() { return p.size() > 1 ? p.data() : nullptr; }
  std::vector<char*> p;
};

bool transient(int answer) {
  return answer == -5 || answer == -10 || answer == -11 || answer == VT_START_UNKNOWN;
}

}  // namespace

int StandInScheduler::start(const std::string& step, const std::vector<std::string>& machines, std::string* why,
                            const std::vector<std::string>& devices, const std::vector<std::string>& protocols,
                            const std::vector<std::string>& subsystems) {
  CList m(machines), d(devices), p(protocols), s(subsystems);
  VtStartJobInfo info{step.c_str(), m.get(), d.get(), p.get(), s.get(), 0, nullptr};
  VtError* error = nullptr;
  const int answer = vt_start_job(VT_API_VERSION, &error, &info);
  // The text is copied before error is deleted; without an error, why is emptied.
  if (why) *why = error ? error->text() : std::string();
  delete error;
  return answer;
}

int StandInScheduler::start_anywhere(const std::string& step, int tasks) {
  // With no machines the loop is skipped and -10 is returned, which run treats as worth another
  // try.
  int answer = -10;
  for (size_t tried = 0; tried < _machines.size(); ++tried) {
    // _next carries on across calls: with 3 machines and _next at 4, the machines tried are 1, 2
    // and 0.
    const std::string& m = _machines[_next.fetch_add(1) % _machines.size()];
    answer = start(step, std::vector<std::string>(static_cast<size_t>(tasks > 0 ? tasks : 1), m));
    if (answer != -10 && answer != -11 && answer != -12) break;
  }
  return answer;
}

void StandInScheduler::run(std::istream& in) {
  struct Item {
    std::string step;
    std::chrono::steady_clock::time_point due;
    int tries;
  };
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Item> queue;
  bool input_done = false;
  // The reader only queues the steps named; this thread sends every request, as the core
  // library's calls keep to the thread that holds its run-control token.
  std::thread reader([&] {
    std::string line;
    while (std::getline(in, line)) {
      const size_t b = line.find('"');
      const size_t e = b == std::string::npos ? b : line.find('"', b + 1);
      if (e == std::string::npos || line.find("has been submitted") == std::string::npos) continue;
      std::lock_guard<std::mutex> l(lock);
      // A line naming "host.12" queues step "host.12.0", due at once.
      queue.push_back({line.substr(b + 1, e - b - 1) + ".0", std::chrono::steady_clock::now(), 0});
      wake.notify_one();
    }
    std::lock_guard<std::mutex> l(lock);
    input_done = true;
    wake.notify_one();
  });
  std::unique_lock<std::mutex> l(lock);
  for (;;) {
    wake.wait(l, [&] { return !queue.empty() || input_done; });
    // The wait ends with an empty queue only when the input is done, so steps waiting for another
    // try are not lost.
    if (queue.empty()) break;
    Item item = queue.front();
    queue.pop_front();
    if (item.due > std::chrono::steady_clock::now()) {
      // Not yet: back to the end, and a short wait while nothing new comes.
      queue.push_back(item);
      wake.wait_until(l, item.due);
      continue;
    }
    // The request is sent without the lock, so the reader can go on queueing meanwhile.
    l.unlock();
    const int answer = start_anywhere(item.step, 1);
    l.lock();
    if (answer == 0) {
      ++started;
    } else if (transient(answer) && item.tries < 2000) {
      // At most 2000 further tries, 20 ms or more apart, give a step at least 40 seconds before it
      // counts as refused.
      queue.push_back({item.step, std::chrono::steady_clock::now() + std::chrono::milliseconds(20), item.tries + 1});
    } else {
      ++refused;
    }
  }
  l.unlock();
  // The reader uses this function's locals by reference, so it must have ended before they go.
  reader.join();
}

}  // namespace vt_test
