/*
 * Tests for the table-driven JSON record reader. A RecordType table maps keys onto struct members,
 * and read_json fills a struct either from an object keyed by name or from an array giving the
 * fields in table order. The cases check defaults, aliases, optional and ignored fields, nested
 * records, vectors and maps, and the exact wording and line and column of every refusal, in the
 * position form and in the field form. Later sections cover optional members, lenient records that
 * treat mismatched values as missing, internally tagged enumerations built with TaggedType, the
 * shared wording helpers, and a corpus of JSON test files read when it is present. AcceptAll, a
 * JsonEvents sink that takes every event, lets the plain parser's result be compared with the
 * reader's.
 */
#include "common/json/record_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/files/path_text.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/temp_dir.hpp"

namespace talo {
namespace {

namespace fs = std::filesystem;

// --- a small record with every kind of field ------------------------------------------------

struct Part {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t count = 0;
  bool flag = false;
  friend bool operator==(const Part&, const Part&) = default;
};

// Doc holds each kind of member the reader fills: strings, a u64, a nested record, a vector of
// records and a string-keyed map of records.
struct Doc {
  std::string id;
  std::string note;
  // The default of 7, rather than 0, lets a case tell a size left as built from one read as 0.
  std::uint64_t size = 7;
  Part main;
  std::vector<Part> parts;
  std::map<std::string, Part> by_name;
  friend bool operator==(const Doc&, const Doc&) = default;
};

// count and flag may be left out, so a Part needs only name and size. In the array form its four
// elements come in this table order.
const RecordType<Part> kPart{"Part",
                             {
                                 field("name", &Part::name),
                                 field("size", &Part::size),
                                 field("count", &Part::count).optional(),
                                 field("flag", &Part::flag).optional(),
                             }};

// note also answers to "comment" and size to "size_bytes", but a field given under both names is a
// duplicate. "legacy" takes any value and discards it. The table order is also the order of the
// seven elements in the array form, of which by_name and legacy may be left off.
const RecordType<Doc> kDoc{"Doc",
                           {
                               field("id", &Doc::id),
                               field("note", &Doc::note).alias("comment").optional(),
                               field("size", &Doc::size).alias("size_bytes").optional(),
                               field("main", &Doc::main, kPart),
                               field("parts", &Doc::parts, kPart),
                               field("by_name", &Doc::by_name, kPart).optional(),
                               ignored_field<Doc>("legacy").optional(),
                           }};

Part part(std::string name, std::uint64_t size, std::uint32_t count = 0, bool flag = false) {
  return Part{std::move(name), size, count, flag};
}

// The members every case needs, to be completed by the case.
const std::string kBase = R"("id":"d","main":{"name":"m","size":1},"parts":[])";

// The record that kBase decodes to: id "d", main named "m" with size 1, no parts, and every other
// member as built.
Doc base_doc() { return Doc{.id = "d", .main = part("m", 1)}; }

// The cases cover the largest u64 and u32 values, unknown keys skipped even when repeated, the
// later of two map entries sharing a key, and the array form with and without its optional
// trailing elements. They also cover one form nested in the other, -0 read as 0, escapes including
// a surrogate pair, and white space around the document.
TEST(RecordReader, ReadsRecords) {
  struct Case {
    std::string name;
    std::string text;
    Doc expected;
  } cases[] = {
      {"required fields only, defaults kept", "{" + kBase + "}", base_doc()},
      {"every field",
       R"({"id":"x","note":"n","size":18446744073709551615,"main":{"name":"m","size":2,)"
       R"("count":4294967295,"flag":true},"parts":[{"name":"a","size":0},{"name":"b","size":3,)"
       R"("flag":false}],"by_name":{"k":{"name":"v","size":5}},"legacy":[1,{"a":null}]})",
       Doc{"x",
           "n",
           18446744073709551615u,
           part("m", 2, 4294967295u, true),
           {part("a", 0), part("b", 3)},
           {{"k", part("v", 5)}}}},
      {"aliases", "{" + kBase + R"(,"comment":"c","size_bytes":9})",
       [] {
         Doc d = base_doc();
         d.note = "c";
         d.size = 9;
         return d;
       }()},
      {"members in any order", R"({"parts":[],"main":{"size":1,"name":"m"},"id":"d"})", base_doc()},
      {"unknown keys of any shape skipped, also twice",
       "{" + kBase +
           R"(,"x":{"id":5,"main":null,"parts":{}},"y":[1,[2,{"z":[]}]],"z":null,"w":1.5,)"
           R"("w":"again","v":-3,"u":true})",
       base_doc()},
      {"an ignored field takes any value, null too", "{" + kBase + R"(,"legacy":null})",
       base_doc()},
      {"a key given twice in a map: the later entry replaces the earlier",
       "{" + kBase +
           R"(,"by_name":{"a":{"name":"1","size":1,"count":5},"b":{"name":"x","size":0},)"
           R"("a":{"name":"2","size":2}}})",
       [] {
         Doc d = base_doc();
         d.by_name = {{"a", part("2", 2)}, {"b", part("x", 0)}};
         return d;
       }()},
      {"whole-number keys and empty keys in a map",
       "{" + kBase + R"(,"by_name":{"":{"name":"e","size":0},"1":{"name":"o","size":1}}})",
       [] {
         Doc d = base_doc();
         d.by_name = {{"", part("e", 0)}, {"1", part("o", 1)}};
         return d;
       }()},
      {"array form", R"(["d","n",3,["m",1,2,true],[["p",4]],{"k":["v",5]},"anything"])",
       Doc{"d", "n", 3, part("m", 1, 2, true), {part("p", 4)}, {{"k", part("v", 5)}}}},
      {"array form without its optional end", R"(["d","",7,["m",1],[]])", base_doc()},
      {"nested array form inside the object form",
       R"({"id":"d","main":["m",1],"parts":[["q",2,3]]})",
       [] {
         Doc d = base_doc();
         d.parts = {part("q", 2, 3)};
         return d;
       }()},
      {"-0 is the integer 0", "{" + kBase + R"(,"size":-0})",
       [] {
         Doc d = base_doc();
         d.size = 0;
         return d;
       }()},
      {"escapes and non-ASCII text",
       R"({"id":"\u00e9\ud83d\ude00\"\\\/\n","main":{"name":"m",)"
       R"("size":1},"parts":[]})",
       [] {
         Doc d = base_doc();
         d.id = "\xc3\xa9\xf0\x9f\x98\x80\"\\/\n";
         return d;
       }()},
      {"white space around the value", " \t\r\n{" + kBase + "} \t\r\n", base_doc()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a form argument, error messages carry a line and column, as the refusal tests below
    // rely on.
    auto read = read_json(c.text, kDoc);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, c.expected);
  }
}

// Columns count from 1 and point at the last character the reader consumed. In {"id":5} that is
// the digit at column 7, in {"id":null} the final l at column 10, and for {} the closing brace at
// column 2. A duplicate points at the closing quote of the second key, and a missing field at the
// closing brace. The array form may end after its last required element, five for Doc, yet the
// length message always states the full count of 7.
TEST(RecordReader, RefusesRecordsWithWhereItStopped) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      // Fields given twice: reported at the second key.
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"note":"a","comment":"b"})", "duplicate field `note` at line 1 column 21"},
      {R"({"size_bytes":1,"size":2})", "duplicate field `size` at line 1 column 22"},
      {R"({"legacy":1,"legacy":2})", "duplicate field `legacy` at line 1 column 20"},
      {R"({"id":"d","main":{"name":"m","name":"n"}})",
       "duplicate field `name` at line 1 column 35"},
      // Missing fields: reported in table order where the object ends.
      {R"({"main":{"name":"m","size":1},"parts":[]})", "missing field `id` at line 1 column 41"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":"d","parts":[]})", "missing field `main` at line 1 column 21"},
      {R"({"id":"d","main":{"name":"m"},"parts":[]})", "missing field `size` at line 1 column 29"},
      {R"({"id":"d","main":{"name":"m","size":1},"parts":[{"name":"p"}]})",
       "missing field `size` at line 1 column 60"},
      {"{\n  \"id\": \"d\"\n}", "missing field `main` at line 3 column 1"},
      // Values of the wrong type, reported after the value (after a number's last digit).
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"{\n  \"id\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 9"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":{}})", "invalid type: map, expected a string at line 1 column 7"},
      {R"({"id":["a"]})", "invalid type: sequence, expected a string at line 1 column 7"},
      {R"({"note":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"size":null})", "invalid type: null, expected u64 at line 1 column 12"},
      {R"({"size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {R"({"size":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 11"},
      {R"({"size":1e2})", "invalid type: floating point `1e2`, expected u64 at line 1 column 11"},
      {R"({"size":18446744073709551616})",
       "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 28"},
      {R"({"size":"1"})", R"(invalid type: string "1", expected u64 at line 1 column 11)"},
      {R"({"size":true})", "invalid type: boolean `true`, expected u64 at line 1 column 12"},
      {R"({"main":{"name":"m","size":1,"count":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
      {R"({"main":{"name":"m","size":1,"count":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 39"},
      {R"({"main":{"name":"m","size":1,"flag":"yes"}})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 41)"},
      {R"({"main":{"name":"m","size":1,"flag":null}})",
       "invalid type: null, expected a boolean at line 1 column 40"},
      {R"({"main":null})", "invalid type: null, expected struct Part at line 1 column 12"},
      {R"({"main":"m"})", R"(invalid type: string "m", expected struct Part at line 1 column 11)"},
      {R"({"parts":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"parts":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"parts":[1]})", "invalid type: integer `1`, expected struct Part at line 1 column 11"},
      {R"({"parts":[null]})", "invalid type: null, expected struct Part at line 1 column 14"},
      {R"({"by_name":[]})", "invalid type: sequence, expected a map at line 1 column 12"},
      {R"({"by_name":{"a":1}})",
       "invalid type: integer `1`, expected struct Part at line 1 column 17"},
      // A bad entry under any key of a map refuses the record, also when replaced later.
      {R"({"by_name":{"a":{"name":"x"},"a":{"name":"y","size":1}}})",
       "missing field `size` at line 1 column 28"},
      // The first fault in document order is the one reported.
      {R"({"size":-1,"id":5})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {R"({"id":"a","size":"x"})", R"(invalid type: string "x", expected u64 at line 1 column 20)"},
      {R"({"id":"a","note":1,"note":2})",
       "invalid type: integer `1`, expected a string at line 1 column 18"},
      // The array form.
      {R"([])", "invalid length 0, expected struct Doc with 7 elements at line 1 column 2"},
      {R"(["d"])", "invalid length 1, expected struct Doc with 7 elements at line 1 column 5"},
      {R"(["d","",7,["m",1]])",
       "invalid length 4, expected struct Doc with 7 elements at line 1 column 18"},
      {R"(["d","",7,["m",1],[],{},null,0])",
       "invalid length 8, expected struct Doc with 7 elements at line 1 column 31"},
      {R"(["d","",7,["m"],[]])",
       "invalid length 1, expected struct Part with 4 elements at line 1 column 15"},
      {R"(["d",null])", "invalid type: null, expected a string at line 1 column 9"},
      {R"([5])", "invalid type: integer `5`, expected a string at line 1 column 2"},
      // Not a record.
      {"5", "invalid type: integer `5`, expected struct Doc at line 1 column 1"},
      {"null", "invalid type: null, expected struct Doc at line 1 column 4"},
      {R"("doc")", R"(invalid type: string "doc", expected struct Doc at line 1 column 5)"},
  };
  // A number one past the u64 maximum is classed as floating point, not as an out-of-range
  // integer. A negative integer is an invalid value, while a fraction, an exponent, a string or a
  // boolean is an invalid type.
  for (const auto& c : cases) {
    auto read = read_json(c.text, kDoc);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message(), c.error) << c.text;
    // The reader's refusals are single messages with no chain of causes.
    EXPECT_TRUE(read.error().causes().empty());
  }
}

