// Atomic word operations.
#pragma once

// If *word equals expected, store desired and return 1; otherwise 0.
int compare_and_swap(int* word, int expected, int desired);
