// Reading the texts the pipeline writes: the dump log and the wait's done
// message, with the parts that change from run to run (time stamps, times)
// replaced by fixed marks.
#ifndef ORB_TESTS_PIPELINE_LOG_TEXT_H_
#define ORB_TESTS_PIPELINE_LOG_TEXT_H_

#include <cctype>
#include <cstdlib>
#include <string>

namespace pipetest {

// "%f" output: digits, a point, six digits.
inline bool IsFixedSix(const std::string &text) {
  const size_t point = text.find('.');
  if (point == std::string::npos || point == 0 || text.size() != point + 7) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != point && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// "dd-mm-yyyy hh:mm:ss".
inline bool IsTimeStamp(const std::string &text) {
  const std::string shape = "00-00-0000 00:00:00";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (shape[i] == '0' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// The log with each record's time stamp replaced by <T> and each completion
// time by <C>; a malformed stamp or time is left as it is (and so shows).
inline std::string NormalizeDumpLog(const std::string &log) {
  const std::string head = " ======== ";
  const std::string completion = "\tCompletion Time: ";
  std::string out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    end = end == std::string::npos ? log.size() : end + 1;
    std::string line = log.substr(pos, end - pos);
    if (line.compare(0, head.size(), head) == 0 && line.size() > head.size() + 19 &&
        IsTimeStamp(line.substr(head.size(), 19))) {
      line = head + "<T>" + line.substr(head.size() + 19);
    } else if (line.compare(0, completion.size(), completion) == 0 && line.back() == '\n' &&
               IsFixedSix(line.substr(completion.size(), line.size() - completion.size() - 1))) {
      line = completion + "<C>\n";
    }
    out += line;
    pos = end;
  }
  return out;
}

// The seconds of "[ORB]: All requests are done; waiting time: %f\n", or -1
// for any other text.
inline double DoneSeconds(const std::string &text) {
  const std::string prefix = "[ORB]: All requests are done; waiting time: ";
  if (text.compare(0, prefix.size(), prefix) != 0 || text.empty() || text.back() != '\n') return -1.0;
  const std::string number = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  return IsFixedSix(number) ? std::strtod(number.c_str(), nullptr) : -1.0;
}

}  // namespace pipetest

#endif  // ORB_TESTS_PIPELINE_LOG_TEXT_H_
