// Quoting for a command line that a shell reads (std::system, popen).
#pragma once

#include <string>

namespace support {

// `s` as one word for the shell: in single quotes, each single quote in it written '\''.
inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace support