// In the field form positions are dropped. A type or value error names the innermost field holding
// the value, so `size` rather than `main`, while missing-field, duplicate, length and top-level
// errors carry no field name.
TEST(RecordReader, NamesTheFieldInTheFieldForm) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"id":5})", "invalid type: integer `5`, expected a string (field `id`)"},
      {R"({"main":{"name":"m","size":-2}})",
       "invalid value: integer `-2`, expected u64 (field `size`)"},
      {R"({"parts":[true]})", "invalid type: boolean `true`, expected struct Part (field `parts`)"},
      {R"({"main":{}})", "missing field `name`"},
      {R"({"id":"a","id":"a"})", "duplicate field `id`"},
      {"[]", "invalid length 0, expected struct Doc with 7 elements"},
      {"5", "invalid type: integer `5`, expected struct Doc"},
  };
  for (const auto& c : cases) {
    auto read = read_json(c.text, kDoc, JsonErrorForm::field);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message(), c.error) << c.text;
  }
}

// read_json_record returns the failure itself with its kind, so syntax faults can be told from
// refusals, and every case here is syntax. A NUL byte after a complete value is reported as
// trailing characters at its own position, while a NUL before the value is complete reads as the
// end of input. Bytes before the value, comments, leading zeros and a lone surrogate escape are
// all refused.
TEST(RecordReader, RefusesWhatIsNotOneJsonValue) {
  const std::string doc = "{" + kBase + "}";
  struct Case {
    std::string text;
    std::string error;
    bool whole = true;  // the error is the whole message, else a part of it
  } cases[] = {
      {doc + " {}", "expected end of input", false},
      {doc + "\n1", "parse error at line 2, column 1", false},
      {doc + " x", "invalid literal", false},
      {doc + std::string(1, '\0'), "trailing characters at line 1 column 51"},
      {doc + "\n\n  " + std::string(1, '\0') + "{}", "trailing characters at line 3 column 3"},
      {"\xEF\xBB\xBF" + doc, "expected value at line 1 column 1"},
      {"", "unexpected end of input", false},
      {" \n", "unexpected end of input", false},
      {doc.substr(0, 10), "unexpected end of input", false},
      {"{\"id\":\"d\"" + std::string(1, '\0') + "}", "unexpected end of input", false},
      {"{\"id\":\"\xff\"}", "ill-formed UTF-8", false},
      {"{\"id\":\"a\nb\"}", "control character", false},
      {R"({"id":"d",})", "syntax error while parsing object key", false},
      {R"(// note
{"id":"d"})",
       "syntax error", false},
      {R"({"size":1e999})", "number overflow", false},
      {R"({"size":01})", "syntax error", false},
      {R"({"id":"\ud800"})", "surrogate", false},
      {"\xEF\xBB\xBF", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto read = read_json_record(c.text, kDoc);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().kind, JsonFailure::Kind::syntax) << c.text;
    // The form is chosen explicitly, because the failure is formatted here rather than by
    // read_json.
    const std::string message = read.error().message(JsonErrorForm::position);
    if (c.whole) {
      EXPECT_EQ(message, c.error) << c.text;
    } else {
      EXPECT_NE(message.find(c.error), std::string::npos) << c.text << " -> " << message;
    }
    // Syntax errors read the same in both forms.
    EXPECT_EQ(read.error().message(JsonErrorForm::field), message);
  }
}

