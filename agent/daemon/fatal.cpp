/*
 * Reports a fatal error to the log and to standard error, then ends the process without unwinding.
 */
#include "agent/daemon/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/daemon/config.hpp"
#include "agent/daemon/log.hpp"

namespace noreth {

void exit_fatal(const Error& error) {
  const std::string text = error.display();
  log::line("agent: stopped: ", text);
  const std::string message = std::string(config::kProgramName) + ": " + text + "\n";
  // _Exit need not flush stdio, so both streams are flushed by hand.
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace noreth
