#pragma once
// The transfer meter's handle for the bytes of one transfer. The meter itself lives in the
// engine; the service client only credits bytes through this handle.
#include <cstdint>
#include <memory>
#include <utility>

namespace noreth {

// Where a tap's bytes go. The engine's meter implements it; `credit` takes the meter's lock
// only for the moment of crediting and must never throw.
class TapSink {
 public:
  virtual ~TapSink() = default;
  virtual void credit(std::uint64_t bytes) noexcept = 0;
};

// Cheap to copy; every copy credits the same sink. An empty tap counts nothing.
class Tap {
 public:
  Tap() = default;
  explicit Tap(std::shared_ptr<TapSink> sink) : sink_(std::move(sink)) {}

  void add(std::uint64_t bytes) const noexcept {
    if (sink_ && bytes != 0) sink_->credit(bytes);
  }
  bool empty() const noexcept { return sink_ == nullptr; }

 private:
  std::shared_ptr<TapSink> sink_;
};

}  // namespace noreth
