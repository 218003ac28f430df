// The victim sorters' merge sort under comparisons that answer anything: the input's first
// byte is the element count (up to 255), the following bytes, read bit by bit and cycled,
// are the comparison's answers. The sort must end, stay within the list and leave every
// element once; with the answers of a strict weak order (settings bit 0 of the first answer
// byte) it must sort.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "cm/backfill/JobSortHeuristic.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t n = data[0];
  std::vector<int> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int>((i * 37) % (n ? n : 1));
  const uint8_t* answers = data + 1;
  const size_t bits = (size - 1) * 8;
  size_t at = 0;
  size_t calls = 0;
  const bool ordered = size > 1 && (answers[0] & 1);
  std::vector<int> before = v;
  if (ordered) {
    stableMergeSort(v, [&](int a, int b) {
      ++calls;
      return a < b;
    });
  } else {
    stableMergeSort(v, [&](int, int) {
      ++calls;
      if (bits == 0) return false;
      const bool answer = (answers[(at / 8) % (size - 1)] >> (at % 8)) & 1;
      ++at;
      return answer;
    });
  }
  // n log n merges at most.
  size_t bound = 0;
  for (size_t w = 1; w < n; w *= 2) bound += n;
  if (calls > bound) abort();
  std::vector<int> a = v, b = before;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) abort();
  if (ordered)
    for (size_t i = 1; i < n; ++i)
      if (v[i - 1] > v[i]) abort();
  return 0;
}

void vt_fuzz_seeds(vtfuzz::Seeds& seeds) {
  seeds.add_records("mixed", VT_PROTOCOL_VERSION, [](VtStream& s) {
    int x = 0x2a5a17;
    return s.route(x);
  });
  seeds.add_records("ordered", VT_PROTOCOL_VERSION, [](VtStream& s) {
    int x = 0x01010101;
    return s.route(x) && s.route(x);
  });
}
