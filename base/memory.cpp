#include "base/memory.hpp"

#include <malloc.h>

namespace noreth::memory {

namespace {

constexpr int kHeaps = 2;

}  // namespace

void settle_for_long_life() {
  ::mallopt(M_ARENA_MAX, kHeaps);
}

}  // namespace noreth::memory
