#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "codec/ppm_encoder.h"

namespace varpo::server {

// A fixed number of encoders shared by all tunnels, so encoder memory does not grow with the
// number of tunnels. A tunnel holds one only while it compresses a block. Thread-safe.
class EncoderPool {
 public:
  explicit EncoderPool(size_t size);

  // Returns the encoder to the pool when destroyed.
  class Lease {
   public:
    Lease(EncoderPool& pool, std::unique_ptr<PpmEncoder> encoder)
        : pool_(pool), encoder_(std::move(encoder)) {}
    ~Lease() { pool_.Return(std::move(encoder_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PpmEncoder& operator*() { return *encoder_; }
    PpmEncoder* operator->() { return encoder_.get(); }

   private:
    EncoderPool& pool_;
    std::unique_ptr<PpmEncoder> encoder_;
  };

  // Waits until an encoder is free.
  Lease Acquire();

 private:
  void Return(std::unique_ptr<PpmEncoder> encoder);

  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<PpmEncoder>> free_;
};

}  // namespace varpo::server
