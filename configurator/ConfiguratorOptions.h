// The configurator's command line: the letters "crdpsvu:" read in order into the mode word
// and the update operation.
#pragma once

#include <string>

struct ConfiguratorOptions {
  // Mode word bits.
  enum : int {
    MODE_REFRESH = 1,   // -c: set from the start, selects nothing
    MODE_RAW = 2,       // -r: the eight raw buffers to the parent on standard output
    MODE_DELETE = 4,    // -d: remove the host's configuration segments
    MODE_REGISTER = 8,  // -s: register this host with its configuration source
    MODE_PROCEED = 16,  // -p: read and refine even when the segment is current
    MODE_UPDATE = 32,   // -u keyword: signal the master
  };
  // Update operations (-u).
  enum : int { OP_NONE = -1, OP_STOP = 1, OP_RECYCLE = 2, OP_RECONFIG = 3 };
  // What the command line ends in.
  enum Outcome : int { RUN = 0, VERSION = 1, USAGE = 2 };

  int mode = MODE_REFRESH;
  int update_op = OP_NONE;
  Outcome outcome = RUN;
  // An unknown letter: the whole command line, each argument followed by one blank.
  std::string echoed;

  // Reads argv. -u drops the bits of the options before it; -v ends the reading at once.
  static ConfiguratorOptions parse(int argc, char** argv);
  // The mode a mode word runs: MODE_DELETE, MODE_UPDATE or MODE_REFRESH.
  static int selected(int mode);
};
