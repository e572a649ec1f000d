// The one place where the configuration reader depends on toml++'s wording: the test pins
// that wording for each kind of key defined twice, so that a toml++ whose texts change fails
// here, by name, rather than reporting duplicates in its own words.

#include "updater/src/config/config_duplicates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "updater/src/config/config_toml.hpp"

namespace talo_updater::detail {
namespace {

TEST(ConfigDuplicates, TellsTomlppReportsOfKeysDefinedTwiceByTheirWording) {
  struct Case {
    std::string_view document;
    std::string_view description;  // toml++'s, as the reader gets it
    bool redefinition;
  } cases[] = {
      {"x = 1\nx = 2\n", "Error while parsing key-value pair: cannot redefine existing integer 'x'",
       true},
      {"[t]\nx.y = 1\nx.y = 2\n",
       "Error while parsing key-value pair: cannot redefine existing integer 'x.y'", true},
      {"[a.b]\nc = 1\n[a]\nb = 2\n",
       "Error while parsing key-value pair: cannot redefine existing table 'b'", true},
      {"[a.b]\n[a.b]\n", "Error while parsing table header: cannot redefine existing table 'a.b'",
       true},
      {"a = 1\n[a.b]\n",
       "Error while parsing table header: cannot redefine existing integer 'a.b' as table", true},
      {"a = [1]\n[[a]]\n",
       "Error while parsing table header: cannot redefine existing array 'a' as array-of-tables",
       true},
      {"a = 1\na.b = 2\n",
       "Error while parsing key-value pair: cannot redefine existing integer as dotted key-value "
       "pair",
       true},
      {"a = { b = 1 }\n[a.c]\n",
       "Error while parsing table header: cannot insert 'a.c' into existing inline table", true},
      // Other errors, some of which quote the document's text.
      {"a = \n", "Error while parsing key-value pair: expected value, saw '\\n'", false},
      {"[a\n", "Error while parsing table header: expected ']', saw '\\n'", false},
      {"a = 99999999999999999999\n",
       "Error while parsing decimal integer: '99999999999999999999' is not representable in 64 "
       "bits",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    toml::parse_result parsed = toml::parse(c.document);
    ASSERT_FALSE(parsed) << "toml++ accepted the document";
    const std::string_view description = parsed.error().description();
    EXPECT_EQ(description, c.description)
        << "toml++ words this error differently now: is_redefinition_error must follow";
    EXPECT_EQ(is_redefinition_error(description), c.redefinition) << description;
  }
}

}  // namespace
}  // namespace talo_updater::detail
