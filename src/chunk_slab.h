#ifndef VANTELO_CHUNK_SLAB_H_
#define VANTELO_CHUNK_SLAB_H_

#include <atomic>
#include <cstddef>
#include <new>

#include "page_memory.h"

// A run of equal blocks in pages of their own, for the chunks of a backlog:
// one thread carves blocks from it in turn, any thread gives a block back,
// and the pages go back to the system as soon as every block carved has come
// back and the carver has moved on. A backlog is carved and delivered in the
// same order, so its slabs empty one after another while it drains.
class ChunkSlab {
 public:
  // A slab of about `kBytes` (at least one block), or null when memory is
  // short.
  static ChunkSlab* Map(size_t blockBytes) {
    const size_t stride = RoundUp(blockBytes, kAlign);
    const size_t blocks = stride >= kBytes ? 1 : kBytes / stride;
    const size_t bytes = kHeader + stride * blocks;
    void* pages = MapPages(bytes);
    if (pages == nullptr) {
      return nullptr;
    }
    return new (pages) ChunkSlab(bytes, stride, blocks);
  }

  // The carver's: the next block, or null when none is left.
  void* Carve() {
    if (carved_ == blocks_) {
      return nullptr;
    }
    outstanding_.fetch_add(1, std::memory_order_relaxed);
    return reinterpret_cast<char*>(this) + kHeader + stride_ * carved_++;
  }

  // A carved block back, from any thread.
  void Release() { Drop(); }
  // The carver will carve no more from it.
  void Seal() { Drop(); }

  ChunkSlab(const ChunkSlab&) = delete;
  ChunkSlab& operator=(const ChunkSlab&) = delete;
  ChunkSlab(ChunkSlab&&) = delete;
  ChunkSlab& operator=(ChunkSlab&&) = delete;

 private:
  static constexpr size_t kBytes = size_t{1} << 20;
  static constexpr size_t kAlign = 64;
  static constexpr size_t kHeader = 64;

  ChunkSlab(size_t bytes, size_t stride, size_t blocks)
      : bytes_(bytes), stride_(stride), blocks_(blocks) {}
  ~ChunkSlab() = default;

  static size_t RoundUp(size_t value, size_t step) {
    return (value + step - 1) / step * step;
  }

  void Drop() {
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      const size_t bytes = bytes_;
      this->~ChunkSlab();
      UnmapPages(this, bytes);
    }
  }

  const size_t bytes_;
  const size_t stride_;
  const size_t blocks_;
  size_t carved_ = 0;                  // the carver's own
  std::atomic<size_t> outstanding_{1};  // blocks out, and the carver's hold
};

static_assert(sizeof(ChunkSlab) <= 64, "the slab's header fits before its first block");

#endif  // VANTELO_CHUNK_SLAB_H_
