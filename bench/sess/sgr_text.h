// The output the session benches put through a terminal: lines of words in changing colours and
// attributes.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace vantrel::bench {

// Lines of words in changing colours and attributes, as ls --color, compilers and logs write.
inline void WriteFile(const std::string& path, size_t bytes) {
  std::ofstream f(path, std::ios::binary);
  std::string line;
  size_t written = 0;
  for (int i = 0; written < bytes; ++i) {
    line.clear();
    for (int w = 0; w < 8; ++w) {
      line += "\x1b[" + std::to_string(31 + (i + w) % 7) + "m";
      if ((i + w) % 5 == 0) line += "\x1b[1;38;5;" + std::to_string((i * 7 + w) % 256) + "m";
      line += "word" + std::to_string((i * 13 + w) % 1000);
      line += "\x1b[0m ";
    }
    line += "line " + std::to_string(i) + "\n";
    f << line;
    written += line.size();
  }
}

}  // namespace vantrel::bench
