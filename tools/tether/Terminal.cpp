/*
 * Saves a terminal's mode, applies Raw or NoEcho, and puts the saved mode back in the destructor.
 * A copy of the saved mode in globals lets the signal handler restore it as well.
 * restore_terminal_on_fatal_signals installs that handler once, and ask_password holds a NoEcho
 * mode only while it reads one line.
 */
#include "tether/Terminal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace tethertool {

namespace {

// What a signal handler restores: async-signal-safe reads only. One mode is
// active at a time in this program.
std::atomic<int> GSavedFd{-1};
// Written before GSavedFd is published, so a handler that sees a descriptor also finds its saved
// mode.
termios GSaved{};

void restore_and_reraise(int ASignal) {
  const int fd = GSavedFd.load();
  // The descriptor is -1 while no mode is set, so the signal then just takes its usual course.
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &GSaved);
  ::signal(ASignal, SIG_DFL);
  ::raise(ASignal);
}

}  // namespace

TerminalMode::TerminalMode(int AFd, Mode AMode) : FFd(AFd) {
  if (::tcgetattr(FFd, &FSaved) != 0)
    throw std::runtime_error(std::string("the terminal's mode cannot be read: ") + std::strerror(errno));
  termios changed = FSaved;
  if (AMode == Mode::Raw) {
    changed.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    changed.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | ISTRIP);
    // With VMIN 1 and VTIME 0, each read returns as soon as one byte is there.
    changed.c_cc[VMIN] = 1;
    changed.c_cc[VTIME] = 0;
  } else {
    changed.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    changed.c_lflag |= ECHONL;
  }
  GSaved = FSaved;
  GSavedFd.store(FFd);
  if (::tcsetattr(FFd, TCSAFLUSH, &changed) != 0) {
    GSavedFd.store(-1);
    throw std::runtime_error(std::string("the terminal's mode cannot be changed: ") + std::strerror(errno));
  }
}

TerminalMode::~TerminalMode() {
  ::tcsetattr(FFd, TCSAFLUSH, &FSaved);
  GSavedFd.store(-1);
}

void restore_terminal_on_fatal_signals() {
  static const bool installed = [] {
    struct sigaction action{};
    action.sa_handler = restore_and_reraise;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGABRT, SIGILL})
      ::sigaction(signal_number, &action, nullptr);
    return true;
  }();
  (void)installed;
}

std::string ask_password(const std::string& APrompt) {
  std::cerr << APrompt << std::flush;
  const TerminalMode quiet(STDIN_FILENO, TerminalMode::Mode::NoEcho);
  std::string password;
  for (;;) {
    char byte;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("no password was typed");
    // NoEcho leaves ICRNL as the terminal had it, so Enter may arrive as either CR or LF, and both
    // end the line.
    if (byte == '\n' || byte == '\r') break;
    password.push_back(byte);
  }
  return password;
}

}  // namespace tethertool
