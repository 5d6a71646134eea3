/*
 * Decides whether a content-security directive may be changed, from one switch or a list of
 * exactly matched names.
 */
#include "desktop/frame/config.hpp"

#include <algorithm>

namespace frame {

bool PolicyRewriting::may_rewrite(std::string_view directive) const {
  if (const bool* all = std::get_if<bool>(&leave_alone)) return !*all;
  const auto& list = std::get<std::vector<std::string>>(leave_alone);
  return std::find(list.begin(), list.end(), directive) == list.end();
}

}  // namespace frame
