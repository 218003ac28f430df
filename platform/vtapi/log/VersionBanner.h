// The version banner every program prints for -v: its name, release, service level, build
// date, build system and build value.
#pragma once

#include <string>

// The banner line of program (newline included).
std::string versionBanner(const char* program);
// The banner through the default printer (a command's catalog may give its text).
void printVersionBanner(const char* program);
