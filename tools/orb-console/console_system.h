// What orb-console needs of the operating system: running the throwaway
// server's script, and asking for a password without echo.
//
// Threads: main thread only.
#ifndef ORB_TOOLS_ORB_CONSOLE_CONSOLE_SYSTEM_H_
#define ORB_TOOLS_ORB_CONSOLE_CONSOLE_SYSTEM_H_

#include <map>
#include <string>
#include <vector>

namespace orbconsole {

struct CommandResult {
  int status = -1;  // exit status, or -1 when it could not run or was killed
  std::string out, err;
};

// Runs args (args[0] a path) without a shell, standard input from
// /dev/null, and collects both outputs.
CommandResult RunCommand(const std::vector<std::string> &args);

// The last non-empty line of a text.
std::string LastLine(const std::string &text);

// Starts the project's throwaway MariaDB when it does not run, and puts it
// back as it was found (Restore, or the destructor): removed again when
// there was no sandbox, only stopped when its data was there, untouched when
// it ran.
class Sandbox {
 public:
  explicit Sandbox(std::string script) : m_Script(std::move(script)) {}
  ~Sandbox() { Restore(); }
  Sandbox(const Sandbox &) = delete;
  Sandbox &operator=(const Sandbox &) = delete;

  // Reads the settings (ORB_DB_HOST, ORB_DB_PORT, ...) into *settings,
  // starting the server first when needed; with keep a server started here
  // is not stopped again. False with a one-line reason.
  bool Open(bool keep, bool verbose, std::map<std::string, std::string> *settings,
            std::string *error);
  void Restore();

 private:
  enum class Found { kRunning, kStopped, kAbsent };
  std::string m_Script;
  Found m_Found = Found::kRunning;
  bool m_Started = false;
};

// Writes prompt to the controlling terminal and reads one line from it with
// echo off; empty when there is no terminal.
std::string PromptPassword(const std::string &prompt);

}  // namespace orbconsole

#endif  // ORB_TOOLS_ORB_CONSOLE_CONSOLE_SYSTEM_H_
