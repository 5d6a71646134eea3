#pragma once
// Glob patterns over short labels (window and webview labels) and URL parts.
//
//   *        any run of characters, also empty
//   ?        exactly one character
//   [abc]    one of the listed characters; ranges such as [a-z]; [!...] or [^...] negates;
//            a ']' right after the opening bracket (or its negation mark) is a plain member
//   \c       the character c itself
//
// Any other character matches only itself, byte for byte and case-sensitively: a pattern
// without wildcards matches only the identical text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace frame {

struct PatternError {
  std::size_t position = 0;  // byte offset in the pattern text
  std::string message;
  friend bool operator==(const PatternError&, const PatternError&) = default;
};

class Glob {
 public:
  static std::expected<Glob, PatternError> parse(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum class Kind : std::uint8_t { Literal, Any, Star, Class } kind;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;  // inclusive, for Class
    bool accepts(unsigned char c) const;
  };

  Glob() = default;
  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace frame
