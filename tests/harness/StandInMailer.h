// The daemons' mail program in road tests (MAIL = path()): each mail is written to a file of
// its own under the test's directory, whole once it is there, with the program's arguments
// on its first line ("args: ...").
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/support/VtTestSupport.h"

namespace vt_test {

class StandInMailer {
 public:
  explicit StandInMailer(const TempDir& dir) : dir_(dir) {
    mkdir(dir_.file("mail").c_str(), 0777);
    chmod(dir_.file("mail").c_str(), 0777);
    write_file(path(), "#!/bin/sh\nf=\"" + dir_.file("mail") +
                           "/m.$$\"\n{ echo \"args: $*\"; cat; } > \"$f.part\" && mv \"$f.part\" \"$f\"\n");
    chmod(path().c_str(), 0755);
  }

  std::string path() const { return dir_.file("mailer"); }

  // The mails written so far, each whole.
  std::vector<std::string> mails() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir_.file("mail").c_str())) {
      while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("m.", 0) == 0 && n.find(".part") == std::string::npos)
          out.push_back(read_file(dir_.file("mail/" + n)));
      }
      closedir(d);
    }
    return out;
  }
  int mails_with(const std::string& text) const {
    int n = 0;
    for (const std::string& m : mails())
      if (m.find(text) != std::string::npos) ++n;
    return n;
  }
  // The first mail that holds text ("" when none).
  std::string mail_with(const std::string& text) const {
    for (const std::string& m : mails())
      if (m.find(text) != std::string::npos) return m;
    return "";
  }

 private:
  const TempDir& dir_;
};

}  // namespace vt_test
