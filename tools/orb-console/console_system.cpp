/*
 * Runs the throwaway database server's script as a child process, remembers whether that server
 * has to be stopped again, and reads a password from the terminal. Sandbox::Open asks the script
 * for its status, starts the server if needed and parses the settings the script prints. Each of
 * these steps goes through RunCommand, which blocks until the child has ended. Restore later works
 * only from what Open noted in the object.
 */
#include "console_system.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "console_options.h"

extern char **environ;

namespace orbconsole {

CommandResult RunCommand(const std::vector<std::string> &args) {
  CommandResult r;
  int outPipe[2], errPipe[2];
  // O_CLOEXEC closes the original pipe ends in the child; the dup2 copies made below do not
  // inherit the flag and stay open as its outputs.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return r;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    r.err = std::strerror(rc);
    return r;
  }
  // Both pipes are drained together: read one after the other, a child filling the second would
  // block while the parent waits on the first.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[k].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[k]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[k].fd);
        // poll ignores a negative descriptor and clears its revents, so the other pipe can go on
        // alone.
        fds[k].fd = -1;
        --open;
      }
    }
  }
  for (auto &f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string LastLine(const std::string &text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

bool Sandbox::Open(bool keep, bool verbose, std::map<std::string, std::string> *settings,
          std::string *error) {
  if (access(m_Script.c_str(), X_OK) != 0) {
    *error = "the throwaway server's script " + m_Script + " is missing";
    return false;
  }
  const CommandResult status = RunCommand({m_Script, "status"});
  if (status.status != 0) {
    // Any other failing status counts as stopped, which makes Restore use "stop-server" instead of
    // "stop".
    m_Found = status.out.rfind("no sandbox", 0) == 0 ? Found::kAbsent : Found::kStopped;
    if (verbose || !keep) {
      Say(std::string("starting the throwaway MariaDB server") +
          (keep ? " (it stays running: --keep-sandbox)" : "; it is stopped again at exit"));
    }
    const CommandResult start = RunCommand({m_Script, "start"});
    if (start.status != 0) {
      *error = "cannot start the throwaway MariaDB server: " + LastLine(start.err + start.out);
      if (!keep) Restore();
      return false;
    }
    // With keep this stays false, which turns Restore and the destructor into no-ops.
    m_Started = !keep;
  }
  const CommandResult env = RunCommand({m_Script, "env"});
  if (env.status != 0) {
    *error = "cannot read the throwaway server's settings: " + LastLine(env.err);
    return false;
  }
  std::istringstream lines(env.out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    // Only the first '=' splits, so "A=b=c" stores "b=c" under "A".
    if (eq != std::string::npos) (*settings)[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const char *key : {"ORB_DB_HOST", "ORB_DB_PORT", "ORB_DB_USER", "ORB_DB_NAME"}) {
    if (settings->count(key) == 0) {
      *error = std::string("the throwaway server's settings lack ") + key;
      return false;
    }
  }
  return true;
}

void Sandbox::Restore() {
  if (!m_Started) return;
  // Cleared before the command runs, so an explicit Restore followed by the destructor stops the
  // server once.
  m_Started = false;
  const char *command = m_Found == Found::kAbsent ? "stop" : "stop-server";
  const CommandResult r = RunCommand({m_Script, command});
  if (r.status != 0) Say("could not stop the throwaway MariaDB server: " + LastLine(r.err));
}

std::string PromptPassword(const std::string &prompt) {
  const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string();
  termios old{};
  const bool haveTerm = tcgetattr(fd, &old) == 0;
  if (haveTerm) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the Enter key's line feed, so later output starts on a fresh line.
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  if (write(fd, prompt.data(), prompt.size()) < 0) {
    // Nothing to do: the prompt is a courtesy.
  }
  std::string pw;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') pw += c;
  // Also reached when end of input or a signal ends the read, so echo does not stay off.
  if (haveTerm) tcsetattr(fd, TCSAFLUSH, &old);
  close(fd);
  if (!pw.empty() && pw.back() == '\r') pw.pop_back();
  return pw;
}

}  // namespace orbconsole
