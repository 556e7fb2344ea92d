// Console passwords and session tokens.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/errors.h"
#include "hub/auth.h"
#include "hub_fixture.h"
#include "integrations/sync/seal.h"
#include "integrations/sync/signing.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;

// The length adds up as 7 for "scrypt$", 32 for the salt in hex, 1 for the separator and 64 for
// the key in hex, 104 in all.
TEST(HubPasswords, HashHasItsFormAndAFreshSalt) {
  std::string a = hub_auth::hash_password("correct horse"), b = hub_auth::hash_password("correct horse");
  EXPECT_EQ(a.size(), 104u);
  EXPECT_EQ(a.rfind("scrypt$", 0), 0u);
  // The same password gives two different texts, and both still check out because each one carries
  // its own salt.
  EXPECT_NE(a, b);
  EXPECT_TRUE(hub_auth::check_password("correct horse", a));
  EXPECT_TRUE(hub_auth::check_password("correct horse", b));
  EXPECT_FALSE(hub_auth::check_password("correct horse ", a));  // taken exactly
  EXPECT_FALSE(hub_auth::check_password("Correct horse", a));
}

// A stored value that is malformed must give a plain false and not an exception.
TEST(HubPasswords, StoredValuesThatCannotMatch) {
  std::string h = hub_auth::hash_password("pw");
  // Cuts the text apart by position: the salt is the 32 characters after "scrypt$", and the key
  // starts at 40, past the second separator.
  std::string salt = h.substr(7, 32), key = h.substr(40);
  std::string upper_salt = salt, upper_key = key;
  for (char& c : upper_salt) c = static_cast<char>(std::toupper(c));
  for (char& c : upper_key) c = static_cast<char>(std::toupper(c));
  // The salt may be in capitals but the key may not. The refused forms have a field missing, a
  // field too many, a salt that is not hex, or a key that ends in a two-byte letter and so still
  // measures 64 bytes. No value means no stored password.
  struct Case {
    std::optional<std::string> stored;
    bool ok;
  } cases[] = {
      {"pbkdf2$" + salt + "$" + key, true},  // the first field is not examined
      {"scrypt$" + upper_salt + "$" + key, true},
      {"scrypt$" + salt + "$" + upper_key, false},
      {"scrypt$" + salt, false},
      {"scrypt$" + salt + "$" + key + "$x", false},
      {"scrypt$zz" + salt.substr(2) + "$" + key, false},
      {"scrypt$" + salt + "$" + key.substr(0, 62) + "\xc3\xa9", false},
      {std::nullopt, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hub_auth::check_password("pw", c.stored), c.ok) << c.stored.value_or("(none)");
}

class HubTokens : public HubTest {
 protected:
  hub::HubUser user_ = make_user();
  std::string bearer(const std::string& token) { return "Bearer " + token; }
  // Turns the check into a yes or no, and also demands that each refusal has the same status and
  // text, whatever its cause. The time is a parameter so that expiry can be tested without
  // waiting.
  bool accepted(const std::optional<std::string>& header, double now = sync::signing::unix_now()) {
    db::Session s;
    try {
      hub_auth::current_user_at(header, s, now);
      return true;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), 401);
      EXPECT_STREQ(e.what(), "Not signed in");
      return false;
    }
  }
};

TEST_F(HubTokens, AValidTokenNamesItsUser) {
  std::string t = hub_auth::make_token(user_);
  auto dot = t.find('.');
  // The part after the dot is the signature: 32 bytes take 43 characters in base64 without
  // padding.
  EXPECT_EQ(t.size() - dot - 1, 43u);
  // The first part decodes to JSON, with a space after the colon.
  EXPECT_EQ(sync::signing::unb64(t.substr(0, dot)).substr(0, 8), "{\"sub\": ");
  db::Session s;
  EXPECT_EQ(hub_auth::current_user_at(bearer(t), s, sync::signing::unix_now()).id, user_.id);
}

// The scheme must be exactly "Bearer" with its capital, and the token must have exactly two parts.
// One extra character on the signature is enough to refuse it.
TEST_F(HubTokens, RefusedHeaders) {
  std::string t = hub_auth::make_token(user_);
  std::string body = t.substr(0, t.find('.'));
  const std::optional<std::string> refused[] = {
      std::nullopt, "", "Bearer ", "bearer " + t, "Sender " + t, bearer(t) + "x", bearer(body + "." + t),
      bearer(body), bearer(t + ".x"),
  };
  for (const auto& h : refused) EXPECT_FALSE(accepted(h)) << h.value_or("(none)");
}

TEST_F(HubTokens, ExpiryInactiveUsersAndANewSecret) {
  // Whole seconds, so that the token's start and the limit tested below agree exactly.
  long long now = static_cast<long long>(sync::signing::unix_now());
  std::string t = hub_auth::make_token_at(user_, now);
  // The last second still counts; a thousandth later the token is refused.
  EXPECT_TRUE(accepted(bearer(t), now + hub_auth::TOKEN_TTL));
  EXPECT_FALSE(accepted(bearer(t), now + hub_auth::TOKEN_TTL + 0.001));

  // This token is correctly signed and has not expired. It is refused because the user is looked
  // up on each check.
  hub::HubUser gone = make_user();
  std::string tg = hub_auth::make_token(gone);
  {
    // The block commits before the check, which opens a session of its own and could not see the
    // change otherwise.
    db::Session s;
    s.exec("UPDATE hub_users SET is_active = false WHERE id = $1", gone.id);
    s.commit();
  }
  EXPECT_FALSE(accepted(bearer(tg)));

  // White space around the secret changes nothing; any other change ends
  // every session.
  fs::path secret = fs::path(hub_data_folder()) / "hub_secret";
  std::string text;
  std::getline(std::ifstream(secret), text);
  EXPECT_EQ(text.size(), 64u);
  // The secret may be read and written by its owner and by no one else.
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(secret) << "  " << text << "\n";
  EXPECT_TRUE(accepted(bearer(t)));
  // The next check finds no secret and makes a new one, so the old token fails, the file exists
  // again and a newly made token passes.
  fs::remove(secret);
  EXPECT_FALSE(accepted(bearer(t)));
  EXPECT_TRUE(fs::exists(secret));
  EXPECT_TRUE(accepted(bearer(hub_auth::make_token(user_))));
}

// The token does not fix the role: the same token passes first and is refused after the update.
TEST_F(HubTokens, OwnerCheckReadsTheRoleEachTime) {
  std::string t = hub_auth::make_token(user_);
  db::Session s;
  EXPECT_NO_THROW(hub_auth::require_owner(hub_auth::current_user_at(bearer(t), s, sync::signing::unix_now())));
  // The role must match exactly, so "Owner" with a capital is not the owner. The update is not
  // committed, so the later check has to use this same session to see it.
  s.exec("UPDATE hub_users SET role = 'Owner' WHERE id = $1", user_.id);
  hub::HubUser now_manager = hub_auth::current_user_at(bearer(t), s, sync::signing::unix_now());
  // Caught by hand to check both the status and the text. It is a 403 and not a 401, since the
  // user is signed in but not allowed.
  try {
    hub_auth::require_owner(now_manager);
    ADD_FAILURE() << "a non-owner passed";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 403);
    EXPECT_STREQ(e.what(), "Only the owner can do that.");
  }
}

}  // namespace
}  // namespace corvance::testing
