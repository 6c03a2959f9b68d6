#pragma once
// The terminal modes `tether` needs: raw input for the remote, no echo while
// a password is typed. Whatever mode is set is undone when its owner goes,
// and also when the process is ended by a signal or crashes, so the user's
// shell never inherits a terminal that shows nothing or reads key by key.

#include <termios.h>

#include <string>

namespace tethertool {

class TerminalMode {
 public:
  enum class Mode {
    // Key by key, no echo, no signals from Ctrl-C: the remote reads keys.
    Raw,
    // Line by line without echo: a password.
    NoEcho,
  };

  // Changes the mode of the terminal AFd; throws std::runtime_error when AFd
  // is no terminal or its mode cannot be changed.
  TerminalMode(int AFd, Mode AMode);
  ~TerminalMode();
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

 private:
  int FFd;
  termios FSaved{};
};

// Installs, once, the handlers that give the terminal its mode back when a
// signal ends the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT) or it crashes;
// each handler then lets the signal take its usual course.
void restore_terminal_on_fatal_signals();

// Asks for a password on standard error and reads one line from standard
// input without echo. Throws std::runtime_error when input ends first.
std::string ask_password(const std::string& APrompt);

}  // namespace tethertool
