#ifndef VANTELO_CHUNK_POOL_H_
#define VANTELO_CHUNK_POOL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

struct Capture;

// One captured buffer on its way from the audio thread to JavaScript: this
// header, then `capacity` bytes of samples, in one allocation. A capture's end
// marker is a Chunk too (no bytes, `isEnd` set), so that it travels through the
// same queue behind the capture's last buffer.
struct Chunk {
  Chunk* next = nullptr;  // the free list's link; unused while queued
  Capture* capture = nullptr;
  size_t capacity = 0;
  size_t size = 0;
  bool isEnd = false;
  // Where the buffer sits in its capture: its first frame's position and
  // capture time (steady clock, ns), and what was lost just before it.
  uint64_t frame = 0;
  int64_t timeNs = 0;
  uint64_t framesLost = 0;
  uint32_t overruns = 0;

  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(this + 1); }

  // Null when memory is short: the caller drops that buffer.
  static Chunk* Allocate(Capture* capture, size_t capacity) {
    void* memory = ::operator new(sizeof(Chunk) + capacity, std::nothrow);
    if (memory == nullptr) {
      return nullptr;
    }
    auto* chunk = new (memory) Chunk();
    chunk->capture = capture;
    chunk->capacity = capacity;
    return chunk;
  }

  static void Free(Chunk* chunk) {
    chunk->~Chunk();
    ::operator delete(chunk);
  }
};

// Chunk memory a capture has finished with, for its audio thread to fill
// again instead of allocating. Any thread may give a chunk back (a lock-free
// push); one thread at a time takes them (the capture's audio thread), and it
// never waits: it moves the whole shared list to a private one with a single
// exchange, so there is no ABA hazard and no retry loop on its side.
class ChunkPool {
 public:
  ChunkPool() = default;
  ~ChunkPool() {
    FreeList(shared_.exchange(nullptr));
    FreeList(private_);
  }

  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;
  ChunkPool(ChunkPool&&) = delete;
  ChunkPool& operator=(ChunkPool&&) = delete;

  void Give(Chunk* chunk) {
    Chunk* head = shared_.load(std::memory_order_relaxed);
    do {
      chunk->next = head;
    } while (!shared_.compare_exchange_weak(
        head, chunk, std::memory_order_release, std::memory_order_relaxed));
  }

  // Makes `count` chunks of `capacity` bytes ready before a capture starts, on
  // the JavaScript thread, so that the audio thread allocates nothing while
  // JavaScript falls up to that many chunks behind. As many as memory allows.
  void Fill(Capture* capture, size_t capacity, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      Chunk* chunk = Chunk::Allocate(capture, capacity);
      if (chunk == nullptr) {
        return;
      }
      Give(chunk);
    }
  }

  // Null when no chunk is free.
  Chunk* Take() {
    if (private_ == nullptr) {
      private_ = shared_.exchange(nullptr, std::memory_order_acquire);
    }
    Chunk* chunk = private_;
    if (chunk != nullptr) {
      private_ = chunk->next;
      chunk->next = nullptr;
    }
    return chunk;
  }

 private:
  static void FreeList(Chunk* chunk) {
    while (chunk != nullptr) {
      Chunk* next = chunk->next;
      Chunk::Free(chunk);
      chunk = next;
    }
  }

  std::atomic<Chunk*> shared_{nullptr};
  Chunk* private_ = nullptr;  // the taking thread's own
};

#endif  // VANTELO_CHUNK_POOL_H_
