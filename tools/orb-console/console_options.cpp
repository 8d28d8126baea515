/*
 * Turns the console's command line into an Options record and holds the help text that describes
 * it. ParseOptions walks the arguments once, left to right, and a local helper fetches an option's
 * value either from the text after '=' or from the next argument. Values with a required form are
 * checked before they are stored, hosts by CheckHost and whole numbers by IsInteger. The first bad
 * argument ends the walk with a message in the caller's error string, and nothing is connected,
 * loaded or opened here.
 */
#include "console_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orbconsole {

// The text is passed as an argument and not as the format, so percent signs in it are printed
// literally. The line feed is added here.
void Say(const std::string &text) { std::fprintf(stderr, "orb-console: %s\n", text.c_str()); }

// The raw string ends at the first closing parenthesis directly followed by a double quote, so the
// help text must not contain that pair. Defaults and option names stated here are plain text and
// have to be kept in step with ParseOptions by hand.
const char kUsage[] = R"(Usage: orb-console [options]

Sends SQL through the ORB module exactly as a server script does: the core
module and the driver plug-ins are loaded from a folder, each request is an
ORB_ThreadQuery with a handler public function, the driver's worker runs it,
the frame pump (1000 frames a second) calls the handler, and the handler reads
the results with the module's natives. What is printed is what it saw.

Where the SQL comes from (in the order given; default standard input):
  -e SQL             one request, exactly this text (one final ';' dropped);
                     repeatable
  -f FILE            requests from a file ('-' is standard input); repeatable
On a terminal, standard input gets the prompt "orb> " ("  -> " while a
request goes on); \q, quit, exit or Ctrl-D leaves.

