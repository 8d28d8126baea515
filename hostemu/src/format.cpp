// The script platform's text formatting: the format and every argument are
// script addresses (arguments by reference, as the platform's format does).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace hostemu {

namespace {

// Error code the platform uses for a call with bad parameters.
constexpr int kErrParams = 25;

// One less than the buffer size, which leaves room for a terminating zero. It caps both the format
// read from the script and the finished text.
constexpr size_t kMaxOutput = Host::Impl::kFormatBufferSize - 1;

// One parsed directive. -1 means "not given", which differs from 0: "%.0f" prints no decimals,
// while "%f" leaves precision at -1 and gets C's default of six.
struct Directive {
  std::string flags;
  int width = -1;
  int precision = -1;
};

// The conversion comes last among the named parameters: va_start needs one
// that is no reference.
std::string Printf(const Directive &directive, const char *conversion, ...) {
  // Rebuilds a C format from the parsed parts: flags "-", width 8, precision 2 and conversion "f"
  // give "%-8.2f".
  std::string fmt = "%" + directive.flags;
  if (directive.width >= 0) fmt += std::to_string(directive.width);
  if (directive.precision >= 0) fmt += "." + std::to_string(directive.precision);
  fmt += conversion;
  char buf[512];
  va_list ap;
  va_start(ap, conversion);
  int n = std::vsnprintf(buf, sizeof(buf), fmt.c_str(), ap);
  va_end(ap);
  if (n < 0) return std::string();
  // vsnprintf returns the length the whole text would have had, so n can exceed the buffer.
  // "%600d" returns 600 and is cut to the 511 characters that were stored.
  return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1));
}

// Width handling for %c and %s, which do not go through Printf and so are not bound by its
// 512-byte buffer. It fills with spaces whatever the "0" flag says: width 5 turns "ab" into "
// ab", or "ab   " with "-".
std::string Pad(std::string text, const Directive &directive) {
  if (directive.width > 0 && text.size() < static_cast<size_t>(directive.width)) {
    size_t fill = directive.width - text.size();
    if (directive.flags.find('-') != std::string::npos)
      text.append(fill, ' ');
    else
      text.insert(0, fill, ' ');
  }
  return text;
}

}  // namespace

// params[0] is the size of the arguments in bytes, so 12 with 4-byte cells means three parameters.
// start is the 1-based position of the format, and its arguments follow it.
std::string FormatScriptString(Script &script, const cell *params, int start) {
  int count = params[0] / static_cast<int>(sizeof(cell));
  std::string out;
  if (start < 1 || start > count) {
    script.host().AddFailure("FormatAmxString: format parameter " + std::to_string(start) +
                             " of a call with " + std::to_string(count) + " parameters");
    return out;
  }
  std::string format;
  try {
    format = script.ReadString(params[start], kMaxOutput);
  } catch (const std::out_of_range &) {
    script.host().AddFailure("FormatAmxString: format outside the script's memory");
    return out;
  }
  int next = start + 1;

  // Hands out the next parameter's address and moves on. When none is left it raises the error in
  // the script and returns false, and the caller then returns the text built so far.
  auto argument = [&](cell *value) -> bool {
    if (next > count) {
      char msg[128];
      std::snprintf(msg, sizeof(msg), "String formatted incorrectly - parameter %d (total %d)", next,
                    count);
      script.ReportError(kErrParams, msg);
      return false;
    }
    *value = params[next++];
    return true;
  };

  // The length is tested only between directives, so a single long one can push the text past the
  // limit. The cuts at the returns and after the loop deal with that.
  for (size_t i = 0; i < format.size() && out.size() < kMaxOutput; ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Remembers where the "%" stood, so that an unknown or unfinished directive can be copied out
    // unchanged.
    size_t begin = i++;
    Directive directive;
    while (i < format.size() && std::strchr("-+ 0#", format[i]) != nullptr) directive.flags += format[i++];
    // Leading zeros were already taken as flags: "%05d" arrives here with flag "0" and ends up
    // with width 5.
    if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      directive.width = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9')
        directive.width = directive.width * 10 + (format[i++] - '0');
    }
    // A dot without digits means precision 0, as in C.
    if (i < format.size() && format[i] == '.') {
      ++i;
      directive.precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9')
        directive.precision = directive.precision * 10 + (format[i++] - '0');
    }
    // The format ended inside a directive, as in "50%"; the remainder is kept as plain text.
    if (i >= format.size()) {
      out.append(format, begin, std::string::npos);
      break;
    }
    char conv = format[i];
    cell addr = 0;
    try {
      switch (conv) {
        case '%':
          out.push_back('%');
          break;
        case 'd':
        case 'i':
          if (!argument(&addr)) return out.substr(0, kMaxOutput);
          out += Printf(directive, "d", static_cast<int>(script.Read(addr)));
          break;
        case 'u':
          if (!argument(&addr)) return out.substr(0, kMaxOutput);
          out += Printf(directive, "u", static_cast<unsigned>(script.Read(addr)));
          break;
        case 'x':
        case 'X': {
          if (!argument(&addr)) return out.substr(0, kMaxOutput);
          char cv[2] = {conv, 0};
          out += Printf(directive, cv, static_cast<unsigned>(script.Read(addr)));
          break;
        }
        case 'c':
          if (!argument(&addr)) return out.substr(0, kMaxOutput);
          out += Pad(std::string(1, static_cast<char>(script.Read(addr))), directive);
          break;
        case 'f':
          if (!argument(&addr)) return out.substr(0, kMaxOutput);
          out += Printf(directive, "f", static_cast<double>(script.ReadFloat(addr)));
          break;
        case 's': {
          if (!argument(&addr)) return out.substr(0, kMaxOutput);
          // The precision limits how much is read from the script, not just how much is shown.
          size_t limit = directive.precision >= 0 ? static_cast<size_t>(directive.precision) : kMaxOutput;
          out += Pad(script.ReadString(addr, limit), directive);
          break;
        }
        default:
          // Unknown conversions stay as they were written.
          out.append(format, begin, i - begin + 1);
          break;
      }
    } catch (const std::out_of_range &) {
      // next has already moved past the argument being read, so next - 1 is its parameter number.
      script.host().AddFailure("FormatAmxString: argument " + std::to_string(next - 1) +
                               " outside the script's memory");
      return out.substr(0, kMaxOutput);
    }
  }
  if (out.size() > kMaxOutput) out.resize(kMaxOutput);
  return out;
}

}  // namespace hostemu
