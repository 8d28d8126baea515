// orb-console on a terminal: the password prompt does not echo, and the
// request prompt reads requests until \q. The console runs on a pseudo
// terminal; every step waits for the console's own output (its prompts)
// before typing, so nothing depends on timing.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

// A limit for a broken console, not a pace: every wait ends as soon as the
// awaited text arrives.
constexpr int kFailAfterMs = 60000;

std::chrono::steady_clock::time_point FailDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(kFailAfterMs);
}

class TerminalConsole {
 public:
  explicit TerminalConsole(std::vector<std::string> args) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "ORB_PASSWORD=", 13) != 0) env.push_back(*e);
    m_Pid = forkpty(&m_Fd, nullptr, nullptr, nullptr);
    if (m_Pid == 0) {
      std::vector<char *> argv, envp;
      for (auto &a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      for (auto &e : env) envp.push_back(&e[0]);
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~TerminalConsole() {
    if (m_Pid > 0 && !m_Reaped) {
      kill(m_Pid, SIGKILL);
      waitpid(m_Pid, nullptr, 0);
    }
    if (m_Fd >= 0) close(m_Fd);
  }

  bool started() const { return m_Pid > 0 && m_Fd >= 0; }
  const std::string &seen() const { return m_Seen; }

  // Reads until `needle` appears after position `from` of everything seen;
  // false at the end of output or after kFailAfterMs.
  bool ReadUntil(const std::string &needle, size_t from = 0) {
    const auto deadline = FailDeadline();
    while (m_Seen.find(needle, from) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }

  // Reads to the end of output, then gives the exit status (-1 if killed).
  int Finish() {
    const auto deadline = FailDeadline();
    while (ReadSome(deadline)) {
    }
    int status = 0;
    if (waitpid(m_Pid, &status, 0) != m_Pid) return -1;
    m_Reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Type(const std::string &text) {
    ASSERT_EQ(write(m_Fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{m_Fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(m_Fd, buf, sizeof(buf));
    if (n <= 0) return false;  // EIO: the console closed the terminal
    m_Seen.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t m_Pid = -1;
  int m_Fd = -1;
  bool m_Reaped = false;
  std::string m_Seen;
};

TEST(ConsoleTerminal, PasswordPromptDoesNotEchoWhatIsTyped) {
  // Port 1 on the loopback refuses at once: the run ends with the connection
  // failure after the password was read.
  TerminalConsole console({ORB_CONSOLE_PATH, "--host", "127.0.0.1:1", "--user", "probe", "-e",
                           "SELECT 1"});
  ASSERT_TRUE(console.started());
  ASSERT_TRUE(console.ReadUntil("Password for probe@127.0.0.1:1: ")) << console.seen();
  const size_t afterPrompt = console.seen().size();
  console.Type("typed-secret-4711\n");
  EXPECT_EQ(console.Finish(), 3) << console.seen();
  EXPECT_EQ(console.seen().find("typed-secret-4711"), std::string::npos) << console.seen();
  EXPECT_NE(console.seen().find("ERROR -3: Connection to DB failed", afterPrompt),
            std::string::npos)
      << console.seen();
}

TEST(ConsoleTerminal, PromptReadsRequestsUntilQuit) {
  TerminalConsole console({ORB_CONSOLE_PATH, "--driver", "test", "--plugin",
                           ORB_MODULES_DIR "/orb_testdriver_amxx_i386.so"});
  ASSERT_TRUE(console.started());
  ASSERT_TRUE(console.ReadUntil("orb> ")) << console.seen();
  // No ';' at the end: the request goes on, under the continuation prompt.
  console.Type("rows:a|1; rows:b|2\n");
  ASSERT_TRUE(console.ReadUntil("  -> ")) << console.seen();
  size_t mark = console.seen().size();
  console.Type("; exec:4:9;\n");
  ASSERT_TRUE(console.ReadUntil("(queue time ", mark)) << console.seen();
  ASSERT_TRUE(console.ReadUntil("orb> ", mark)) << console.seen();
  const std::string answer = console.seen().substr(mark);
  EXPECT_NE(answer.find("result set 3 of 3:"), std::string::npos) << answer;
  EXPECT_NE(answer.find("| b |"), std::string::npos) << answer;
  EXPECT_NE(answer.find("no rows, affected rows: 4, last insert id: 9"), std::string::npos)
      << answer;
  // Requests typed at the prompt are not echoed again by the console.
  EXPECT_EQ(answer.find("orb> rows:a"), std::string::npos) << answer;

  console.Type("\\q\n");
  EXPECT_EQ(console.Finish(), 0) << console.seen();
}

}  // namespace
