/*
 * Serves page requests through VirtualAlloc.
 */
#include <windows.h>

#include "page_memory.h"

void* MapPages(size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

// MEM_RELEASE requires size zero and frees the whole reservation.
void UnmapPages(void* pages, size_t /*bytes*/) {
  (void)VirtualFree(pages, 0, MEM_RELEASE);
}
