#pragma once
// Glob patterns of paths, as the skip rules of a folder use them. A pattern matches only the
// whole candidate, case-sensitively, and "/" is an ordinary character:
//   ?        any one character          *      any run of characters, also empty
//   **       as a whole path component (at the start before "/", at the end after "/", or
//            between two "/"): any run of components, also none ("a/**/b" matches "a/b")
//   [abc]    one character of the class, with ranges such as a-z; [!abc] one outside it
//   {a,b}    any one of the alternatives (which may hold patterns themselves)
//   \x       the character x itself
// Characters are Unicode scalar values of UTF-8 text; a byte that is not part of valid UTF-8
// stands for itself. A "]" right after "[" or "[!" belongs to the class; "}" and "," outside
// braces are ordinary characters. Refused as malformed: an unclosed class or brace, a range
// whose end comes before its start, and a backslash at the end.
#include <cstdint>
#include <utility>
#include <string_view>
#include <vector>

#include "agent/core/records/error.hpp"

namespace noreth {

class GlobPattern {
 public:
  // Invalid "malformed glob pattern: ..." when the pattern is malformed.
  static Result<GlobPattern> compile(std::string_view pattern);
  bool matches(std::string_view text) const;

  // One state of the pattern's automaton.
  struct State {
    enum class Kind : std::uint8_t { Char, Any, Class, Split, Empty, Match };
    Kind kind = Kind::Empty;
    char32_t ch = 0;                                   // Char
    bool negated = false;                              // Class
    std::vector<std::pair<char32_t, char32_t>> ranges;  // Class, inclusive
    std::uint32_t out = 0;                             // the next state
    std::uint32_t out2 = 0;                            // Split: the other next state
  };

 private:
  std::vector<State> states_;
  std::uint32_t start_ = 0;
};

// Any number of patterns; matches when any of them does. An empty set matches nothing.
class PatternSet {
 public:
  PatternSet() = default;
  explicit PatternSet(std::vector<GlobPattern> patterns) : patterns_(std::move(patterns)) {}
  bool matches(std::string_view text) const;
  bool empty() const { return patterns_.empty(); }

 private:
  std::vector<GlobPattern> patterns_;
};

}  // namespace noreth
