/*
 * Checks that a property is looked up as an environment variable whose name is the property's in
 * upper case, with underscores for dots. Each test sets or clears variables through a scoped
 * object, reads the property with a fallback, and leaves the environment as it was.
 */
#include <android-base/properties.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Sets an environment variable for one test and restores the previous state afterwards.
class ScopedVariable {
 public:
  // A null value means the variable is to be absent during the test.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // Copied before the environment changes, because a later setenv or unsetenv may invalidate the
    // pointer from getenv.
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Tells an unset variable from one set to an empty string, which must be restored differently.
  bool had_ = false;
  std::string old_;
};

TEST(Properties, ReadFromTheVariableNamedInUpperCaseWithUnderscores) {
  const struct {
    const char* property;
    const char* variable;
  } cases[] = {
      {"debug.tessel.perfinfo", "DEBUG_TESSEL_PERFINFO"},
      {"debug.tessel.default_batch_size", "DEBUG_TESSEL_DEFAULT_BATCH_SIZE"},
      {"Mixed.Case.name", "MIXED_CASE_NAME"},
  };
  for (const auto& c : cases) {
    ScopedVariable variable(c.variable, "on");
    EXPECT_EQ(android::base::GetProperty(c.property, "fallback"), "on") << c.property;
  }
}

TEST(Properties, AbsentVariableGivesTheDefaultAndAnEmptyOneGivesEmpty) {
  {
    ScopedVariable variable("KREO_TEST_ABSENT_PROPERTY", nullptr);
    EXPECT_EQ(android::base::GetProperty("kreo.test.absent.property", "fallback"), "fallback");
  }
  {
    ScopedVariable variable("KREO_TEST_EMPTY_PROPERTY", "");
    EXPECT_EQ(android::base::GetProperty("kreo.test.empty.property", "fallback"), "");
  }
}

TEST(Properties, DottedNameDoesNotMatchADottedVariable) {
  // Only the translated name counts: a variable literally named with dots is not read.
  ScopedVariable dotted("kreo.test.literal", "wrong");
  // Clears any inherited value, so that only the dotted variable could supply something other than
  // the fallback.
  ScopedVariable translated("KREO_TEST_LITERAL", nullptr);
  EXPECT_EQ(android::base::GetProperty("kreo.test.literal", "fallback"), "fallback");
}

}  // namespace
