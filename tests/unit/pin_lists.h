// The cases of tests/fixtures/pin_lists.txt, which the configure's checks
// are tested on too: the program must judge every list as they do.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "pin_lists_table.h"  // PIN_LISTS_TABLE, the file's text, made by CMake

struct PinCase {
  bool good;
  std::string what;
  std::string text;
};

// The list a case's TEXT stands for: \n, \r, \t and {X*N} written out.
inline std::string pin_case_text(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && strchr("nrt", text[i + 1])) {
      out += text[i + 1] == 'n' ? '\n' : text[i + 1] == 'r' ? '\r' : '\t';
      ++i;
      continue;
    }
    size_t star = text.find('*', i), end = text.find('}', i);
    if (text[i] == '{' && star != std::string::npos && end != std::string::npos && star < end) {
      for (int n = std::stoi(text.substr(star + 1, end - star - 1)); n > 0; --n)
        out += text.substr(i + 1, star - i - 1);
      i = end;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Every case of `kind` ("runtime_files" or "signers"), in the file's order.
inline std::vector<PinCase> pin_cases(const std::string &kind) {
  std::vector<PinCase> cases;
  std::string table = PIN_LISTS_TABLE;
  for (size_t start = 0; start < table.size();) {
    size_t end = table.find('\n', start);
    if (end == std::string::npos)
      end = table.size();
    std::string line = table.substr(start, end - start);
    start = end + 1;
    size_t a = line.find('|'), b = line.find('|', a + 1), c = line.find('|', b + 1);
    if (line.empty() || line[0] == '#' || c == std::string::npos || line.substr(0, a) != kind)
      continue;
    cases.push_back({line.substr(a + 1, b - a - 1) == "good", line.substr(b + 1, c - b - 1),
                     pin_case_text(line.substr(c + 1))});
  }
  return cases;
}
