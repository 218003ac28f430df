/*
 * Folds the option letters into a mode word from left to right, then picks the one mode that word
 * runs. Parsing stops early at -v, at -u without a keyword and at anything unknown, and the
 * outcome tells the caller whether the mode counts.
 */
#include "configurator/ConfiguratorOptions.h"

#include <cstring>

#include "client/VtGetOpt.h"

ConfiguratorOptions ConfiguratorOptions::parse(int argc, char** argv) {
  ConfiguratorOptions o;
  VtGetOpt opts(argc, argv, "crdpsvu:");
  char letter = 0;
  int c;
  while ((c = opts.next(&letter)) != -1) {
    switch (c) {
      case 'c': o.mode |= MODE_REFRESH; break;
      case 'r': o.mode |= MODE_RAW; break;
      case 'd': o.mode |= MODE_DELETE; break;
      case 's': o.mode |= MODE_REGISTER; break;
      case 'p': o.mode |= MODE_PROCEED; break;
      case 'v':
        o.outcome = VERSION;
        return o;
      case 'u': {
        const char* word = opts.value();
        if (!word) {
          o.outcome = USAGE;
          return o;
        }
        // Assigned, not or-ed: "-d -u stop" leaves 32 alone, while "-u stop -d" gives 32 + 4 = 36.
        o.mode = MODE_UPDATE;
        if (strcmp(word, "reconfig") == 0)
          o.update_op = OP_RECONFIG;
        else if (strcmp(word, "stop") == 0)
          o.update_op = OP_STOP;
        else if (strcmp(word, "recycle") == 0)
          o.update_op = OP_RECYCLE;
        else
          o.update_op = OP_NONE;
        break;
      }
      default:
        // A plain argument or a letter not named: the command line echoed, then the usage.
        for (int i = 0; i < argc; ++i) {
          o.echoed += argv[i];
          o.echoed += ' ';
        }
        o.outcome = USAGE;
        return o;
    }
  }
  return o;
}

// Delete outranks update, so 36 runs the removal. "-r -s" gives 1 + 2 + 8 = 11 and runs the
// refresh.
int ConfiguratorOptions::selected(int mode) {
  if (mode & MODE_DELETE) return MODE_DELETE;
  if (mode & MODE_UPDATE) return MODE_UPDATE;
  return MODE_REFRESH;
}
