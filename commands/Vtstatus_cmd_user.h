// vtstatus -f and -r: the columns the user names by category ("%n", "%inq", ...), as a
// table (-f) or as raw lines with "!" between the values (-r).
#pragma once

#include <vector>

struct MACH_STATUS_SHORT;

// The category bits (the word after "%").
enum : int {
  UF_NAME = 1, UF_SCHEDD_AVAIL = 2, UF_STARTD_AVAIL = 4, UF_SCHEDD_STATE = 8, UF_STARTD_STATE = 16,
  UF_INQ = 32, UF_ACT = 64, UF_RUN = 128, UF_LOAD = 256, UF_IDLE = 512, UF_OPSYS = 1024, UF_ARCH = 2048,
  UF_SWAP = 8192, UF_MEMORY = 16384, UF_DISK = 32768, UF_MAX_TASKS = 65536, UF_CPUS = 131072,
  UF_CUSTOM_METRIC = 262144, UF_CLUSTER = 524288,
};

// Looks word up among the categories (exact, case-sensitive) against the first count bits
// taken: 0 with *bit set; -1 with *bit -1 for no category; -2 with *bit set for a repeat.
int CheckUserFormat(const char* word, const int* bits, int count, int* bit);
// The -f and -r list reader's form of CheckUserFormat.
int CheckUserFormatList(const char* word, const std::vector<int>& taken, int* bit);

// The 64-bit and wide load average switches of -f, from every record.
void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** records, int count);
// 1 the header, 4 the record's line, 8 measures the record (Name and ClusterName columns).
void DisplayUser_F_Format(int type, const int* bits, int count, MACH_STATUS_SHORT* record);
// The record's raw line; nothing for a null record or bits.
void DisplayUser_R_Format(const int* bits, int count, MACH_STATUS_SHORT* record);
