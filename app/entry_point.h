// The program's one guarded region: any error out of start-up or the frame loop ends in the
// fatal-error report, which keeps the console open until the user presses ENTER.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

namespace app {

// Where the program is, for the error trace.
class Stage {
 public:
  void enter(std::string where) { where_ = std::move(where); }
  const std::string& where() const { return where_; }

 private:
  std::string where_ = "main";
};

// Opens /dev/null on any of standard input, output and error that the process was started without,
// so that no file the program opens later takes their place: a closed standard input then reads as
// ended.
void ensure_standard_streams();

// Runs `body`. Returns 0 when it returns. When it throws: prints an empty line and the CRITICAL
// ERROR banner on `out`, the error's trace on `err` (its last line is the error's message), the
// closing banner and the ENTER prompt on `out`, then reads one line from `in`; returns 0, or 1 when
// `in` has ended.
int run_guarded(const std::function<void(Stage&)>& body, std::ostream& out, std::ostream& err,
                std::istream& in);

}  // namespace app
