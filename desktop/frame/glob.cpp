/*
 * Parses a pattern into a list of tokens once, then matches texts against that list. A star
 * becomes a token of its own that the matcher handles itself, while each other token decides about
 * a single byte.
 */
#include "desktop/frame/glob.hpp"

namespace frame {

bool Glob::Token::accepts(unsigned char c) const {
  switch (kind) {
    case Kind::Literal:
      // Compared as unsigned, since plain char may be signed and bytes above 127 would then
      // differ.
      return static_cast<unsigned char>(literal) == c;
    case Kind::Any:
      return true;
    case Kind::Class: {
      bool in = false;
      for (const auto& [lo, hi] : ranges) {
        if (lo <= c && c <= hi) {
          in = true;
          break;
        }
      }
      // The negation flips the result: for [!a-c], b is in the range and refused, while d is
      // accepted.
      return in != negated;
    }
    case Kind::Star:
      break;
  }
  return false;
}

std::expected<Glob, PatternError> Glob::parse(std::string_view pattern) {
  Glob glob;
  glob.text_ = std::string(pattern);
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    Token token{.kind = Token::Kind::Literal, .ranges = {}};
    if (c == '*') {
      token.kind = Token::Kind::Star;
      ++i;
      // Consecutive stars mean the same as one.
      if (!glob.tokens_.empty() && glob.tokens_.back().kind == Token::Kind::Star) continue;
    } else if (c == '?') {
      token.kind = Token::Kind::Any;
      ++i;
    } else if (c == '\\') {
      if (i + 1 == pattern.size()) {
        return std::unexpected(PatternError{i, "dangling escape at the end of the pattern"});
      }
      token.literal = pattern[i + 1];
      i += 2;
    } else if (c == '[') {
      const std::size_t open = i;
      token.kind = Token::Kind::Class;
      ++i;
      if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        token.negated = true;
        ++i;
      }
      // Tells a closing bracket from a member: []a] holds ] and a, while [] alone is unclosed.
      bool first = true;
      bool closed = false;
      while (i < pattern.size()) {
        unsigned char lo = static_cast<unsigned char>(pattern[i]);
        if (lo == ']' && !first) {
          closed = true;
          ++i;
          break;
        }
        first = false;
        if (lo == '\\') {
          if (i + 1 == pattern.size()) break;
          lo = static_cast<unsigned char>(pattern[++i]);
        }
        ++i;
        unsigned char hi = lo;
        // A dash just before the closing bracket is a plain member: [a-] holds a and the dash,
        // each stored as a range of one.
        if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
          const std::size_t range_at = i - 1;
          ++i;
          hi = static_cast<unsigned char>(pattern[i]);
          if (hi == '\\') {
            if (i + 1 == pattern.size()) break;
            hi = static_cast<unsigned char>(pattern[++i]);
          }
          ++i;
          if (hi < lo) {
            return std::unexpected(PatternError{range_at, "character range is out of order"});
          }
        }
        token.ranges.emplace_back(lo, hi);
      }
      if (!closed) {
        return std::unexpected(PatternError{open, "unclosed character class"});
      }
    } else {
      token.literal = c;
      ++i;
    }
    glob.tokens_.push_back(std::move(token));
  }
  return glob;
}

bool Glob::matches(std::string_view text) const {
  // Greedy match with one backtracking point: the latest star. Every other token takes exactly
  // one character, so retrying from the latest star is enough.
  std::size_t t = 0, p = 0;
  // The token count stands for no star seen yet.
  std::size_t star_p = tokens_.size(), star_t = 0;
  while (t < text.size()) {
    if (p < tokens_.size() && tokens_[p].kind == Token::Kind::Star) {
      star_p = p++;
      star_t = t;
    } else if (p < tokens_.size() && tokens_[p].accepts(static_cast<unsigned char>(text[t]))) {
      ++p;
      ++t;
    } else if (star_p != tokens_.size()) {
      p = star_p + 1;
      // Lets the latest star swallow one more character and retries behind it. With a*bc on
      // "abbc", c fails at offset 2, so b is tried again from there and the match succeeds.
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < tokens_.size() && tokens_[p].kind == Token::Kind::Star) ++p;
  // The text is used up, so tokens left over after trailing stars mean no match.
  return p == tokens_.size();
}

}  // namespace frame
