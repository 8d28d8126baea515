/*
 * Forks a process for one measurement, runs the body there and carries its outcome back through a
 * pipe as text. The parent reads until end of file or until the deadline, reaps the child, and
 * only then looks at the text. A timeout or death by signal therefore outranks anything the child
 * had already written. After the fork the two processes share no variables, so only what goes
 * through the pipe reaches the caller.
 */
#include "child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>

namespace orbbench {
namespace {

// A pipe may accept fewer bytes than offered, so the loop resumes at `done`. An interrupted write
// is repeated; any other failure ends the writing without a report.
void WriteAll(int fd, const std::string &s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t w = write(fd, s.data() + done, s.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

}  // namespace

ChildResult RunInChild(const std::function<bool(std::vector<double> *, std::string *)> &body,
                       double timeout_seconds) {
  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  // Both streams are emptied before the fork: the child inherits a copy of the buffers and flushes
  // them itself, so pending text would appear twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    result.error = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    close(fds[0]);
    std::vector<double> values;
    std::string error;
    bool ok = false;
    try {
      ok = body(&values, &error);
    } catch (const std::exception &e) {
      error = e.what();
    } catch (const char *text) {
      error = std::string("internal error: ") + text;
    }
    // "ok" and the values one per line, or "error" and the text.
    std::ostringstream msg;
    // 17 significant digits are enough for a double to survive the trip through text unchanged.
    msg.precision(17);
    if (ok) {
      msg << "ok\n";
      for (double v : values) msg << v << "\n";
    } else {
      msg << "error\n" << error;
    }
    WriteAll(fds[1], msg.str());
    close(fds[1]);
    std::fflush(stdout);
    std::fflush(stderr);
    // Everything worth tearing down was torn down inside the body; the
    // copied state of the parent is not this process's to clean.
    _exit(0);
  }
  // The parent has to give up its own write end, or read would never report end of file after the
  // child exits.
  close(fds[1]);
  std::string data;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(timeout_seconds));
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most one second at a time; the time left is worked out again on each pass.
    int r = poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child on every path, killed or not, so that no zombie stays behind.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    result.error = "no answer within " + std::to_string(static_cast<int>(timeout_seconds)) +
                   " s; the case process was killed";
    return result;
  }
  if (WIFSIGNALED(status)) {
    result.error = std::string("the case process ended by signal ") + strsignal(WTERMSIG(status));
    return result;
  }
  std::istringstream in(data);
  std::string head;
  std::getline(in, head);
  if (head == "ok") {
    double v;
    while (in >> v) result.values.push_back(v);
    result.ok = true;
  } else if (head == "error") {
    // Takes everything after the first line, so an error text may span several lines.
    result.error.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (result.error.empty()) result.error = "failed without a reason";
  } else {
    result.error = "the case process ended without an answer (exit status " +
                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
  }
  return result;
}

}  // namespace orbbench
