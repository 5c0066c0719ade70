/*
 * Keeps the console readable when the program fails. ensure_standard_streams fills missing
 * descriptors 0 to 2 and has to run before other files are opened. run_guarded then runs the body,
 * which records its progress in a Stage; a thrown error is sorted by type, printed with that stage
 * through print_trace, and held on screen until a line or the end of input arrives.
 */
#include "app/entry_point.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <istream>
#include <memory>
#include <ostream>
#include <typeinfo>

namespace app {

namespace {

const std::string kBannerSide(20, '!');
const std::string kBannerClose(56, '!');

std::string demangle(const char* name) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  // A name that cannot be demangled comes back as it was given. The result is copied into the
  // string before `out` frees the buffer.
  return status == 0 && out ? out.get() : name;
}

std::string trim_trailing_newlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void print_trace(std::ostream& err, const Stage& stage, const std::string& type,
                 const std::string& detail, const std::string& message) {
  err << "Error trace (most recent stage last):\n"
      << "  in " << stage.where() << "\n"
      << "  raised as " << type << "\n";
  if (!detail.empty()) err << "  " << trim_trailing_newlines(detail) << "\n";
  err << trim_trailing_newlines(message) << std::endl;
}

}  // namespace

void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF means the descriptor is closed. Going upwards keeps the lower ones filled: with 0
    // and 2 closed, the first open yields 0, 1 is skipped, and the next open yields 2.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is this one.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) ::close(opened);
  }
}

int run_guarded(const std::function<void(Stage&)>& body, std::ostream& out, std::ostream& err,
                std::istream& in) {
  // Declared outside the try so that the handler can still read the last stage entered.
  Stage stage;
  try {
    body(stage);
    return 0;
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    std::string message = "unknown error";
    std::string detail;
    try {
      // Rethrowing inside the handler lets the typed clauses pick out the message. DetailedError
      // derives from std::exception, so its clause has to come first or the detail would be lost.
      throw;
    } catch (const DetailedError& e) {
      message = e.what();
      detail = e.detail();
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {  // not a std::exception: it carries no message
    }
    out << "\n" << kBannerSide << " CRITICAL ERROR " << kBannerSide << std::endl;
    print_trace(err, stage, type != nullptr ? demangle(type->name()) : "unknown", detail, message);
  }
  out << kBannerClose << "\n"
      << "Press ENTER to close this window..." << std::flush;
  std::string line;
  // A bare ENTER is an empty line and counts as read, giving 0.
  return std::getline(in, line) ? 0 : 1;
}

}  // namespace app
