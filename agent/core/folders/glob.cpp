/*
 * Compiles glob patterns into state machines and runs them over text one code point at a time.
 * GlobPattern::compile first resolves backslashes, then Compiler parses the characters by
 * recursive descent and builds fragments of states whose open links are set once the following
 * part is known. Matching follows all live states side by side instead of backtracking, and
 * succeeds only if the final state is live after the last character, so a pattern has to cover the
 * whole text.
 */
#include "agent/core/folders/glob.hpp"

#include <string>

#include "base/utf8.hpp"

namespace noreth {

namespace {

using State = GlobPattern::State;
using Kind = State::Kind;

State make(Kind kind, char32_t ch = 0) {
  State s;
  s.kind = kind;
  s.ch = ch;
  return s;
}

// One character of a pattern, and whether a backslash made it literal.
struct PatternChar {
  char32_t ch;
  bool escaped;
};

// Compiles a pattern into an automaton (one state per character test, splits for choices), which
// is then run over the candidate with a set of live states: time grows with the length of the
// candidate times the number of states, whatever the pattern.
class Compiler {
 public:
  explicit Compiler(std::vector<PatternChar> chars) : p_(std::move(chars)) {}

  // Works once per Compiler, since it moves the states out and leaves pos_ at the end. The Match
  // state is added last and receives every link that is still open.
  Result<std::pair<std::vector<State>, std::uint32_t>> run() {
    Frag f = NORETH_TRY(sequence(false));
    if (pos_ != p_.size()) return malformed();  // cannot happen outside braces
    const std::uint32_t match = add(make(Kind::Match));
    patch(f.holes, match);
    return std::pair{std::move(states_), f.start};
  }

 private:
  // Names a link by state index and by which of the two it is. A pointer would dangle as soon as
  // add made the vector grow.
  struct Hole {
    std::uint32_t state;
    bool second;
  };
  struct Frag {
    std::uint32_t start;
    std::vector<Hole> holes;  // next-state links still to be set
  };

  static std::unexpected<Error> malformed() { return fail(Error::invalid("malformed glob pattern")); }

  std::uint32_t add(State s) {
    states_.push_back(std::move(s));
    return static_cast<std::uint32_t>(states_.size() - 1);
  }
  void patch(const std::vector<Hole>& holes, std::uint32_t to) {
    for (const Hole& h : holes) (h.second ? states_[h.state].out2 : states_[h.state].out) = to;
  }
  Frag single(State s) {
    const std::uint32_t id = add(std::move(s));
    return {id, {{id, false}}};
  }
  Frag empty() { return single(make(Kind::Empty)); }
  // After joining, only the open links of `b` remain; those of `a` now lead to its start.
  Frag cat(Frag a, Frag b) {
    patch(a.holes, b.start);
    return {a.start, std::move(b.holes)};
  }
  // Any run of characters.
  Frag any_run() {
    // The split comes before the character test, so a run of no characters works: `out` takes one
    // more character and returns here, `out2` leaves. Any accepts "/" too, so "*" matches "a/b".
    const std::uint32_t split = add(make(Kind::Split));
    const std::uint32_t any = add(make(Kind::Any));
    states_[any].out = split;
    states_[split].out = any;
    return {split, {{split, true}}};
  }
  // Nothing, or `f`.
  Frag optional(Frag f) {
    const std::uint32_t split = add(make(Kind::Split));
    states_[split].out = f.start;
    f.holes.push_back({split, true});
    return {split, std::move(f.holes)};
  }
  // Built from the back, with one split fewer than there are alternatives: for a, b and c, one
  // split chooses between b and c, and another between a and that split.
  Frag choice(std::vector<Frag> alternatives) {
    if (alternatives.empty()) return empty();
    Frag out = std::move(alternatives.back());
    alternatives.pop_back();
    while (!alternatives.empty()) {
      Frag a = std::move(alternatives.back());
      alternatives.pop_back();
      const std::uint32_t split = add(make(Kind::Split));
      states_[split].out = a.start;
      states_[split].out2 = out.start;
      a.holes.insert(a.holes.end(), out.holes.begin(), out.holes.end());
      out = {split, std::move(a.holes)};
    }
    return out;
  }

  // An escaped character is never taken for syntax, which keeps "\*" a plain star.
  bool at(char32_t c) const { return pos_ < p_.size() && !p_[pos_].escaped && p_[pos_].ch == c; }
  // Whether the sequence ends at pos_ (end of pattern, or an alternative's end in braces).
  bool sequence_end(bool in_braces) const {
    return pos_ >= p_.size() || (in_braces && (at(',') || at('}')));
  }