How input is cut into requests: a request ends at a line whose last
character is ';' (blanks and a trailing -- or # comment may follow it).
Everything up to that ';' is one text sent as one request, so several
statements on one line ending in ';' go together and come back as several
result sets:  SELECT 1; SELECT 2;  is one request with two result sets.
A ';' inside quotes ('', "", ``) or a /* */ comment does not count, and
statements may run over several lines. Lines holding only blanks or
comments between requests are not sent. Without a final ';' the rest of the
input is the last request. Use -e for a text that must keep a ';' at the
end of an inner line.

Connection (mysql5: HOST[:PORT], port 3306 when none is given; "localhost"
means the server's local socket, use 127.0.0.1 for TCP):
  --driver NAME      driver name to make the tuple with (default mysql5)
  --host HOST[:PORT]
  --user USER        (default: empty)
  --database NAME    (default: none)
  --password PW      works, but other users can read it: prefer
                     ORB_PASSWORD; a warning is printed
The password comes from the environment variable ORB_PASSWORD; otherwise,
when standard input is a terminal, from a prompt that does not echo;
otherwise it is empty. It is never printed.
With none of --host, --user, --database, --password and the driver mysql5,
the console uses the project's throwaway MariaDB server
(scripts/mariadb-sandbox): it starts it when it does not run and leaves it
as it found it at exit (stopped again, or removed again when there was
none), unless --keep-sandbox.

Modules:
  --modules DIR      folder of ORB_amxx_i386.so and the driver plug-ins
                     (default: the build's modules folder)
  --plugin FILE      driver plug-in to load after the core (a bare name is
                     looked up in the modules folder); repeatable. Default:
                     every ORB_plugin_*_amxx_i386.so in the modules folder

Dump log:
  --dump N           sets the console variable orb_dumpqueries to N
                     (0 off, 1 every request, 2 only while unloading)
  --logs DIR         sets the local info amxx_logs, the folder of orb.log.
                     As on a server it is relative to the game folder, which
                     for the console is the current directory; an absolute
                     DIR is used as it is. Default: addons/amxmodx/logs.
                     With --dump other than 0 the folder is created when
                     missing and its orb.log path is printed on stderr.

Output:
  Each result set is a table under its column names. SQL NULL is shown as
  NULL (change with --null TEXT), an empty string as an empty cell; line
  feeds, CRs, tabs and other control bytes in values as \n, \r, \t, \xHH.
  A result set without rows shows its affected rows and last insert id; the
  module keeps no column names for it, so a SELECT matching nothing looks
  the same. A failed request shows "ERROR code: text" as the handler got
  them (-1 failed statement, -3 no connection, other numbers are the client
  library's). Every request ends with its queue time. Input that is not a
  terminal is echoed before its result.
  --null TEXT        marker for SQL NULL (default NULL)
  -v, --verbose      also print the handler's seven arguments, the modules'
                     console messages and the connection used
  --timeout SECONDS  give up when a handler has not run after this long
                     (default: wait as long as it takes)
  --keep-sandbox     leave a throwaway server started by the console running
  -h, --help         this text

Exit status: 0 every request succeeded; 1 a request failed (all requests
are still sent); 2 bad options, unreadable file, or a tuple the driver
refused (unknown driver); 3 modules or server not available, or the
connection failed (the remaining requests are not sent, except at the
prompt, where the next request connects again); 4 --timeout expired;
5 the modules misbehaved (native errors, host rule broken); 130 interrupted.
)";

namespace {

// Accepts an optional sign and one to nine digits. The largest value is thus 999999999, which fits
// a 32-bit int, so a later conversion cannot overflow.
bool IsInteger(const std::string &s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  // A lone "-" has i = 1 and size 1 and is refused here. Testing i first also keeps the unsigned
  // subtraction from wrapping.
  if (i >= s.size() || s.size() - i > 9) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// A host text the driver can use: a non-empty name and, after the last ':',
// a port from 1 to 65535.
bool CheckHost(const std::string &host, std::string *why) {
  const size_t colon = host.rfind(':');
  const std::string name = colon == std::string::npos ? host : host.substr(0, colon);
  if (name.empty()) {
    *why = "no host name";
    return false;
  }
  if (colon == std::string::npos) return true;
  const std::string port = host.substr(colon + 1);
  // The order matters, because std::stoi throws on text without digits or out of range. When it
  // runs, the port is one to five digits, at most 99999; "65536" then fails the last test and
  // "db:" fails the first.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    *why = "port '" + port + "' is not a number from 1 to 65535";
    return false;
  }
  return true;
}

}  // namespace

// On false, options parsed before the bad one are already stored in *o, so the caller should not
// use it. Repeated single-value options keep the last value, while -e, -f and --plugin append.
// --help does not stop the walk, so a bad option after it still fails.
bool ParseOptions(int argc, char **argv, Options *o, std::string *error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inlineValue;
    // Only long options are split at '='. A bare "--" is left whole and ends up as an unknown
    // option.
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      const size_t eq = arg.find('=');
      // The first '=' separates, so "--password=a=b" has the value "a=b". "--user=" has an empty
      // value, which is not the same as a missing one.
      if (eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg.resize(eq);
      }
    }
    char *valueStorage = nullptr;
    // Call it at most once per option, since the second form advances i past the value it
    // consumes. It also leaves valueStorage pointing at the value's bytes inside argv, which
    // --password needs.
    auto value = [&](std::string *out) {
      if (inlineValue) {
        *out = *inlineValue;
        // arg has been cut to the bare name by now: for "--password=abc" its size is 10, so offset
        // 11 is the 'a'.
        valueStorage = argv[i] + arg.size() + 1;
        return true;
      }
      if (i + 1 >= argc) {
        *error = "option " + arg + " needs a value (see --help)";
        return false;
      }
      // The next argument is taken even when it begins with a dash, which is what lets "-f -" name
      // standard input.
      valueStorage = argv[++i];
      *out = valueStorage;
      return true;
    };
    std::string v;
    if (arg == "-h" || arg == "--help") {
      o->help = true;
    } else if (arg == "-v" || arg == "--verbose") {
      o->verbose = true;
    } else if (arg == "--keep-sandbox") {
      o->keep_sandbox = true;
    } else if (arg == "-e") {
      if (!value(&v)) return false;
      // Texts and files share one list, so their order on the command line is kept.
      o->sources.push_back({Source::Kind::kText, v});
    } else if (arg == "-f") {
      if (!value(&v)) return false;
      o->sources.push_back({Source::Kind::kFile, v});
    } else if (arg == "--driver") {
      if (!value(&v)) return false;
      if (v.empty()) {
        *error = "--driver needs a name";
        return false;
      }
      o->driver = v;
    } else if (arg == "--host") {
      if (!value(&v)) return false;
      std::string why;
      if (!CheckHost(v, &why)) {
        *error = "bad --host '" + v + "': " + why;
        return false;
      }
      o->host = v;
    } else if (arg == "--user") {
      if (!value(&v)) return false;
      o->user = v;
    } else if (arg == "--database") {
      if (!value(&v)) return false;
      o->database = v;
    } else if (arg == "--password") {
      if (!value(&v)) return false;
      o->password = v;
      // Overwrites the value in argv itself, which process listings show on Linux; "abc" becomes
      // "xxx" and the terminating zero stays. The password was copied out before this, so the
      // stored one is unaffected.
      std::memset(valueStorage, 'x', std::strlen(valueStorage));
      Say("warning: a password on the command line can be read by other users of this "
          "machine; prefer ORB_PASSWORD or the prompt");
    } else if (arg == "--modules") {
      if (!value(&v)) return false;
      o->modules_dir = v;
    } else if (arg == "--plugin") {
      if (!value(&v)) return false;
      o->plugins.push_back(v);
    } else if (arg == "--dump") {
      if (!value(&v)) return false;
      // Checks the form only: "7" or "-1" passes too, and the value is kept as text.
      if (!IsInteger(v)) {
        *error = "bad --dump '" + v + "': a whole number is needed (0 off, 1 all, 2 at unload)";
        return false;
      }
      o->dump = v;
    } else if (arg == "--logs") {
      if (!value(&v)) return false;
      if (v.empty()) {
        *error = "--logs needs a folder";
        return false;
      }
      o->logs = v;
    } else if (arg == "--null") {
      if (!value(&v)) return false;
      o->null_marker = v;
    } else if (arg == "--timeout") {
      if (!value(&v)) return false;
      char *end = nullptr;
      const double t = std::strtod(v.c_str(), &end);
      // The empty test is needed because strtod leaves end at the terminator for empty text. "5s"
      // stops at the 's' and is refused. Writing !(t > 0) also refuses NaN, for which every
      // comparison is false, and the upper bound refuses infinity.
      if (v.empty() || *end != '\0' || !(t > 0) || t > 1e6) {
        *error = "bad --timeout '" + v + "': seconds above 0 are needed";
        return false;
      }
      o->timeout = t;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      *error = "unknown option '" + arg + "' (see --help)";
      return false;
    } else {
      *error = "unexpected argument '" + arg + "' (SQL goes after -e, files after -f)";
      return false;
    }
  }
  // Also reached with no arguments at all, leaving *o as the caller passed it.
  return true;
}

}  // namespace orbconsole
