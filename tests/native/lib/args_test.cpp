/*
 * Each case parses JSON text into a Payload, reads one key from it through ArgReader and compares
 * the outcome as a string. Values and errors share that one string form, so a single table can
 * cover accepted and refused input for all kinds of argument. The later tests look at the payload
 * as a whole: key order, repeated and escaped keys, raw bytes, non-object JSON and malformed text.
 * Parsing and reading fail separately, so malformed text never gets as far as a reader.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "lib/args.hpp"

namespace qel::lib {
namespace {

// One entry for each ArgReader method under test; read maps an entry to its call.
enum class Kind { text, optional_text, boolean, unsigned_int, signed_int, optional_signed, text_list, bytes };

// Reads `key` as `kind` and renders the result as JSON text, or the error text.
std::string read(Kind kind, const Payload& payload, std::string_view key = "k") {
  // The command name appears in every error text, so the expected strings below depend on "cmd".
  ArgReader r("cmd", payload);
  // Takes any result type that tests false on error. A value goes through JSON, so the text v
  // comes back with its quotes as "v", while a byte list comes back as [0,255,7].
  auto render = [](auto&& e) -> std::string {
    if (!e) return "ERR " + e.error();
    return boost::json::serialize(boost::json::value_from(*e));
  };
  switch (kind) {
    case Kind::text: return render(r.text(key));
    // The optional kinds have two layers: the outer one says whether reading worked, the inner one
    // whether there was a value. Render handles only the outer one, so they are unpacked by hand.
    case Kind::optional_text: {
      auto v = r.optional_text(key);
      if (!v) return "ERR " + v.error();
      // An absent value is the bare word none. The string "none" would keep its JSON quotes, so
      // the two cannot be confused.
      return *v ? boost::json::serialize(boost::json::value(**v)) : "none";
    }
    case Kind::boolean: return render(r.boolean(key));
    case Kind::unsigned_int: return render(r.unsigned_int(key));
    case Kind::signed_int: return render(r.signed_int(key));
    case Kind::optional_signed: {
      auto v = r.optional_signed(key);
      if (!v) return "ERR " + v.error();
      return *v ? std::to_string(**v) : "none";
    }
    case Kind::text_list: return render(r.text_list(key));
    case Kind::bytes: return render(r.bytes(key));
  }
  // Not reached for the listed kinds, since every case above returns.
  return "";
}

// The expected text is either the rendered value or the whole error message with its ERR prefix.
struct Case {
  Kind kind;
  std::string args;
  std::string expected;
};

// Common start of the errors for key k. It fits only reads that use the default key and the
// command name cmd.
const std::string P = "ERR invalid args `k` for command `cmd`: ";

// Null and a missing key are both errors for a required text, but both give none for an optional
// one. A wrong type is an error for either.
TEST(ArgReader, EveryKindAcceptsAndRefusesAsTheReaderDoes) {
  // The number cases separate type from range. 5.0 and 5e0 are refused as floating point although
  // their value is whole, and both are reported as 5.0. 9223372036854775808 is one above the
  // signed maximum but still fits 64 unsigned bits, so it is an integer of invalid value.
  // 18446744073709551616 fits neither and is reported as floating point. Within lists, the first
  // bad element is reported with no position: ["a",1] complains about integer 1.
  const Case cases[] = {
      {Kind::text, R"({"k":"a\"b"})", R"("a\"b")"},
      {Kind::text, R"({"k":"é☃"})", "\"é☃\""},
      {Kind::text, R"({"k":5})", P + "invalid type: integer `5`, expected a string"},
      {Kind::text, R"({"k":null})", P + "invalid type: null, expected a string"},
      {Kind::text, R"({"k":[1]})", P + "invalid type: sequence, expected a string"},
      {Kind::text, R"({"k":{}})", P + "invalid type: map, expected a string"},
      {Kind::text, R"({})", P + "command cmd missing required key k"},
      {Kind::optional_text, R"({"k":"x"})", R"("x")"},
      {Kind::optional_text, R"({"k":null})", "none"},
      {Kind::optional_text, R"({})", "none"},
      {Kind::optional_text, R"({"k":true})", P + "invalid type: boolean `true`, expected a string"},
      {Kind::boolean, R"({"k":false})", "false"},
      {Kind::boolean, R"({"k":"true"})", P + "invalid type: string \"true\", expected a boolean"},
      {Kind::boolean, R"({"k":0})", P + "invalid type: integer `0`, expected a boolean"},
      {Kind::unsigned_int, R"({"k":0})", "0"},
      {Kind::unsigned_int, R"({"k":18446744073709551615})", "18446744073709551615"},
      {Kind::unsigned_int, R"({"k":-1})", P + "invalid value: integer `-1`, expected u64"},
      {Kind::unsigned_int, R"({"k":1.5})", P + "invalid type: floating point `1.5`, expected u64"},
      {Kind::unsigned_int, R"({"k":5.0})", P + "invalid type: floating point `5.0`, expected u64"},
      {Kind::unsigned_int, R"({"k":5e0})", P + "invalid type: floating point `5.0`, expected u64"},
      {Kind::unsigned_int, R"({"k":18446744073709551616})",
       P + "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {Kind::unsigned_int, R"({"k":"5"})", P + "invalid type: string \"5\", expected u64"},
      {Kind::signed_int, R"({"k":-9223372036854775808})", "-9223372036854775808"},
      {Kind::signed_int, R"({"k":9223372036854775807})", "9223372036854775807"},
      {Kind::signed_int, R"({"k":9223372036854775808})",
       P + "invalid value: integer `9223372036854775808`, expected i64"},
      {Kind::signed_int, R"({"k":5.0})", P + "invalid type: floating point `5.0`, expected i64"},
      {Kind::signed_int, R"({"k":5e0})", P + "invalid type: floating point `5.0`, expected i64"},
      {Kind::optional_signed, R"({"k":-3})", "-3"},
      {Kind::optional_signed, R"({"k":null})", "none"},
      {Kind::optional_signed, R"({})", "none"},
      {Kind::optional_signed, R"({"k":0.5})", P + "invalid type: floating point `0.5`, expected i64"},
      {Kind::text_list, R"({"k":[]})", "[]"},
      {Kind::text_list, R"({"k":["a","b"]})", R"(["a","b"])"},
      {Kind::text_list, R"({"k":["a",1]})", P + "invalid type: integer `1`, expected a string"},
      {Kind::text_list, R"({"k":"a"})", P + "invalid type: string \"a\", expected a sequence"},
      {Kind::bytes, R"({"k":[]})", "[]"},
      {Kind::bytes, R"({"k":[0, 255 ,7]})", "[0,255,7]"},
      {Kind::bytes, R"({"k":[256]})", P + "invalid value: integer `256`, expected u8"},
      {Kind::bytes, R"({"k":[-1]})", P + "invalid value: integer `-1`, expected u8"},
      {Kind::bytes, R"({"k":[1.5]})", P + "invalid type: floating point `1.5`, expected u8"},
      {Kind::bytes, R"({"k":[1.0]})", P + "invalid type: floating point `1.0`, expected u8"},
      {Kind::bytes, R"({"k":[1e0]})", P + "invalid type: floating point `1.0`, expected u8"},
      {Kind::bytes, R"({"k":["1"]})", P + "invalid type: string \"1\", expected u8"},
      {Kind::bytes, R"({"k":[1,null]})", P + "invalid type: null, expected u8"},
      {Kind::bytes, R"({"k":"AAE="})", P + "invalid type: string \"AAE=\", expected a sequence"},
      {Kind::bytes, R"({"k":[99999999999999999999]})",
       P + "invalid type: floating point `100000000000000000000.0`, expected u8"},
  };
  for (const auto& c : cases) {
    auto payload = Payload::json(c.args);
    // Even the refused cases are valid JSON, so a parse failure means the case itself is wrong.
    // The assertion also guards the dereference on the next line.
    ASSERT_TRUE(payload) << c.args;
    EXPECT_EQ(read(c.kind, *payload), c.expected) << c.args;
  }
}

// The nested "}" inside a string and the nested object must not be taken for the end of the outer
// object; k comes after both and still has to be found.
TEST(ArgReader, KeysInAnyOrderAndUnusedKeysIgnored) {
  auto payload = Payload::json(R"({"z":[1,2,{"x":"}"}],"k":"v","a":null})");
  ASSERT_TRUE(payload);
  EXPECT_EQ(read(Kind::text, *payload, "k"), R"("v")");
  EXPECT_EQ(read(Kind::optional_text, *payload, "a"), "none");
}

// Neither an error nor the first value: the later "second" wins.
TEST(ArgReader, RepeatedKeyTakesTheLast) {
  auto payload = Payload::json(R"({"k":"first","k":"second"})");
  ASSERT_TRUE(payload);
  EXPECT_EQ(read(Kind::text, *payload), R"("second")");
}

// The key is written as an escape and looked up as plain k, so names are compared after
// unescaping.
TEST(ArgReader, EscapedKeysAreUnescaped) {
  auto payload = Payload::json(R"({"\u006b":"v"})");
  ASSERT_TRUE(payload);
  EXPECT_EQ(read(Kind::text, *payload), R"("v")");
}

// A raw bytes payload has no keys at all. Even the optional kind gives an error here, not none,
// unlike a JSON payload that lacks the key.
TEST(ArgReader, BytesPayloadIsRefusedForEveryKey) {
  auto payload = Payload::bytes({1, 2, 3});
  for (Kind kind : {Kind::text, Kind::optional_text, Kind::bytes, Kind::unsigned_int}) {
    EXPECT_EQ(read(kind, payload, "account"),
              "ERR invalid args `account` for command `cmd`: command cmd expected a value for key account but the IPC "
              "call used a bytes payload");
  }
}

// An array is valid JSON and parses, but has nothing to look up by name. It behaves like an empty
// object: a required key is missing and an optional one is none.
TEST(ArgReader, NonObjectPayloadHasNoKeys) {
  auto payload = Payload::json("[1,2]");
  ASSERT_TRUE(payload);
  EXPECT_EQ(read(Kind::text, *payload), P + "command cmd missing required key k");
  EXPECT_EQ(read(Kind::optional_text, *payload), "none");
}

// The defect may lie after a complete value, as in the trailing comma or the stray x. The payload
// is refused all the same, so no argument can be read from half-valid text.
TEST(ArgReader, MalformedJsonIsRefusedWhole) {
  for (const char* bad : {"{", R"({"k":})", R"({"k":1,})", R"({"k":tru})", R"({"k":"a)", R"({"k":1} x)", R"({"k":01x})",
                          R"({k:1})", R"({"k":[1,]})"}) {
    EXPECT_FALSE(Payload::json(bad)) << bad;
  }
}

// Compares a list of 100000 numbers with the bytes it was built from, which also exercises
// whitespace between elements.
TEST(ArgReader, LargeBytesArgumentMatchesItsText) {
  std::string text = "{\"data\":[";
  Bytes expected;
  for (int i = 0; i < 100000; ++i) {
    // No separator before the first element. Every seventh one has a space before the comma and a
    // newline after it, the others are bare commas.
    if (i) text += i % 7 ? "," : " ,\n";
    // Steps through varied byte values of one to three digits: i = 8 gives 248, and i = 9 gives
    // 279, which wraps to 23.
    expected.push_back(static_cast<std::uint8_t>((i * 31) & 0xff));
    text += std::to_string(expected.back());
  }
  text += "]}";
  auto payload = Payload::json(text);
  ASSERT_TRUE(payload);
  auto bytes = ArgReader("transfer_append", *payload).bytes("data");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, expected);
}

// JSON forbids leading zeros. 01 must fail the parse instead of being read as 1, here inside a
// list with nothing else wrong.
TEST(ArgReader, LeadingZeroIsNotJson) {
  EXPECT_FALSE(Payload::json(R"({"k":[01]})"));
}

}  // namespace
}  // namespace qel::lib
