// What tests that fix long texts share: the texts kept as files (a failure
// shows the first line that differs), a digest for bytes that are no text,
// and draws from a seeded engine that give the same values with every
// standard library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dovex::orvo::testing {

// FNV-1a, 64 bits: a short name for a long text.
inline uint64_t Digest(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// A long text fixed as a file, and how a test gets it.
struct FixedText {
  const char* name;  // the file is "<name>.txt", blanks as '_'
  std::function<std::string()> text;
};

// Where `text` first differs from `expected`: the line's number and both
// forms of it.
inline std::string FirstDifference(const std::string& expected, const std::string& text) {
  size_t at = 0;
  while (at < expected.size() && at < text.size() && expected[at] == text[at]) ++at;
  const size_t begin = expected.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t line_begin = begin == std::string::npos || at == 0 ? 0 : begin + 1;
  const auto line_of = [line_begin](const std::string& whole) {
    const size_t end = whole.find('\n', line_begin);
    return line_begin >= whole.size() ? std::string("<end of text>")
                                      : whole.substr(line_begin, end == std::string::npos
                                                                     ? std::string::npos
                                                                     : end - line_begin);
  };
  const size_t number = 1 + static_cast<size_t>(std::count(
                                expected.begin(), expected.begin() + line_begin, '\n'));
  return "line " + std::to_string(number) + " (of " + std::to_string(expected.size()) +
         " bytes, now " + std::to_string(text.size()) + ")\n  was: " + line_of(expected) +
         "\n  now: " + line_of(text);
}

// Every text of `table` is the file of its name in `dir`; one that is not
// is shown by the first line that differs.
inline void ExpectFixedTexts(const std::string& dir, const std::vector<FixedText>& table) {
  for (const FixedText& fixed : table) {
    std::string file = fixed.name;
    std::replace(file.begin(), file.end(), ' ', '_');
    const std::string path = dir + "/" + file + ".txt";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      ADD_FAILURE() << fixed.name << ": no file " << path;
      continue;
    }
    const std::string expected{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
    const std::string text = fixed.text();
    if (text != expected) ADD_FAILURE() << fixed.name << " differs at " << FirstDifference(expected, text);
  }
}

// Draws by plain modulo from a seeded engine.
class Draw {
 public:
  explicit Draw(uint32_t seed) : engine_(seed) {}
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(engine_() % n); }

 private:
  std::mt19937 engine_;
};

}  // namespace dovex::orvo::testing
