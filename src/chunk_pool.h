#ifndef VANTELO_CHUNK_POOL_H_
#define VANTELO_CHUNK_POOL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "chunk_slab.h"

struct CaptureSession;

// One captured buffer on its way from the audio thread to JavaScript: this
// header, then `capacity` bytes of samples, in one allocation. A capture's end
// marker is a Chunk too (no bytes, `isEnd` set), so that it travels through the
// same queue behind the capture's last buffer.
struct Chunk {
  // The free list's link; while queued, the next chunk of the same wake-up.
  Chunk* next = nullptr;
  CaptureSession* capture = nullptr;
  ChunkSlab* slab = nullptr;  // where its memory lives, unless on the heap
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
  static Chunk* Allocate(CaptureSession* capture, size_t capacity) {
    void* memory = ::operator new(sizeof(Chunk) + capacity, std::nothrow);
    if (memory == nullptr) {
      return nullptr;
    }
    auto* chunk = new (memory) Chunk();
    chunk->capture = capture;
    chunk->capacity = capacity;
    return chunk;
  }

  // Null when the slab is used up.
  static Chunk* Carve(CaptureSession* capture, size_t capacity, ChunkSlab* slab) {
    void* memory = slab->Carve();
    if (memory == nullptr) {
      return nullptr;
    }
    auto* chunk = new (memory) Chunk();
    chunk->capture = capture;
    chunk->capacity = capacity;
    chunk->slab = slab;
    return chunk;
  }

  static void Free(Chunk* chunk) {
    ChunkSlab* slab = chunk->slab;
    chunk->~Chunk();
    if (slab != nullptr) {
      slab->Release();
    } else {
      ::operator delete(chunk);
    }
  }
};

// A capture's chunk memory: a working set filled before the capture starts,
// which its audio thread fills again and again instead of allocating, and,
// while JavaScript lags further behind than that, chunks carved from slabs
// (chunk_slab.h) that go back to the system as the backlog drains, so that the
// capture keeps only its working set once it has caught up. Any thread may
// give a chunk back (a lock-free push); one thread at a time takes them (the
// capture's audio thread), and it never waits: it moves the whole shared list
// to a private one with a single exchange, so there is no ABA hazard and no
// retry loop on its side.
class ChunkPool {
 public:
  ChunkPool() = default;
  ~ChunkPool() {
    FreeList(shared_.exchange(nullptr));
    FreeList(private_);
    if (slab_ != nullptr) {
      slab_->Seal();
    }
  }

  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;
  ChunkPool(ChunkPool&&) = delete;
  ChunkPool& operator=(ChunkPool&&) = delete;

  // A chunk its capture has finished with, from any thread: the working
  // set's back to the pool, any other freed.
  void Recycle(Chunk* chunk) {
    if (chunk->slab != nullptr || chunk->capacity != capacity_) {
      Chunk::Free(chunk);
      return;
    }
    Chunk* head = shared_.load(std::memory_order_relaxed);
    do {
      chunk->next = head;
    } while (!shared_.compare_exchange_weak(
        head, chunk, std::memory_order_release, std::memory_order_relaxed));
  }

  // Makes `count` chunks of `capacity` bytes ready before a capture starts, on
  // the JavaScript thread, so that the audio thread allocates nothing while
  // JavaScript falls up to that many chunks behind. As many as memory allows.
  void Fill(CaptureSession* capture, size_t capacity, size_t count) {
    capacity_ = capacity;
    for (size_t i = 0; i < count; ++i) {
      Chunk* chunk = Chunk::Allocate(capture, capacity);
      if (chunk == nullptr) {
        return;
      }
      Recycle(chunk);
    }
  }

  // The taking thread's: a chunk of the working set's size, from the
  // working set while it has one free, else from a slab; null when memory is
  // short.
  Chunk* Take(CaptureSession* capture) {
    if (private_ == nullptr) {
      private_ = shared_.exchange(nullptr, std::memory_order_acquire);
    }
    Chunk* chunk = private_;
    if (chunk != nullptr) {
      private_ = chunk->next;
      chunk->next = nullptr;
      return chunk;
    }
    if (slab_ != nullptr) {
      chunk = Chunk::Carve(capture, capacity_, slab_);
      if (chunk != nullptr) {
        return chunk;
      }
      slab_->Seal();
    }
    slab_ = ChunkSlab::Map(sizeof(Chunk) + capacity_);
    return slab_ == nullptr ? nullptr : Chunk::Carve(capture, capacity_, slab_);
  }

 private:
  static void FreeList(Chunk* chunk) {
    while (chunk != nullptr) {
      Chunk* next = chunk->next;
      Chunk::Free(chunk);
      chunk = next;
    }
  }

  size_t capacity_ = 0;  // set before the capture starts
  std::atomic<Chunk*> shared_{nullptr};
  Chunk* private_ = nullptr;  // the taking thread's own
  ChunkSlab* slab_ = nullptr;  // the taking thread's own
};

#endif  // VANTELO_CHUNK_POOL_H_