  Result<Frag> sequence(bool in_braces) {
    // Starting from an empty state gives cat something to join to and makes an empty pattern or
    // alternative valid, as in "{a,}".
    Frag f = empty();
    bool component_start = true;  // at the sequence's start or right after "/"
    while (!sequence_end(in_braces)) {
      const PatternChar c = p_[pos_];
      if (c.escaped) {
        ++pos_;
        f = cat(std::move(f), single(make(Kind::Char, c.ch)));
        component_start = false;
        continue;
      }
      switch (c.ch) {
        case '*': {
          std::size_t stars = 0;
          while (at('*')) ++pos_, ++stars;
          if (stars >= 2 && component_start && at('/')) {
            ++pos_;  // "**/": any run of whole components, also none
            Frag slash = single(make(Kind::Char, U'/'));
            f = cat(std::move(f), optional(cat(any_run(), std::move(slash))));
            component_start = true;
          } else {
            f = cat(std::move(f), any_run());
            component_start = false;
          }
          continue;
        }
        case '?':
          ++pos_;
          f = cat(std::move(f), single(make(Kind::Any)));
          break;
        case '[':
          f = cat(std::move(f), NORETH_TRY(char_class()));
          break;
        case '{':
          f = cat(std::move(f), NORETH_TRY(braces()));
          break;
        default:
          ++pos_;
          f = cat(std::move(f), single(make(Kind::Char, c.ch)));
          component_start = c.ch == '/';
          // Skips the reset after the switch, which would lose the component start just noted for
          // "/".
          continue;
      }
      component_start = false;
    }
    return f;
  }

  // Each alternative is a full sequence, so braces nest through recursion. sequence(true) stops at
  // a comma, a closing brace or the end of the pattern, and the last means the brace was never
  // closed.
  Result<Frag> braces() {
    ++pos_;  // '{'
    std::vector<Frag> alternatives;
    for (;;) {
      alternatives.push_back(NORETH_TRY(sequence(true)));
      if (pos_ >= p_.size()) return malformed();
      if (at('}')) {
        ++pos_;
        return choice(std::move(alternatives));
      }
      ++pos_;  // ','
    }
  }

  Result<Frag> char_class() {
    ++pos_;  // '['
    State s = make(Kind::Class);
    if (at('!')) {
      s.negated = true;
      ++pos_;
    }
    // A "]" in first place, also right after "!", is a member and does not close the class: "[]a]"
    // holds "]" and "a".
    bool first = true;
    for (;;) {
      if (pos_ >= p_.size()) return malformed();
      if (at(']') && !first) {
        ++pos_;
        break;
      }
      first = false;
      const char32_t lo = p_[pos_++].ch;
      char32_t hi = lo;
      // A "-" makes a range only if a character other than the closing bracket follows: "[a-c]" is
      // a range, while "[a-]" holds "a" and "-".
      if (at('-') && pos_ + 1 < p_.size() && !(p_[pos_ + 1].ch == ']' && !p_[pos_ + 1].escaped)) {
        hi = p_[pos_ + 1].ch;
        pos_ += 2;
        if (hi < lo) return malformed();
      }
      s.ranges.emplace_back(lo, hi);
    }
    return single(std::move(s));
  }

  std::vector<PatternChar> p_;
  std::size_t pos_ = 0;
  std::vector<State> states_;
};

bool accepts(const State& s, char32_t c) {
  switch (s.kind) {
    case Kind::Char:
      return s.ch == c;
    case Kind::Any:
      return true;
    case Kind::Class: {
      bool in = false;
      for (const auto& [lo, hi] : s.ranges) in = in || (c >= lo && c <= hi);
      // Membership is flipped for a negated class, so "[!a]" accepts any single character but "a",
      // "/" included.
      return in != s.negated;
    }
    default:
      return false;
  }
}

}  // namespace

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  std::vector<PatternChar> chars;
  const std::u32string cps = utf8::code_points(pattern);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == U'\\') {
      // A backslash at the very end has nothing to make literal, so the pattern is refused.
      if (i + 1 >= cps.size()) return fail(Error::invalid("malformed glob pattern"));
      chars.push_back({cps[++i], true});
    } else {
      chars.push_back({cps[i], false});
    }
  }
  auto [states, start] = NORETH_TRY(Compiler(std::move(chars)).run());
  GlobPattern out;
  out.states_ = std::move(states);
  out.start_ = start;
  return out;
}

bool GlobPattern::matches(std::string_view text) const {
  // The live states after each character, closed over splits and empty states.
  std::vector<std::uint32_t> mark(states_.size(), 0);
  // A state counts as visited when its mark equals the current generation, so raising the number
  // clears all marks at once. It is raised before the first close, because marks start at 0 and
  // every state would otherwise look visited.
  std::uint32_t generation = 0;
  std::vector<std::uint32_t> current, next, stack;
  auto close = [&](std::uint32_t from, std::vector<std::uint32_t>& into) {
    stack.push_back(from);
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      // Lets a state into a set once per character, which bounds the set by the number of states.
      if (mark[s] == generation) continue;
      mark[s] = generation;
      const State& st = states_[s];
      if (st.kind == Kind::Split) {
        stack.push_back(st.out2);
        stack.push_back(st.out);
      } else if (st.kind == Kind::Empty) {
        stack.push_back(st.out);
      } else {
        into.push_back(s);
      }
    }
  };
  ++generation;
  close(start_, current);
  for (char32_t c : utf8::code_points(text)) {
    ++generation;
    next.clear();
    for (std::uint32_t s : current) {
      if (accepts(states_[s], c)) close(states_[s].out, next);
    }
    current.swap(next);
    // With no live state left, no later character can bring one back.
    if (current.empty()) return false;
  }
  // Match accepts no character, so it is live here only if the pattern ended exactly where the
  // text did.
  for (std::uint32_t s : current) {
    if (states_[s].kind == Kind::Match) return true;
  }
  return false;
}

// One matching pattern is enough, and an empty set matches nothing.
bool PatternSet::matches(std::string_view text) const {
  for (const auto& p : patterns_) {
    if (p.matches(text)) return true;
  }
  return false;
}

}  // namespace noreth