// Accepts every document; `skip_all` drops every value, as a reader does with what it skips.
class AcceptAll final : public JsonEvents {
 public:
  explicit AcceptAll(bool skip_all = false) : skip_all_(skip_all) {}
  // Returning true asks the parser to skip the next value, so one document can be parsed once with
  // every value delivered and once with every value dropped.
  bool skips_next_value() const override { return skip_all_; }
  // A default JsonStep lets parsing go on, so only the document's syntax can make parse_json fail
  // with this sink.
  JsonStep scalar(FoundValue) override { return {}; }
  JsonStep start_object() override { return {}; }
  JsonStep key(std::string) override { return {}; }
  JsonStep end_object() override { return {}; }
  JsonStep start_array() override { return {}; }
  JsonStep end_array() override { return {}; }

 private:
  bool skip_all_;
};

// A value that is dropped is never converted: a number beyond every range (which the parser
// would refuse when converting it) is skipped like any other, while its syntax is checked as
// ever and the positions after it stay those of the text.
TEST(RecordReader, SkipsNumbersOfAnySizeWhereTheValueIsDropped) {
  // The numbers lie beyond every integer and floating range: 400 digits, either sign, huge
  // positive and negative exponents, and one that underflows. None of them is a value the record
  // keeps.
  const std::string digits400(400, '7');
  const std::string huge[] = {digits400,
                              "-" + digits400,
                              "1e999999",
                              "-1E+400",
                              "0.5e-99999999999999999999",
                              digits400 + "." + digits400 + "e400"};
  for (const std::string& n : huge) {
    SCOPED_TRACE(n);
    // Each number sits where its value is dropped: an unknown key before the required fields,
    // nested arrays and objects under an unknown key, the ignored legacy field, an unknown key
    // inside the nested record, and the legacy slot of the array form.
    const std::string texts[] = {
        "{\"x\":" + n + "," + kBase + "}",
        "{" + kBase + ",\"x\":{\"a\":[" + n + ",[" + n + "]],\"b\":" + n + "}}",
        "{" + kBase + ",\"legacy\":" + n + "}",
        "{\"main\":{\"name\":\"m\",\"size\":1,\"x\":" + n + "},\"id\":\"d\",\"parts\":[]}",
        R"(["d","",7,["m",1],[],{},)" + n + "]",
    };
    for (const std::string& text : texts) {
      auto read = read_json(text, kDoc);
      ASSERT_TRUE(read.has_value()) << text << ": " << read.error().message();
      EXPECT_EQ(*read, base_doc());
    }
  }

  // Where the number is a field's value it is converted, and refused, as ever.
  auto size = read_json("{" + kBase + ",\"size\":1e999999}", kDoc);
  ASSERT_FALSE(size.has_value());
  EXPECT_EQ(size.error().message(), "number overflow parsing '1e999999'");
  // The position of a later refusal counts the skipped number's bytes.
  auto later = read_json(R"({"x":1e400,"id":5})", kDoc);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(),
            "invalid type: integer `5`, expected a string at line 1 column 17");

  // A skipped value that is no JSON number is refused as the parser words it, also where the
  // fault follows a number that is one.
  AcceptAll accept;
  // Each malformed token sits under an unknown key. Parsing with every value delivered and reading
  // the record, which skips that key, must refuse with the same position-form message. Some cases
  // put a valid out-of-range number right before the fault.
  for (const char* bad : {"01", "-", "1.", ".5", "+1", "1e", "1e+", "--1", "-a", "1.2.3", "0x1",
                          "1 2", "[1-2]", "[1e400-2]", "[-1e400.5]", "1true", "[tru1]", "1\"a\""}) {
    SCOPED_TRACE(bad);
    const std::string text = "{\"x\":" + std::string(bad) + "," + kBase + "}";
    auto parsed = parse_json(text, accept);
    ASSERT_FALSE(parsed.has_value());
    auto read = read_json_record(text, kDoc);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, JsonFailure::Kind::syntax);
    EXPECT_EQ(read.error().message(JsonErrorForm::position),
              parsed.error().message(JsonErrorForm::position));
  }
}

