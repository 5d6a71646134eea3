#include "agent/core/engine/transfer_errors.hpp"

namespace noreth::engine::transfer {

bool halts(const Error& error) {
  switch (error.kind()) {
    case Error::Kind::Network:
      return true;
    case Error::Kind::Api: {
      auto s = error.status();
      return s == 0 || s == 401 || s == 429 || (s >= 500 && s <= 599) ||
             error.code() == "space_access_lost";
    }
    default:
      return false;
  }
}

Error replicate(const Error& error) {
  switch (error.kind()) {
    case Error::Kind::Database:
    case Error::Kind::Json:
      return Error::invalid(error.display());
    case Error::Kind::Network:
      return Error::api("offline", 0);
    default:
      return error;
  }
}

}  // namespace noreth::engine::transfer
