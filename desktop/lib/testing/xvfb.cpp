/*
 * Starts an Xvfb child on demand and learns its display number through a pipe. Success sets
 * DISPLAY, so later calls return at the first check, and leaves the pid for the exit handler.
 */
#include "desktop/lib/testing/xvfb.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace velnar::desktop::lib::testing {

namespace {

pid_t server = 0;

void stop_server() {
  // A pid of 0 would make kill signal the caller's whole process group.
  if (server > 0) {
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    server = 0;
  }
}

}  // namespace

std::string ensure_display() {
  if (const char* d = std::getenv("DISPLAY"); d != nullptr && *d != '\0') {
    return d;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    return "";
  }
  const pid_t child = ::fork();
  if (child < 0) {
    return "";
  }
  if (child == 0) {
    ::close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char c = 0;
  // Blocks until Xvfb reports its number: "99\n" becomes ":99". If exec fails, the child's exit
  // closes the last write end, because the parent closed its own, and number stays empty.
  while (::read(fds[0], &c, 1) == 1 && c != '\n') {
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) {
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    return "";
  }
  server = child;
  std::atexit(stop_server);
  const std::string display = ":" + number;
  ::setenv("DISPLAY", display.c_str(), 1);
  return display;
}

}  // namespace velnar::desktop::lib::testing

// GTK, WebKit and their libraries keep process-lifetime allocations that the
// leak checker of sanitizer builds reports at exit; they are not ours.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer matches each pattern against the module, function and file names in a leak's
  // stack.
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n";
}