TEST(RecordReader, ReadsFromTheBytesGivenOnly) {
  const std::string text = "{" + kBase + "}garbage";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  // Only kBase.size() + 2 bytes are passed, exactly the braced object, so the trailing "garbage"
  // lies outside the span and is never read.
  auto read = read_json(std::span(bytes).first(kBase.size() + 2), kDoc);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, base_doc());
}

// --- optional members -------------------------------------------------------------------

struct Pick {
  std::string id;
  std::optional<std::string> label;
  // Being std::optional, these members need no .optional() in the table: an absent field leaves
  // them nullopt.
  std::optional<std::vector<Part>> parts;
  friend bool operator==(const Pick&, const Pick&) = default;
};

// Array form ["a"] shows that optional members may also be left off the end of the array form.
const RecordType<Pick> kPick{"Pick",
                             {
                                 field("id", &Pick::id),
                                 field("label", &Pick::label),
                                 field("parts", &Pick::parts, kPart),
                             }};

// An optional member tells an absent field from an empty one; in a strict record a value of
// another type is refused as ever, `null` included.
TEST(RecordReader, ReadsOptionalMembers) {
  struct Case {
    std::string text;
    std::optional<Pick> expected;  // nothing: refused with `error`
    std::string error;
  } cases[] = {
      {R"({"id":"a"})", Pick{"a", std::nullopt, std::nullopt}},
      {R"({"id":"a","label":"","parts":[]})", Pick{"a", "", std::vector<Part>{}}},
      {R"({"id":"a","parts":[{"name":"p","size":1}],"label":"l"})",
       Pick{"a", "l", std::vector<Part>{part("p", 1)}}},
      {R"(["a"])", Pick{"a", std::nullopt, std::nullopt}},
      {R"(["a","l",[["p",2]]])", Pick{"a", "l", std::vector<Part>{part("p", 2)}}},
      {R"({"id":"a","label":null})", std::nullopt,
       "invalid type: null, expected a string at line 1 column 22"},
      {R"({"id":"a","parts":{}})", std::nullopt,
       "invalid type: map, expected a sequence at line 1 column 19"},
      {R"({"id":"a","label":"x","label":"y"})", std::nullopt,
       "duplicate field `label` at line 1 column 29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_json(c.text, kPick);
    // A case with no expected record must be refused with exactly its error text.
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

// --- lenient records --------------------------------------------------------------------

struct LooseItem {
  std::optional<std::string> name;
  // The default of 3 shows when a size was left as built, because no case reads a 3.
  std::uint64_t size = 3;
  friend bool operator==(const LooseItem&, const LooseItem&) = default;
};

struct Loose {
  std::optional<std::string> name;
  std::uint64_t size = 3;
  bool flag = true;
  std::optional<std::vector<LooseItem>> items;
  Part part;  // a strict record inside the lenient one
  std::vector<Part> parts;
  friend bool operator==(const Loose&, const Loose&) = default;
};

// Lenient mode: no field is required, and a value of the wrong type counts as missing instead of
// refusing the record.
const RecordType<LooseItem> kLooseItem{"LooseItem",
                                       {
                                           field("name", &LooseItem::name),
                                           field("size", &LooseItem::size),
                                       },
                                       RecordMode::lenient};

// part and parts use the strict kPart table. A value of the wrong shape for them is treated as
// missing, but once it is an object or an array, kPart's own rules apply and can refuse the whole
// record.
const RecordType<Loose> kLoose{"Loose",
                               {
                                   field("name", &Loose::name),
                                   field("size", &Loose::size),
                                   field("flag", &Loose::flag),
                                   field("items", &Loose::items, kLooseItem),
                                   field("part", &Loose::part, kPart),
                                   field("parts", &Loose::parts, kPart),
                               },
                               RecordMode::lenient};

// A Loose as built (flag true, no items, empty part and parts), except for the given name and
// size.
Loose loose(std::optional<std::string> name = std::nullopt, std::uint64_t size = 3) {
  Loose l;
  l.name = std::move(name);
  l.size = size;
  return l;
}

// A Loose as built, except for its items.
Loose loose_items(std::vector<LooseItem> items) {
  Loose l;
  l.items = std::move(items);
  return l;
}

// A lenient record takes what an untyped JSON value gives when it is looked up: what is
// absent, of another type, or looked up in something that is not an object is missing (left
// as the record was built), and of a key given twice the later value counts.
TEST(RecordReader, ReadsLenientRecordsAsAnUntypedValueIsLookedAt) {
  // 400 nines exceed u64. Under an unknown key the number is skipped without being converted.
  const std::string huge(400, '9');
  struct Case {
    std::string name;
    std::string text;
    Loose expected;
  } cases[] = {
      {"nothing is required", "{}", loose()},
      {"fields of their types", R"({"name":"n","size":5,"flag":false})",
       [] {
         Loose l = loose("n", 5);
         l.flag = false;
         return l;
       }()},
      // Values of another type leave the field as built.
      {"a name that is no string", R"({"name":5,"size":"5"})", loose()},
      {"null", R"({"name":null,"size":null,"flag":null,"items":null,"part":null})", loose()},
      {"containers for scalars", R"({"name":{"a":"b"},"size":[1],"flag":{}})", loose()},
      {"a negative size, a number for a boolean", R"({"size":-1,"flag":1})", loose()},
      {"a size too large", R"({"size":18446744073709551616})", loose()},
      {"a size with a fraction", R"({"size":1.0})", loose()},
      {"items an object", R"({"items":{"name":"x"}})", loose()},
      {"items a string", R"({"items":"x"})", loose()},
      {"a strict record given a string", R"({"part":"x"})", loose()},
      {"a sequence given an object", R"({"parts":{"name":"p","size":1}})", loose()},
      // Keys given twice: the later value alone, also when it is of another type.
      {"the later of two names", R"({"name":"a","name":"b"})", loose("b")},
      {"a later name of another type", R"({"name":"a","name":1})", loose()},
      {"a later size of another type gives the built value back", R"({"size":1,"size":"x"})",
       loose()},
      {"a later array of items replaces the earlier",
       R"({"items":[{"name":"a"},{"name":"b"}],"items":[{"name":"c"}]})", loose_items({{"c"}})},
      {"later items of another type", R"({"items":[{"name":"a"}],"items":{}})", loose()},
      {"a later strict record replaces the earlier",
       R"({"part":{"name":"a","size":1,"count":2},"part":{"name":"b","size":3}})",
       [] {
         Loose l;
         l.part = part("b", 3);
         return l;
       }()},
      // Elements that are not objects have every key missing; the array keeps their places.
      {"elements of every type",
       R"({"items":["a-name",5,null,true,[{"name":"x"}],{"size":1},{"name":"n","name":[]},)"
       R"({"name":"m","size":"big"}]})",
       loose_items({{}, {}, {}, {}, {}, {std::nullopt, 1}, {}, {"m"}})},
      // Other keys are skipped whatever their value.
      {"other keys", R"({"x":)" + huge + R"(,"y":[{"name":5}],"z":{"name":"no"},"name":"n"})",
       loose("n")},
      // A strict record inside keeps its own rules: its array form too.
      {"a strict record in its array form", R"({"part":["p",2]})",
       [] {
         Loose l;
         l.part = part("p", 2);
         return l;
       }()},
  };
  // In the elements case each of the eight array elements gives one LooseItem. Elements that are
  // not objects give the built defaults. {"name":"n","name":[]} loses its name, because the later
  // value of another type counts. {"name":"m","size":"big"} keeps the size of 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_json(c.text, kLoose);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, c.expected);
  }
}

// Lenient records have no array form: any top-level value that is not an object, arrays included,
// reads as if every key were missing.
TEST(RecordReader, ReadsAnythingButAnObjectAsALenientRecordWithEveryKeyMissing) {
  for (const char* text : {"[]", R"(["n",5])", R"([{"name":"n"}])", R"("n")", "5", "-1", "1.5",
                           "true", "null", R"([[{"name":"n"}],{"name":"n"}])"}) {
    SCOPED_TRACE(text);
    auto read = read_json(text, kLoose);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, loose());
  }
}

// Leniency covers only types. Malformed JSON, a number overflow in a field that is looked at, and
// faults inside a strict nested record still refuse the record. The syntax messages here are the
// parser's full text with its position.
TEST(RecordReader, RefusesInLenientRecordsWhatIsNoJsonOrBreaksAStrictRecord) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      // The syntax is checked as ever, with the same texts and positions.
      {R"({"name":"n"} x)",
       "parse error at line 1, column 14: syntax error while parsing value - invalid literal"},
      {R"({"name":"n","x":[1,}])",
       "parse error at line 1, column 20: syntax error while parsing value - unexpected '}'; "
       "expected '[', '{', or a literal"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      // A field's value that is looked at is converted, and an overflow refused.
      {R"({"size":1e999})", "number overflow parsing '1e999'"},
      // A strict record inside refuses what it cannot take.
      {R"({"part":{"name":5,"size":1}})",
       "invalid type: integer `5`, expected a string at line 1 column 17"},
      {R"({"part":{"name":"p"}})", "missing field `size` at line 1 column 20"},
      {R"({"parts":[5]})", "invalid type: integer `5`, expected struct Part at line 1 column 11"},
      {R"({"items":[{"name":"a"}],"part":{"name":"p","size":1,"size":2}})",
       "duplicate field `size` at line 1 column 58"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_json(c.text, kLoose);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.error);
  }
}

