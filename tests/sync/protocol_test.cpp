// The wire pieces store and Hub share: b64 text, the signed canonical
// string, sealed bodies and the link key.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "integrations/sync/linkkey.h"
#include "integrations/sync/seal.h"
#include "integrations/sync/signing.h"

namespace corvance::sync {
namespace {

using signing::b64;
using signing::unb64;

// Unpadded length is the byte count times 4/3, rounded up, so 16, 32 and 64 bytes give 22, 43 and
// 86 characters. The signing tests below expect those same sizes for a nonce, a public key and a
// signature.
TEST(B64, EncodesUrlSafeWithoutPadding) {
  EXPECT_EQ(b64(""), "");
  EXPECT_EQ(b64("A"), "QQ");
  // The bits of fb ff split into 62, 63 and 60, which covers both characters where the URL-safe
  // alphabet differs from the standard one.
  EXPECT_EQ(b64(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(b64(std::string(16, 'x')).size(), 22u);
  EXPECT_EQ(b64(std::string(32, 'x')).size(), 43u);
  EXPECT_EQ(b64(std::string(64, 'x')).size(), 86u);
}

TEST(B64, DecodesLeniently) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // none: fails
  };
  // Both alphabets decode, with or without padding. Padding is worked out from the raw length,
  // blanks included: "QU JD" counts as five and is padded, while "QUJ " counts as four, gets none
  // and is left with three usable characters.
  const std::vector<Case> cases = {
      {"", ""},
      {"QQ", "A"},
      {"QQ==", "A"},
      {"-_8", std::string("\xfb\xff", 2)},
      {"+/8", std::string("\xfb\xff", 2)},
      {"QU JD", "ABC"},             // a skipped blank; padding completes the group
      {"QUJ ", std::nullopt},       // no padding added for a length of four
      {"QUJDR", std::nullopt},      // a final group of one character
      {"QQ\xc3\xa9", std::nullopt}, // outside ASCII
  };
  for (const auto& c : cases) {
    // This tests whether a value is present, not whether it has content, so the empty text takes
    // the success branch.
    if (c.bytes) {
      EXPECT_EQ(unb64(c.text), *c.bytes) << c.text;
    } else {
      EXPECT_THROW(unb64(c.text), std::invalid_argument) << c.text;
    }
  }
}

// The path keeps its case, so "/api/Link/push" and "/api/link/push" sign differently. The body
// enters only as its SHA-256 hex, and an empty body still contributes the hash of nothing.
TEST(Signing, CanonicalStringUpperCasesOnlyTheMethod) {
  const std::string empty_hash = security::sha256_hex("");
  EXPECT_EQ(signing::canonical("post", "/api/Link/push", "17", "n-1", ""),
            "POST\n/api/Link/push\n17\nn-1\n" + empty_hash);
  EXPECT_EQ(signing::canonical("GET", "/p", "1", "n", "body"), "GET\n/p\n1\nn\n" + security::sha256_hex("body"));
}

TEST(Signing, VerifiesOnlyTheUntouchedFreshRequest) {
  const Key key = signing::new_signing_key();
  const std::string pub = signing::public_key_text(key);
  EXPECT_EQ(pub.size(), 43u);
  const auto h = signing::sign_headers(key, "node-1", "POST", "/api/link/push", "sealed");
  // Fatal on purpose: the lines below index the headers by position, in the order node, timestamp,
  // nonce, signature.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"X-QX-Node", "node-1"}));
  const std::string ts = h[1].second, nonce = h[2].second, sig = h[3].second;
  EXPECT_EQ(nonce.size(), 22u);
  EXPECT_EQ(sig.size(), 86u);
  // The clock is taken from the signed timestamp, so the window edges below are exact however
  // slowly the test runs.
  const double now = std::stod(ts);

  EXPECT_TRUE(signing::verify(pub, "POST", "/api/link/push", ts, nonce, "sealed", sig, now));
  EXPECT_TRUE(signing::verify(pub, "post", "/api/link/push", ts, nonce, "sealed", sig, now));
  // The window is 300 seconds either way, ends included. The 300.4 case shows that the difference
  // is not cut to whole seconds, which would have let it pass.
  EXPECT_TRUE(signing::verify(pub, "POST", "/api/link/push", ts, nonce, "sealed", sig, now + 300));
  EXPECT_TRUE(signing::verify(pub, "POST", "/api/link/push", ts, nonce, "sealed", sig, now - 300));
  EXPECT_FALSE(signing::verify(pub, "POST", "/api/link/push", ts, nonce, "sealed", sig, now + 300.4));
  EXPECT_FALSE(signing::verify(pub, "POST", "/api/link/push", ts, nonce, "sealed", sig, now - 301));
  // Any change after signing.
  EXPECT_FALSE(signing::verify(pub, "POST", "/api/link/push", ts, nonce, "sealed!", sig, now));
  EXPECT_FALSE(signing::verify(pub, "POST", "/api/link/pull", ts, nonce, "sealed", sig, now));
  EXPECT_FALSE(signing::verify(pub, "POST", "/api/link/push", ts, nonce + "x", "sealed", sig, now));
  // The timestamp is signed as text, so another spelling of the same number no longer matches the
  // signature.
  EXPECT_FALSE(signing::verify(pub, "POST", "/api/link/push", ts + ".0", nonce, "sealed", sig, now));
  EXPECT_FALSE(signing::verify(pub, "POST", "/api/link/push", "", nonce, "sealed", sig, now));
  // Another node's key, a key or signature of the wrong length, undecodable text.
  EXPECT_FALSE(signing::verify(signing::public_key_text(signing::new_signing_key()), "POST", "/api/link/push", ts,
                               nonce, "sealed", sig, now));
  // Malformed keys and signatures make verify return false, even where the underlying call throws,
  // as load_public_key does for the same 31 bytes at the end of this test.
  EXPECT_FALSE(signing::verify(b64(std::string(31, 'k')), "POST", "/api/link/push", ts, nonce, "sealed", sig, now));
  EXPECT_FALSE(signing::verify(b64(std::string(33, 'k')), "POST", "/api/link/push", ts, nonce, "sealed", sig, now));
  EXPECT_FALSE(signing::verify(pub, "POST", "/api/link/push", ts, nonce, "sealed", b64(unb64(sig).substr(0, 63)), now));
  EXPECT_FALSE(signing::verify(pub, "POST", "/api/link/push", ts, nonce, "sealed", "Q", now));
  EXPECT_THROW(signing::load_public_key(b64(std::string(31, 'k'))), std::invalid_argument);
}

class Sealing : public ::testing::Test {
 protected:
  // Both private keys must stay declared above the shared key, because members are initialised in
  // declaration order and its initialiser reads them.
  Key store = seal::new_private_key(), hub = seal::new_private_key();
  std::string key = seal::shared_key(store, seal::public_text(hub));
};

TEST_F(Sealing, BothEndsDeriveOneKeyAndBodiesOpenOnlyWhereSealed) {
  EXPECT_EQ(key, seal::shared_key(hub, seal::public_text(store)));
  EXPECT_EQ(key.size(), 32u);
  // The direction, upper-cased method and path are bound to the body without being sent in it, so
  // opening must be given the same three.
  EXPECT_EQ(seal::_aad("post", "/api/link/push", "req"), "req\nPOST\n/api/link/push");

  const std::string a = seal::seal(key, "{}", "POST", "/api/link/push");
  const std::string b = seal::seal(key, "{}", "POST", "/api/link/push");
  // Equal input seals to different bytes, since each body carries its own nonce.
  EXPECT_NE(a, b);
  // A sealed body is 29 bytes longer than its text: one leading marker byte, a 12-byte nonce and
  // 16 more. Two bytes of text therefore give 31.
  EXPECT_EQ(a.size(), 29u + 2);
  // The direction is left out here and spelled "req" on the next line; both open, so "req" is the
  // default for sealing and opening alike.
  EXPECT_EQ(seal::open_(key, a, "post", "/api/link/push"), "{}");
  EXPECT_EQ(seal::open_(key, b, "POST", "/api/link/push", "req"), "{}");

  const std::string empty = seal::seal(key, "", "POST", "/p", "resp");
  EXPECT_EQ(empty.size(), 29u);
  EXPECT_EQ(seal::open_(key, empty, "POST", "/p", "resp"), "");

  auto fails_with = [&](const std::string& blob, const std::string& path, const std::string& dir,
                        const std::string& message, const std::string& k) {
    try {
      seal::open_(k, blob, "POST", path, dir);
      ADD_FAILURE() << "opened";
    } catch (const seal::SealError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    // Opened in place, the same refusal, and nothing unproven left behind.
    std::string in_place = blob;
    try {
      seal::open_in_place(k, in_place, "POST", path, dir);
      ADD_FAILURE() << "opened in place";
    } catch (const seal::SealError& e) {
      EXPECT_EQ(std::string(e.what()), message);
      // A body refused for its shape may leave the buffer as it was. Once decryption has been
      // tried, a failure must empty it, so that a caller can't use text that was never
      // authenticated.
      if (message != "not a sealed body") {
        EXPECT_TRUE(in_place.empty());
      }
    }
  };
  // Covers no text, a short text and one of 3 MiB plus a two-byte character, each of which must
  // replace the sealed bytes exactly.
  for (const std::string& text : {std::string(), std::string("{}"), std::string(3 << 20, 'x') + "\xC3\xA9"}) {
    std::string blob = seal::seal(key, text, "POST", "/api/link/push");
    seal::open_in_place(key, blob, "post", "/api/link/push");
    EXPECT_EQ(blob, text);
  }
  const std::string other = seal::shared_key(store, seal::public_text(seal::new_private_key()));
  fails_with(a, "/api/link/push", "resp", "sealed body could not be opened", key);
  fails_with(a, "/api/link/push/", "req", "sealed body could not be opened", key);
  fails_with(a, "/api/link/pull", "req", "sealed body could not be opened", key);
  fails_with(a, "/api/link/push", "req", "sealed body could not be opened", other);
  fails_with("", "/p", "req", "not a sealed body", key);
  // One byte below the minimum is refused by shape. With 29 bytes and a valid marker, the next
  // case gets as far as decryption and fails there.
  fails_with(std::string(28, '\x01'), "/p", "req", "not a sealed body", key);
  fails_with(std::string(29, '\x01'), "/p", "req", "sealed body could not be opened", key);
  // Flips one bit in each byte in turn. Only the marker at index 0 changes the message; damage to
  // the nonce or anything after it shows up as a failed opening.
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::string bad = a;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    fails_with(bad, "/api/link/push", "req", i == 0 ? "not a sealed body" : "sealed body could not be opened", key);
  }
}

TEST_F(Sealing, AReplyOpensOnlyAsTheAnswerToItsOwnRequest) {
  const std::string request = seal::seal(key, "{}", "POST", "/api/link/changes");
  const std::string earlier = seal::seal(key, "{}", "POST", "/api/link/changes");
  const std::string binding = seal::reply_binding(request);
  // The binding joins the request's nonce, bytes 1 to 12, with the hash of the whole sealed
  // request.
  EXPECT_EQ(binding, b64(request.substr(1, 12)) + "\n" + security::sha256_hex(request));
  EXPECT_EQ(seal::_aad("POST", "/p", "resp", binding), "resp\nPOST\n/p\n" + binding);

  const std::string reply = seal::seal(key, R"({"docs":[]})", "POST", "/api/link/changes", "resp", binding);
  EXPECT_EQ(seal::open_(key, reply, "POST", "/api/link/changes", "resp", binding), R"({"docs":[]})");
  // The same request body with one byte changed past the nonce is another
  // request too.
  std::string altered = request;
  // The nonce is untouched, so the first half of the binding stays equal and only the hash tells
  // the two requests apart.
  altered.back() = static_cast<char>(altered.back() ^ 0x01);
  // The empty binding matters too: a reply sealed to a request must not open for a caller that
  // leaves the binding out.
  for (const std::string& other : {seal::reply_binding(earlier), seal::reply_binding(altered), std::string()})
    EXPECT_THROW(seal::open_(key, reply, "POST", "/api/link/changes", "resp", other), seal::SealError);
  EXPECT_THROW(seal::reply_binding("{}"), seal::SealError);
}

TEST_F(Sealing, KeysRoundTripThroughPemAndBadPeerKeysFail) {
  const Key back = seal::load_private_pem(seal::private_pem(store));
  // The public key is derived from the private one, so equal public texts show that the private
  // key survived the PEM.
  EXPECT_EQ(seal::public_text(back), seal::public_text(store));
  EXPECT_THROW(seal::load_private_pem("not a key"), std::runtime_error);
  EXPECT_THROW(seal::shared_key(store, b64(std::string(31, 'k'))), std::invalid_argument);
  EXPECT_THROW(seal::shared_key(store, b64(std::string(32, '\0'))), std::invalid_argument);  // small order
}

TEST(LinkKey, RoundTripsAndReadsPastedForms) {
  const std::string name = "Caf\xC3\xA9 \xF0\x9F\x92\x8E Hub";
  // The blank address in the middle must be gone after decoding, with the order of the others
  // kept.
  const std::string key = linkkey::encode({"https://10.0.0.5:8443", "", "https://relay.example.com"},
                                          "ABCD-EFGH-JKLM", "x-key", "ab12", name);
  // The unsigned type is needed: where char is signed, bytes from 0x80 up would be negative and
  // pass the check.
  for (unsigned char c : key) EXPECT_LT(c, 0x80);
  const std::string json = signing::unb64(key.substr(4));
  EXPECT_NE(json.find("\\u00e9"), std::string::npos);
  // A character beyond U+FFFF is escaped as a surrogate pair, which decoding has to join again
  // into the four UTF-8 bytes.
  EXPECT_NE(json.find("\\ud83d\\udc8e"), std::string::npos);
  // The address list comes first. A default nlohmann object sorts its keys and would put "c" ahead
  // of "u".
  EXPECT_EQ(json.substr(0, 6), "{\"u\":[");

  // Blanks are tolerated around the key and inside it, including a line break and a two-byte
  // no-break space.
  for (const std::string& pasted : {key, "  " + key + "\n", key.substr(0, 10) + "\r\n" + key.substr(10),
                                    key.substr(0, 7) + "\xC2\xA0" + key.substr(7)}) {
    const auto d = linkkey::decode(pasted);
    EXPECT_EQ(d.urls, (std::vector<std::string>{"https://10.0.0.5:8443", "https://relay.example.com"}));
    EXPECT_EQ(d.code, "ABCD-EFGH-JKLM");
    EXPECT_EQ(d.hub_seal_key, "x-key");
    EXPECT_EQ(d.ca_sha256, "ab12");
    EXPECT_EQ(d.hub_name, name);
  }
  const std::string no_name = linkkey::encode({"http://h"}, "c", "x", "");
  // An omitted name is still written, as an empty string.
  EXPECT_NE(signing::unb64(no_name.substr(4)).find("\"n\":\"\""), std::string::npos);
}

TEST(LinkKey, RefusesWithTheUsersMessage) {
  const std::string wrong = "That isn't a Corvance link key (it should start with QX1-).";
  const std::string damaged = "That link key is damaged. Copy it again from the Hub.";
  const std::string no_address = "That link key has no Hub address in it.";
  auto key_of = [](const std::string& json) { return "QX1-" + b64(json); };
  // The prefix is checked first and is case-sensitive. After it, bad text, JSON that isn't an
  // object, or a missing "u", "c" or "x" counts as damage, as does a "u" that isn't a list. A list
  // with no usable entry gets the address message instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", wrong},
      {"qx1-" + b64("{}"), wrong},
      {"QX1-", damaged},
      {"QX1-!!!!Q", damaged},
      {key_of(R"({"u":["http://h"],"c":"c"})"), damaged},
      {key_of(R"({"u":["http://h"],"x":"x"})"), damaged},
      {key_of(R"({"c":"c","x":"x"})"), damaged},
      {key_of(R"([1,2])"), damaged},
      {key_of(R"({"u":5,"c":"c","x":"x"})"), damaged},
      {key_of(R"({"u":null,"c":"c","x":"x"})"), damaged},
      {key_of(R"({"u":[],"c":"c","x":"x","f":"","n":""})"), no_address},
      {key_of(R"({"u":["",null],"c":"c","x":"x"})"), no_address},
  };
  for (const auto& [text, message] : cases) {
    try {
      linkkey::decode(text);
      ADD_FAILURE() << text;
    } catch (const linkkey::LinkKeyError& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
  // The fields "f" and "n" are optional: null and absent both read as empty.
  const auto d = linkkey::decode(key_of(R"({"u":["http://h"],"c":"c","x":"x","f":null})"));
  EXPECT_EQ(d.ca_sha256, "");
  EXPECT_EQ(d.hub_name, "");
}

}  // namespace
}  // namespace corvance::sync
