// The program's one guarded region: any error out of start-up or the frame loop ends in the
// fatal-error report, which keeps the console open until the user presses ENTER.
#pragma once

#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <utility>

namespace app {

// Where the program is, for the error trace.
class Stage {
 public:
  void enter(std::string where) { where_ = std::move(where); }
  const std::string& where() const { return where_; }

 private:
  std::string where_ = "main";
};

// An error whose trace carries one line of its own above the message: what was tried, what the
// system answered and what to do, where the message alone leaves the user guessing.
class DetailedError : public std::runtime_error {
 public:
  DetailedError(const std::string& message, std::string detail)
      : std::runtime_error(message), detail_(std::move(detail)) {}
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

// Opens /dev/null on any of standard input, output and error that the process was started without,
// so that no file the program opens later takes their place: a closed standard input then reads as
// ended.
void ensure_standard_streams();

// Runs `body`. Returns 0 when it returns. When it throws: prints an empty line and the CRITICAL
// ERROR banner on `out`, the error's trace on `err` (where it arose, the error's type, a
// DetailedError's detail, and last the error's message), the
// closing banner and the ENTER prompt on `out`, then reads one line from `in`; returns 0, or 1 when
// `in` has ended.
int run_guarded(const std::function<void(Stage&)>& body, std::ostream& out, std::ostream& err,
                std::istream& in);

}  // namespace app