// --- enumerations tagged inside the object ------------------------------------------------

struct Circle {
  std::uint64_t r = 0;
  friend bool operator==(const Circle&, const Circle&) = default;
};
struct Label {
  std::string text;
  Part part;
  friend bool operator==(const Label&, const Label&) = default;
};
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
struct Shape {
  // The active alternative records which tagged variant was read.
  std::variant<Circle, Label, Empty> value;
  friend bool operator==(const Shape&, const Shape&) = default;
};
struct Drawing {
  std::string title;
  Shape shape;
  friend bool operator==(const Drawing&, const Drawing&) = default;
};

const RecordType<Circle> kCircle{"Circle", {field("r", &Circle::r)}};
const RecordType<Label> kLabel{"Label",
                               {field("text", &Label::text), field("part", &Label::part, kPart)}};
// With no fields, any other key is skipped, repeated or not, as the "empty" case with two "r" keys
// shows.
const RecordType<Empty> kEmpty{"Empty", {}};
// "kind" is the tag key, and the array form puts the tag first. The order of the variants also
// sets the order of the names in the unknown-variant message.
const TaggedType<Shape> kShape{"Shape",
                               "kind",
                               {
                                   variant("circle", &Shape::value, kCircle),
                                   variant("label", &Shape::value, kLabel),
                                   variant("empty", &Shape::value, kEmpty),
                               }};
