// The dimensions of a Ketra shape as a user writes them: "XxYxZ", decimal counts joined by
// "x" (either case), such as "2x2x4".
#pragma once

#include <cstdint>
#include <vector>

// The counts of the text in dims, and how many there are; -1 (dims empty) when the text is
// not of that form: empty, a part without digits or with another character, a count past
// 32 bits, more than 16 parts.
int parseDimension(const char* text, std::vector<int32_t>& dims);
