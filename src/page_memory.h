#ifndef VANTELO_PAGE_MEMORY_H_
#define VANTELO_PAGE_MEMORY_H_

#include <cstddef>

// Memory taken from the system's page allocator directly, and given back to
// it the moment it is released. A backlog of chunks lives here rather than
// on the heap: glibc serves such blocks from its arenas once a freed large
// block has raised its mmap threshold, and then keeps them after they are
// freed, so a drained backlog would stay in the process's resident memory.
// Each platform has its own source file (page_memory.cc,
// page_memory_windows.cc).
void* MapPages(size_t bytes);  // null when memory is short
void UnmapPages(void* pages, size_t bytes);

#endif  // VANTELO_PAGE_MEMORY_H_
