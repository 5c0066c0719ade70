// What the package is made of, checked in the build: the manual page rendered from its template.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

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
  const std::regex reference("@([A-Za-z_0-9/.+-]+)@");
  std::string expected;
  auto from = template_text.cbegin();
  for (std::sregex_iterator it(template_text.begin(), template_text.end(), reference), end;
       it != end; ++it) {
    const std::string name = (*it)[1];
    const auto value = values.find(name);
    ASSERT_NE(value, values.end())
        << GD_MAN_TEMPLATE << ": @" << name << "@: found a reference the build does not set, "
        << "expected only @PROJECT_VERSION@, @GD_MODEL_PACKAGE@ and @GD_DEB_FILE@ (write text with "
        << "@ signs through a variable)";
    expected.append(from, (*it)[0].first);
    expected += value->second;
    from = (*it)[0].second;
  }
  expected.append(from, template_text.cend());
  EXPECT_EQ(page, expected);
  EXPECT_NE(page.find(std::string("package ") + app::kModelPackage + "."), std::string::npos);
  EXPECT_NE(page.find("\"gesture_detector " GD_VERSION "\""), std::string::npos);
}

}  // namespace
