// What a server's hold on its database says of it: read back whole from
// the statement text the database shows for the holder, whatever its data
// folder is called, and not at all from a text cut short or another's.
#include <gtest/gtest.h>

#include "db/server_lock.h"

namespace corvance {
namespace {

using db::server_lock::Holder;

TEST(ServerLockWords, EveryFolderReadsBackAsItWas) {
  const Holder holders[] = {
      {"counter-pc", 1234, "/srv/shop"},
      {"Back Office.local", 7, "C:\\Users\\Ana Lee\\Corvance data"},
      {"pc", 99, "/srv/shop end/pid=1 data=/x end"},  // the words' own markers
      {"pc", 5, "/srv/caf\xC3\xA9 50%/\n--*/"},
  };
  for (const Holder& h : holders) {
    SCOPED_TRACE(h.data_dir);
    const std::string words = db::server_lock::words_of(h);
    // What goes into the statement's text is from a fixed set, and its
    // markers stand once.
    EXPECT_EQ(words.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._~/:%=- "),
              std::string::npos)
        << words;
    EXPECT_EQ(words.find(" end"), words.rfind(" end")) << words;
    const auto back = db::server_lock::holder_in("SELECT 1 -- " + words);
    ASSERT_TRUE(back) << words;
    EXPECT_EQ(back->host, h.host);
    EXPECT_EQ(back->pid, h.pid);
    EXPECT_EQ(back->data_dir, h.data_dir);
  }
  const std::string words = db::server_lock::words_of({"pc", 12, "/srv/shop"});
  for (const std::string& text : {words.substr(0, words.size() - 2), std::string("SELECT 1"),
                                  std::string("<insufficient privilege>")})
    EXPECT_FALSE(db::server_lock::holder_in(text)) << text;
}

}  // namespace
}  // namespace corvance
