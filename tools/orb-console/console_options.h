// Command line of orb-console.
//
// Threads: main thread only.
#ifndef ORB_TOOLS_ORB_CONSOLE_CONSOLE_OPTIONS_H_
#define ORB_TOOLS_ORB_CONSOLE_CONSOLE_OPTIONS_H_

#include <optional>
#include <string>
#include <vector>

namespace orbconsole {

struct Source {
  enum class Kind { kText, kFile } kind;
  std::string value;  // the SQL, or the file name ("-" for standard input)
};

struct Options {
  std::string modules_dir = ORB_MODULES_DIR;
  std::vector<std::string> plugins;
  std::string driver = "mysql5";
  std::optional<std::string> host, user, database, password;
  std::optional<std::string> dump, logs;
  std::string null_marker = "NULL";
  double timeout = 0;
  bool verbose = false;
  bool keep_sandbox = false;
  bool help = false;
  std::vector<Source> sources;
};

// The --help text.
extern const char kUsage[];

// Parses argv into *o; false with a one-line reason in *error. The
// password's argv text is overwritten so that process listings stop showing
// it, and a warning about it goes to stderr.
bool ParseOptions(int argc, char **argv, Options *o, std::string *error);

// Writes "orb-console: <text>" as one line on stderr.
void Say(const std::string &text);

}  // namespace orbconsole

#endif  // ORB_TOOLS_ORB_CONSOLE_CONSOLE_OPTIONS_H_
