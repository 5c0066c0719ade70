// What the package is made of, checked in the build: the manual page rendered from its template.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <string_view>

#include "app/model_files.h"
#include "tests/test_files.h"

namespace {

using namespace test_support;

// configure_file(@ONLY) replaces every @NAME@ of the template, NAME as CMake reads it (letters,
// digits and _ / . + -), with that variable's value, empty when it is not set: text with @ signs
// of its own, such as the npm package's name, is swallowed unless it comes in through a variable.
// Every reference must be one the build sets, and the page must be the template with exactly those
// values in place.
TEST(ManualPage, IsItsTemplateWithEveryReferenceReplacedAndNoTextLost) {
  const std::map<std::string, std::string> values = {
      {"PROJECT_VERSION", GD_VERSION},
      {"GD_MODEL_PACKAGE", app::kModelPackage},
      {"GD_DEB_FILE", GD_DEB_FILE},
  };
  const std::string page = read_file(GD_MAN_PAGE);
  ASSERT_FALSE(page.empty()) << GD_MAN_PAGE << ": missing or empty";
  const std::string template_text = read_file(GD_MAN_TEMPLATE);
  const auto in_name = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("_/.+-").find(c) != std::string_view::npos;
  };
  std::string expected;
  for (size_t i = 0; i < template_text.size();) {
    size_t end = i + 1;
    while (template_text[i] == '@' && end < template_text.size() && in_name(template_text[end])) {
      ++end;
    }
    if (end == i + 1 || end == template_text.size() || template_text[end] != '@') {
      expected += template_text[i++];  // no reference starts here
      continue;
    }
    const std::string name = template_text.substr(i + 1, end - i - 1);
    const auto value = values.find(name);
    ASSERT_NE(value, values.end())
        << GD_MAN_TEMPLATE << ": @" << name << "@: found a reference the build does not set, "
        << "expected only @PROJECT_VERSION@, @GD_MODEL_PACKAGE@ and @GD_DEB_FILE@ (write text with "
        << "@ signs through a variable)";
    expected += value->second;
    i = end + 1;
  }
  EXPECT_EQ(page, expected);
  EXPECT_NE(page.find(std::string("package ") + app::kModelPackage + "."), std::string::npos);
  EXPECT_NE(page.find("\"gesture_detector " GD_VERSION "\""), std::string::npos);
}

}  // namespace