const RecordType<Drawing> kDrawing{
    "Drawing", {field("title", &Drawing::title), field("shape", &Drawing::shape, kShape)}};

// The tag may come anywhere among the keys, even after nested values. A "kind" inside part belongs
// to Part, which skips it as an unknown key. In the array form the tag is followed by the
// variant's fields in table order.
TEST(RecordReader, ReadsTaggedEnumerations) {
  struct Case {
    std::string text;
    Shape expected;
  } cases[] = {
      {R"({"kind":"circle","r":2})", Shape{Circle{2}}},
      {R"({"r":2,"kind":"circle"})", Shape{Circle{2}}},
      // The variant's nested record is read after the tag that follows it.
      {R"({"part":{"name":"p","size":1,"kind":"x"},"text":"t","kind":"label"})",
       Shape{Label{"t", part("p", 1)}}},
      {R"({"kind":"empty","r":"ignored","r":[{}]})", Shape{Empty{}}},
      {R"(["circle",3])", Shape{Circle{3}}},
      {R"(["label","t",["p",1]])", Shape{Label{"t", part("p", 1)}}},
      {R"(["empty"])", Shape{Empty{}}},
  };
  for (const auto& c : cases) {
    auto read = read_json(c.text, kShape);
    ASSERT_TRUE(read.has_value()) << c.text << " -> " << read.error().message();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
  // Inside a record a tagged value is read as a field like any other, with its tag after its
  // fields.
  auto drawing = read_json(R"({"shape":{"r":1,"kind":"circle"},"title":"d"})", kDrawing);
  ASSERT_TRUE(drawing.has_value()) << drawing.error().message();
  EXPECT_EQ(*drawing, (Drawing{"d", Shape{Circle{1}}}));
}

// Messages are in the field form. Array lengths are counted after the tag, so ["circle"] has
// length 0 against the one value Circle needs.
TEST(RecordReader, RefusesTaggedEnumerations) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"r":1})", "missing field `kind`"},
      {R"({"kind":"circle","kind":"circle","r":1})", "duplicate field `kind`"},
      {R"({"kind":"square"})",
       R"(unknown variant "square", expected one of `circle`, `label`, `empty`)"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":{}})", "invalid type: map, expected variant identifier"},
      {R"({"kind":"circle"})", "missing field `r`"},
      {R"({"kind":"circle","r":true})", "invalid type: boolean `true`, expected u64 (field `r`)"},
      {R"({"kind":"label","text":"t","part":{"name":"p"}})", "missing field `size`"},
      {R"({"kind":"label","text":"t","part":{"name":"p","size":1},"text":"u"})",
       "duplicate field `text`"},
      {R"([])", "invalid length 0, expected a tag and its values"},
      {R"(["circle"])", "invalid length 0, expected 1 value after the tag `circle`"},
      {R"(["label","t"])", "invalid length 1, expected 2 values after the tag `label`"},
      {R"(["empty",1])", "invalid length 1, expected no values after the tag `empty`"},
      {R"([["circle"],1])", "invalid type: sequence, expected variant identifier"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Shape"},
  };
  for (const auto& c : cases) {
    auto read = read_json(c.text, kShape, JsonErrorForm::field);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message(), c.error) << c.text;
  }
  // Within a record, the tagged value's errors are reported where its object ends.
  auto drawing = read_json(R"({"title":"d","shape":{"r":1}})", kDrawing);
  ASSERT_FALSE(drawing.has_value());
  EXPECT_EQ(drawing.error().message(), "missing field `kind` at line 1 column 28");
  // A null shape is refused where the null ends, at column 25.
  drawing = read_json(R"({"title":"d","shape":null})", kDrawing);
  ASSERT_FALSE(drawing.has_value());
  EXPECT_EQ(drawing.error().message(),
            "invalid type: null, expected internally tagged enum Shape at line 1 column 25");
}

