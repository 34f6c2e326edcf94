// The USB/IP request parser on its own: every split point of a conversation parses the same.

#include <gtest/gtest.h>

#include "usb/exporter/usbip_parser.hpp"
#include "usbip_client.hpp"

namespace qel::usb {
namespace {

using namespace test;
using namespace usbip;

// `handed_over`: each chunk is given to the parser to keep (as the exporter does) instead of lent.
std::vector<std::string> parse_all(const std::vector<Bytes>& chunks, bool handed_over = false) {
  UsbipParser p;
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    if (handed_over) {
      p.feed(Bytes(c));
    } else {
      p.feed(c);
    }
    // One chunk can hold several messages, or the end of one begun earlier, so the parser is
    // drained after each feed. NeedMore leaves the incomplete tail for the next chunk.
    while (true) {
      auto step = p.next();
      if (std::holds_alternative<NeedMore>(step)) break;
      if (auto* e = std::get_if<ParseError>(&step)) {
        out.push_back("error " + e->text);
        // Nothing is fed after an error, so the output doesn't depend on how many chunks were
        // still to come.
        return out;
      }
      auto& r = std::get<Request>(step);
      if (std::holds_alternative<DevlistRequest>(r)) out.push_back("devlist");
      if (auto* i = std::get_if<ImportRequest>(&r)) {
        out.push_back("import " + i->busid);
        // Submits and unlinks are laid out differently from the opening requests. The phase must
        // change before the next call to next, since the same chunk may already hold a submit.
        p.set_phase(Phase::after_import);
      }
      if (auto* s = std::get_if<SubmitRequest>(&r)) {
        out.push_back("submit " + std::to_string(s->seqnum) + " ep " + std::to_string(s->ep) + " dir " +
                      std::to_string(s->direction) + " len " + std::to_string(s->transfer_buffer_length) + " data " +
                      std::to_string(s->out_data.size()) + " first " +
                      (s->out_data.empty() ? "-" : std::to_string(s->out_data[0])) + " setup " +
                      std::to_string(s->setup[1]));
      }
      if (auto* u = std::get_if<UnlinkRequest>(&r)) {
        out.push_back("unlink " + std::to_string(u->seqnum) + " of " + std::to_string(u->unlink_seqnum));
      }
    }
  }
  return out;
}

TEST(UsbipParser, EverySplitPointParsesTheSame) {
  Bytes script;
  auto add = [&](const Bytes& m) { script.insert(script.end(), m.begin(), m.end()); };
  add(op_request(0x8005));
  add(import_request("1-1.4"));
  add(out_submit(1, 2, Bytes{5, 6, 7}));
  add(in_submit(2, 1, 512));
  add(submit(Submit{3, 0, 3, 2, 2, {}, {0xAA, 0xBB}}));  // OUT data, then two packet descriptors
  add(device_descriptor_request(4, 18, 64));
  add(unlink_request(5, 2));
  add(submit(Submit{6, 1, 1, 0, 0, {}, {}, 0, 9}));  // an unknown command ends the stream

  // The unsplit run is checked entry by entry and then serves as the reference for every split.
  const auto whole = parse_all({script});
  ASSERT_EQ(whole.size(), 8u);
  EXPECT_EQ(whole[0], "devlist");
  EXPECT_EQ(whole[1], "import 1-1.4");
  EXPECT_EQ(whole[2], "submit 1 ep 2 dir 0 len 3 data 3 first 5 setup 0");
  EXPECT_EQ(whole[3], "submit 2 ep 1 dir 1 len 512 data 0 first - setup 0");
  // 170 is 0xAA, the first OUT byte. The following entry comes out right only if the two packet
  // descriptors were consumed as well.
  EXPECT_EQ(whole[4], "submit 3 ep 3 dir 0 len 2 data 2 first 170 setup 0");
  EXPECT_EQ(whole[5], "submit 4 ep 0 dir 1 len 64 data 0 first - setup 6");
  EXPECT_EQ(whole[6], "unlink 5 of 2");
  EXPECT_EQ(whole[7], "error command 9");
  for (bool handed_over : {false, true}) {
    // Both ends are included, so an empty first chunk and an empty last chunk are tried too.
    for (std::size_t a = 0; a <= script.size(); ++a) {
      std::vector<Bytes> chunks{Bytes(script.begin(), script.begin() + static_cast<std::ptrdiff_t>(a)),
                                Bytes(script.begin() + static_cast<std::ptrdiff_t>(a), script.end())};
      ASSERT_EQ(parse_all(chunks, handed_over), whole) << "split at " << a << (handed_over ? ", handed over" : "");
    }
    std::vector<Bytes> bytes;
    // One-byte chunks put a boundary inside every multi-byte field at once.
    for (auto b : script) bytes.push_back({b});
    EXPECT_EQ(parse_all(bytes, handed_over), whole);
  }
}

TEST(UsbipParser, ReadsBusIdsAsLossyUtf8) {
  // EF BF BD is U+FFFD, the replacement character. A valid but broken-off prefix such as E2 82
  // costs one replacement, while bytes that can't start or continue a sequence cost one each,
  // hence three for ED A0 80. The last "a" after 0xF5 is a separate literal because the hex escape
  // before it would otherwise swallow it.
  struct Case {
    Bytes in;
    std::string want;
  } cases[] = {
      {{'a', 'b'}, "ab"},
      {{0xC3, 0xA9}, "\xC3\xA9"},
      {{0xC3}, "\xEF\xBF\xBD"},
      {{0xE2, 0x82, 'x'}, "\xEF\xBF\xBDx"},            // a broken three-byte sequence is one replacement
      {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are not UTF-8
      {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
      {{0xF5, 'a'}, "\xEF\xBF\xBD" "a"},
      {{0xC0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.want);
}

TEST(UsbipParser, KeepsAtMostOneIncompleteMessageBuffered) {
  UsbipParser p;
  // No import is parsed here, so the phase in which submits are accepted is set by hand.
  p.set_phase(Phase::after_import);
  for (std::uint32_t i = 0; i < 100; ++i) {
    Bytes m = out_submit(i, 1, Bytes(1000, 1));
    // The message is a 48-byte header and 1000 data bytes, so the cut at 600 falls inside the
    // data. The buffer must be empty after the second part, or leftovers would add up over the 100
    // rounds.
    p.feed(std::span(m).first(600));
    EXPECT_TRUE(std::holds_alternative<NeedMore>(p.next()));
    p.feed(std::span(m).subspan(600));
    EXPECT_TRUE(std::holds_alternative<Request>(p.next()));
    EXPECT_EQ(p.buffered(), 0u);
  }
}

}  // namespace
}  // namespace qel::usb
