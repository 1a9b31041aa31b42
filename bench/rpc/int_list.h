#pragma once

#include <sstream>
#include <string>
#include <vector>

// "1,16,256" -> {1, 16, 256}: the lists of sizes and counts the RPC
// benchmarks take as flags.
inline std::vector<int> ParseIntList(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::stoi(item));
  return out;
}
