/*
 * Keeps a fixed set of encoders in a vector guarded by a mutex. Acquire blocks on a condition
 * variable until one is free and wraps it in a Lease, whose destructor hands it back through
 * Return, which wakes one waiter.
 */
#include "server/encoder_pool.h"

namespace varpo::server {

EncoderPool::EncoderPool(size_t size) {
  for (size_t i = 0; i < size; ++i) free_.push_back(std::make_unique<PpmEncoder>());
}

EncoderPool::Lease EncoderPool::Acquire() {
  std::unique_lock lock(mutex_);
  // The predicate form rechecks after every wake-up, which covers spurious wake-ups and other
  // threads taking the encoder first.
  returned_.wait(lock, [this] { return !free_.empty(); });
  std::unique_ptr<PpmEncoder> encoder = std::move(free_.back());
  free_.pop_back();
  // The Lease is returned as a prvalue, which needs no copy or move.
  return Lease(*this, std::move(encoder));
}

void EncoderPool::Return(std::unique_ptr<PpmEncoder> encoder) {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(encoder));
  }
  // Notifying after the lock is released lets the woken thread take the mutex without blocking
  // straight away.
  returned_.notify_one();
}

}  // namespace varpo::server
