// The key line of the master configuration file, as the configurator writes it when the
// segment had to change its key.
#pragma once

#include <cstdint>
#include <string>

// The text with every line that begins with the key keyword (blanks before it allowed, any
// case) removed and "VantrelConfigShmKey = 0x<key>" appended as the last line.
std::string withShmKeyLine(const std::string& text, int32_t key);

// Rewrites file with withShmKeyLine (MasterConfig::read_text, then replace_text: mode,
// owner and a symbolic link kept, one rename). 0, or -1 with why; the file is then unchanged.
int saveShmKeyFile(int32_t key, const std::string& file, std::string& why);
