// What a shell command prints on its standard output (for the window tests'
// X tools: xdotool, xprop). Tests only.
#pragma once

#include <cstdio>
#include <string>

namespace velnar::desktop::lib::testing {

inline std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
      out += buf;
    }
    ::pclose(p);
  }
  return out;
}

}  // namespace velnar::desktop::lib::testing
