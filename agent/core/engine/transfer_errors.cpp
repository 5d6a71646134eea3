/*
 * Decides which failures stop a run, copies one failure for several operations, and turns an item
 * of a batch answer into an error. A copied Network failure becomes an Api error with status 0,
 * for which `halts` still answers true.
 */
#include "agent/core/engine/transfer_errors.hpp"

#include <nlohmann/json.hpp>

#include "agent/core/service/http_api.hpp"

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

Error item_error(const nlohmann::json& item) {
  std::uint16_t status = 500;
  if (item.is_object()) {
    auto it = item.find("status");
    if (it != item.end() && it->is_number_integer()) {
      auto v = it->get<std::int64_t>();
      // Checked before narrowing: 65736 cut to 16 bits would pass for 200.
      if (v >= 100 && v <= 999) status = static_cast<std::uint16_t>(v);
    }
  }
  return api::api_error(status, item);
}

}  // namespace noreth::engine::transfer