// --- the wording shared with the configuration reader ----------------------------------------

TEST(RecordMessages, NameFoundValues) {
  // found_text names a value as the refusal messages do. Booleans and numbers appear with their
  // text in backticks, strings in quotes with their escapes, and containers by kind only. The
  // extremes of u64 and i64 print exactly, and a float keeps the literal text it was given.
  struct Case {
    FoundValue value;
    std::string text;
  } cases[] = {
      {FoundValue::null(), "null"},
      {FoundValue::of_bool(false), "boolean `false`"},
      {FoundValue::of_unsigned(18446744073709551615u), "integer `18446744073709551615`"},
      {FoundValue::of_negative(-9223372036854775807 - 1), "integer `-9223372036854775808`"},
      {FoundValue::of_float("30.0"), "floating point `30.0`"},
      {FoundValue::of_string("a\"b\\c\n"), R"(string "a\"b\\c\n")"},
      {FoundValue::sequence(), "sequence"},
      {FoundValue::map(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(found_text(c.value), c.text);
  // With no variants or with one, the wording changes: "there are no variants", or a single name
  // in backticks without "one of".
  EXPECT_EQ(unknown_variant_message("x", {}), R"(unknown variant "x", there are no variants)");
  const std::vector<std::string> one = {"a"};
  EXPECT_EQ(unknown_variant_message("x", one), R"(unknown variant "x", expected `a`)");
}

// --- the JSON test suite ------------------------------------------------------------------

TEST(RecordReaderCorpus, RefusesInvalidAndReadsOrRefusesValidDocuments) {
  // corpus_dir gives nothing when the suite is absent, and the test then passes without checking
  // anything. A file's prefix marks its expected outcome: y_ must parse, n_ must be refused,
  // anything else may go either way.
  const std::optional<fs::path> dir = talo_test::corpus_dir("json/test_parsing", "y_object.json");
  if (!dir) return;
  int valid = 0, invalid = 0, other = 0;
  for (const auto& entry : fs::directory_iterator(*dir)) {
    const std::string name = path_to_utf8(entry.path().filename());
    if (!name.ends_with(".json")) continue;
    SCOPED_TRACE(name);
    const std::string text = talo_test::read_file_or_empty(entry.path());
    // Each file is parsed with every value delivered and with every value skipped, then read as
    // three record types: strict Doc, the tagged Shape and the lenient LooseItem.
    AcceptAll accept, skip(true);
    auto parsed = parse_json(text, accept);
    auto skipped = parse_json(text, skip);
    auto doc = read_json_record(text, kDoc);
    auto shape = read_json_record(text, kShape);
    auto loose_item = read_json_record(text, kLooseItem);
    if (name.starts_with("y_")) {
      ++valid;
      EXPECT_TRUE(parsed.has_value()) << parsed.error().reason;
      EXPECT_TRUE(skipped.has_value()) << skipped.error().reason;
      // A valid document is read, or refused for what it holds, never for its syntax.
      if (!doc) {
        EXPECT_EQ(doc.error().kind, JsonFailure::Kind::refused) << doc.error().reason;
      }
      if (!shape) {
        EXPECT_EQ(shape.error().kind, JsonFailure::Kind::refused) << shape.error().reason;
      }
      // A lenient record of lenient parts takes every valid document.
      EXPECT_TRUE(loose_item.has_value()) << loose_item.error().reason;
    } else if (name.starts_with("n_")) {
      ++invalid;
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind, JsonFailure::Kind::syntax);
      EXPECT_FALSE(parsed.error().reason.empty());
      // Skipped values are checked by the same grammar.
      ASSERT_FALSE(skipped.has_value());
      EXPECT_EQ(skipped.error().message(JsonErrorForm::position),
                parsed.error().message(JsonErrorForm::position));
      // An invalid document is refused by every reader, the lenient one included.
      EXPECT_FALSE(doc.has_value());
      EXPECT_FALSE(shape.has_value());
      EXPECT_FALSE(loose_item.has_value());
    } else {
      ++other;  // either outcome; it must only not crash
      // Numbers beyond the parser's range are valid JSON: skipped, every one is read.
      if (name.starts_with("i_number_")) {
        EXPECT_TRUE(skipped.has_value()) << skipped.error().reason;
      }
    }
  }
  // Fixed counts per prefix, so that a suite with missing or extra files fails.
  EXPECT_EQ(valid, 95);
  EXPECT_EQ(invalid, 188);
  EXPECT_EQ(other, 35);
}

}  // namespace
}  // namespace talo
