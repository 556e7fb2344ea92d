// The Backups page routes through the whole middleware chain, with real
// pg_dump and psql against this process's test database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <thread>

#include <filesystem>
#include <fstream>

#include "api/routers/backups.h"
#include "core/errors.h"
#include "db/session.h"
#include "integrations/backup/engine.h"
#include "integrations/backup/load_login.h"
#include "integrations/backup/pgtools.h"
#include "integrations/backup/restore.h"
#include "support/answer_check.h"
#include "support/db_fixture.h"
#include "support/gunzip.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/test_client.h"

namespace fs = std::filesystem;
using namespace corvance;
using Json = nlohmann::ordered_json;
using corvance::testing::TestClient;

namespace {

// Calls the Backups routes as a signed-in admin and checks each answer against what the run left
// behind: files, manifest records, audit_log rows and live tables. The fixture points the engine
// at a backups folder that does not exist yet, so tests that place files there create it first.
// Uploads are hand-built multipart bodies, and the large download is read over a bare socket so
// that the client's own buffering does not distort the memory figures. Restore tests take a
// backup, add an employee and then use the staff count to tell whether a load took effect.
const corvance::testing::HeaderList kForm = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};

// Each tuple is field name, optional file name and data; a missing file name makes a plain form
// field, as used for confirm. The boundary has to match the one in kForm. Data goes in unescaped,
// so it must not contain a line starting with --XyZ.
std::string form(const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>>& parts) {
  std::string body;
  for (const auto& [name, filename, data] : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (filename) body += "; filename=\"" + *filename + "\"";
    body += "\r\n\r\n" + data + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

// Binary mode and std::string keep gzip bytes intact, embedded zeros included; a file that cannot
// be opened reads as empty.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The dump with `sql` put in just before pg_dump's completion line.
std::string with_statement(const std::string& dump, const std::string& sql) {
  // Searching from the end finds the real closing line even if earlier data contains the same
  // text. The line stays after the inserted statement, so the dump still counts as complete. A
  // dump without it makes the second substr throw.
  const std::size_t end = dump.rfind("--\n-- PostgreSQL database dump complete");
  return dump.substr(0, end) + sql + "\n" + dump.substr(end);
}

// Gives each test its own backups folder and an admin client. Files, manifest and audit rows are
// then read directly, without going through the routes under test.
class BackupRoutes : public corvance::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be checked
    // here before anything uses the database.
    if (IsSkipped()) return;
    root = corvance::testing::fresh_scratch_dir("backup-routes");
    backup_engine::set_backup_dir((root / "backups").string());
    admin = corvance::testing::make_signed_in(db::EmployeeRole::admin, "Ada", "Admin");
    c.with_token(admin.token);
  }
  void TearDown() override {
    backup_engine::set_backup_dir(std::nullopt);
    fs::remove_all(root);
  }
  // Expects a query whose first row starts with an integer, such as count(*), which yields a row
  // even for an empty table.
  long long count(const std::string& sql) {
    db::Session s;
    return s.exec(sql)[0][0].int64();
  }
  // Details come back in the order they were written; an empty result means no such action was
  // recorded.
  std::vector<std::string> audit(const std::string& action) {
    db::Session s;
    std::vector<std::string> out;
    for (const auto& row : s.exec("SELECT detail FROM audit_log WHERE action = $1 ORDER BY id", action))
      out.push_back(row[0].str());
    return out;
  }
  fs::path root;
  // Kept because the raw socket download needs the token and the restore's audit line names the
  // employee id.
  corvance::testing::SignedIn admin;
  TestClient c;
};

TEST_F(BackupRoutes, AdminsOnlyAndAnEmptyStatus) {
  // The two refusals differ: a signed-in employee without the admin role gets 403, a request with
  // no token gets 401.
  TestClient manager;
  manager.with_token(corvance::testing::make_signed_in(db::EmployeeRole::manager).token);
  EXPECT_EQ(manager.get("/api/backups/status").status, 403);
  EXPECT_EQ(manager.get("/api/backups/status").detail(), "Admin access required");
  EXPECT_EQ(TestClient().get("/api/backups/list").status, 401);

  auto st = c.get("/api/backups/status");
  ASSERT_EQ(st.status, 200) << st.body;
  Json s = st.json();
  // With no backup yet the members are still present, as null, zero or an empty string, so a
  // reader of the status need not test for missing ones.
  EXPECT_TRUE(s["last_successful"].is_null());
  EXPECT_EQ(s["last_file_present"], false);
  EXPECT_EQ(s["total_backups"], 0);
  EXPECT_EQ(s["auto_interval_hours"], 4.0);
  EXPECT_EQ(s["copy_dir"], "");
  EXPECT_TRUE(s["last_copy"].is_null());
  EXPECT_TRUE(s["problem"].is_null());
  EXPECT_EQ(c.get("/api/backups/list").json(), Json::array());
}

// ordered_json iterates in document order, so comparing this list with an expected one checks the
// order of members as well as their names.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// A backup of the given bytes that the manifest records with their hash:
// it passes verification and fails whatever reads it as a dump.
std::string recorded_file(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // hash_file reads them below.
  std::ofstream(dir / name, std::ios::binary) << bytes;
  backup_engine::append_manifest(Json{{"timestamp", "2026-01-01T00:00:00"},
                                      {"status", "SUCCESS"},
                                      {"filename", name},
                                      {"size_bytes", static_cast<long long>(bytes.size())},
                                      {"sha256", backup_engine::hash_file((dir / name).string())},
                                      {"database", "x"}});
  return name;
}

// Every answer of the router carries exactly the members of its shape (how
// far its work went decides which), and that shape is one the description
// gives the route: before any backup, after a full run, and for the
// refusals and failures of each record kind.
TEST_F(BackupRoutes, EachAnswerHasExactlyTheMembersOfItsShape) {
  corvance::testing::AnswerCheck check(c);
  // members lists the expected keys in order; route is the templated path of the description, not
  // the path requested.
  struct Case {
    std::string method, route;
    corvance::testing::TestResponse r;
    std::vector<std::string> members;
  };
  std::vector<Case> cases;
  // Requests run while the arguments of each call are evaluated, so the order of these calls is
  // the order of the requests. The answers are only judged in the loop at the end.
  auto add = [&](std::string method, std::string route, corvance::testing::TestResponse r,
                 std::vector<std::string> members) {
    cases.push_back({std::move(method), std::move(route), std::move(r), std::move(members)});
  };
  // One list serves both status calls, before and after a backup, because the shape must not
  // depend on the state.
  const std::vector<std::string> status_members = {"last_successful", "last_file_present", "total_backups",
                                                   "offsite_enabled", "backup_dir", "auto_interval_hours",
                                                   "copy_dir", "last_copy", "problem"};
  add("GET", "/api/backups/status", c.get("/api/backups/status"), status_members);
  // Without a manifest record there are no hashes to report, so verify answers with two members; a
  // recorded file later gives five.
  add("POST", "/api/backups/verify/{filename}", c.post("/api/backups/verify/x.sql.gz"), {"valid", "reason"});
  // A restore test before the first backup: the folder doesn't exist yet,
  // and the test's record makes it.
  ASSERT_FALSE(fs::exists(root / "backups"));
  add("POST", "/api/backups/test-restore/{filename}", c.post("/api/backups/test-restore/x.sql.gz"),
      {"restorable", "reason"});
  // Gives the full run below a second folder to copy to; an empty path clears it again further
  // down.
  add("PUT", "/api/backups/copy-location", c.put("/api/backups/copy-location", {{"path", (root / "usb").string()}}),
      {"copy_dir"});
  auto run = c.post("/api/backups/create");
  add("POST", "/api/backups/create", run, {"started_at", "steps", "overall", "completed_at"});
  const std::string name = run.json()["steps"]["create"]["filename"];
  add("GET", "/api/backups/status", c.get("/api/backups/status"), status_members);
  add("POST", "/api/backups/verify/{filename}", c.post("/api/backups/verify/" + name),
      {"valid", "filename", "recorded_hash", "current_hash", "reason"});
  // By now a manifest exists but has no record of this name, and the shape is the same as with no
  // manifest at all.
  add("POST", "/api/backups/verify/{filename}", c.post("/api/backups/verify/other.sql.gz"), {"valid", "reason"});
  add("POST", "/api/backups/test-restore/{filename}", c.post("/api/backups/test-restore/" + name),
      {"restorable", "filename", "tables_restored", "reason"});
  // The recorded hash matches the bytes, so the test gets past the hash check and fails on reading
  // the gzip. The answer then carries the file name but no tables_restored.
  const std::string broken = recorded_file(root / "backups", "broken_2026-01-01_000000.sql.gz", "not gzip");
  add("POST", "/api/backups/test-restore/{filename}", c.post("/api/backups/test-restore/" + broken),
      {"restorable", "filename", "reason"});
  // The three restore answers grow with the progress made: no confirmation and an unknown file
  // give two members, while a file that was found and failed adds its name.
  add("POST", "/api/backups/restore/{filename}", c.post("/api/backups/restore/" + name), {"restored", "reason"});
  add("POST", "/api/backups/restore/{filename}", c.post("/api/backups/restore/gone.sql.gz?confirm=true"),
      {"restored", "reason"});
  add("POST", "/api/backups/restore/{filename}", c.post("/api/backups/restore/" + broken + "?confirm=true"),
      {"restored", "reason", "filename"});
  // No confirm field is sent, so this is the refusal for an unconfirmed upload.
  add("POST", "/api/backups/upload-restore",
      c.send_raw("POST", "/api/backups/upload-restore", form({{"file", "x.sql", "x"}}), kForm),
      {"restored", "reason"});
  add("PUT", "/api/backups/copy-location", c.put("/api/backups/copy-location", {{"path", ""}}), {"copy_dir"});
  {
    // A dump that fails: the report stops at its step.
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    // Takes the place of pg_dump once PG_BIN points at this folder: it prints an error and exits
    // with 1, which must end the run at the create step.
    std::ofstream(bin / "pg_dump.exe") << "#!/bin/sh\necho 'pg_dump: error: no such database' >&2\nexit 1\n";
    // Without the execute bit the script could not be started, and the run would fail for another
    // reason than the one meant here.
    fs::permissions(bin / "pg_dump.exe", fs::perms::owner_all);
    corvance::testing::ScopedEnv pg_bin("PG_BIN", bin.c_str());
    auto failed = c.post("/api/backups/create");
    EXPECT_EQ(failed.json()["overall"], "FAILED") << failed.body;
    // completed_at is absent because the run stopped early; the full run above has it.
    add("POST", "/api/backups/create", failed, {"started_at", "steps", "overall"});
  }
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.route + ": " + k.r.body);
    // Refusals and failures answer 200 too, with the outcome in the body. The assertion stops here
    // because the key check means nothing for an error answer.
    ASSERT_EQ(k.r.status, 200);
    EXPECT_EQ(keys(k.r.json()), k.members);
    check.add(k.method, k.route, k.r);
  }
  // The list is an array without members of its own, so it is only compared with the description.
  check.add("GET", "/api/backups/list", c.get("/api/backups/list"));
  check.expect_all_match();
}

TEST_F(BackupRoutes, CreateRunsTheWholeChainThenVerifyDownloadAndStatus) {
  const std::string copy = (root / "usb").string();
  // Blanks and the surrounding quotes of a pasted path are stripped: two spaces, a quote, the
  // path, a quote and a space come back as the bare path.
  ASSERT_EQ(c.put("/api/backups/copy-location", {{"path", "  \"" + copy + "\" "}}).json()["copy_dir"], copy);

  auto r = c.post("/api/backups/create");
  ASSERT_EQ(r.status, 200) << r.body;
  Json rep = r.json();
  EXPECT_EQ(rep["overall"], "SUCCESS") << r.body;
  const std::string name = rep["steps"]["create"]["filename"];
  EXPECT_EQ(rep["steps"]["integrity"]["valid"], true);
  EXPECT_EQ(rep["steps"]["restore_test"]["restorable"], true) << rep["steps"]["restore_test"].dump();
  EXPECT_GT(rep["steps"]["restore_test"]["tables_restored"].get<long long>(), 10);
  EXPECT_EQ(rep["steps"]["copy"]["copied"], true);
  EXPECT_TRUE(fs::exists(fs::path(copy) / name));
  // No off-site storage is configured here, and that refusal leaves the overall result at SUCCESS.
  EXPECT_EQ(rep["steps"]["offsite"]["pushed"], false);
  EXPECT_EQ(rep["steps"]["retention"]["deleted_count"], 0);
  EXPECT_EQ(audit("backup.create"), std::vector<std::string>{"Ran backup \xE2\x80\x94 " + name});

  Json st = c.get("/api/backups/status").json();
  EXPECT_EQ(st["last_successful"]["filename"], name);
  EXPECT_EQ(st["last_file_present"], true);
  // Stays at 1 although the run left three manifest records, as the list below shows.
  EXPECT_EQ(st["total_backups"], 1);
  EXPECT_EQ(st["last_copy"]["status"], "COPIED");
  EXPECT_TRUE(st["problem"].is_null());
  std::vector<std::string> kinds;
  for (auto& e : c.get("/api/backups/list").json()) kinds.push_back(e["status"]);
  // Newest first: the run recorded the backup, then its restore test, then the copy.
  EXPECT_EQ(kinds, (std::vector<std::string>{"COPIED", "TESTED", "SUCCESS"}));

  EXPECT_EQ(c.post("/api/backups/verify/" + name).json()["reason"], "Hash match");
  // verify does not apply the file name rule of the restore and download routes, so a name with
  // blanks gets an ordinary negative record, not a 400.
  EXPECT_EQ(c.post("/api/backups/verify/no such file").json(),
            (Json{{"valid", false}, {"reason", "No manifest record for this file"}}));

  auto dl = c.get("/api/backups/download/" + name);
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.header("Content-Type"), "application/gzip");
  EXPECT_NE(dl.header("Content-Disposition").find(name), std::string::npos);
  EXPECT_EQ(dl.body.size(), fs::file_size(root / "backups" / name));
  // A gzip header whose XFL byte says the slowest, tightest level wrote it.
  ASSERT_GE(dl.body.size(), 10u);
  // 1f 8b is the gzip magic and 08 means deflate. The length check comes first because byte 8 is
  // indexed directly below.
  EXPECT_EQ(dl.body.substr(0, 3), "\x1f\x8b\x08");
  EXPECT_EQ(static_cast<unsigned char>(dl.body[8]), 2);
  EXPECT_EQ(audit("backup.download"), std::vector<std::string>{"Downloaded " + name});
  EXPECT_EQ(c.get("/api/backups/download/gone_2024-01-01_000000.sql.gz").status, 404);
  // A file of a backup's form that no finished run recorded is not served.
  std::ofstream(root / "backups" / "stray_2024-01-01_000000.sql.gz") << "half a dump";
  auto stray = c.get("/api/backups/download/stray_2024-01-01_000000.sql.gz");
  // The file is on disk, so the 404 shows that the manifest decides what is served.
  EXPECT_EQ(stray.status, 404);
  EXPECT_EQ(stray.detail(), "No backup of that name is recorded.");
  // Still the one row from the successful download: the two refused ones left none.
  EXPECT_EQ(audit("backup.download").size(), 1u);
}

// Reads one figure in kB from the process's own status. For "VmRSS:     1234 kB" the text after
// the colon goes to stol, which skips the blanks and stops at the unit, giving 1234. A missing key
// gives -1.
long status_kb(const char* key) {
  std::ifstream status("/proc/self/status");
  const std::string want = std::string(key) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(want, 0) == 0) return std::stol(line.substr(want.size()));
  return -1;
}

// A GET over a bare socket, its body hashed as it arrives, never held.
class Download {
 public:
  Download(const std::string& path, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(corvance::testing::served_port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect");
    // Connection: close makes the server end the stream after the body, which is what lets rest()
    // read until recv returns 0.
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
                            "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the whole
    // test process.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      throw std::runtime_error("send");
    // The digest must be ready before head() is called, since that call already hashes the first
    // body bytes.
    sha_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr);
  }
  ~Download() {
    ::close(fd_);
    EVP_MD_CTX_free(sha_);
  }
  // Reads until the head is in; what of the body came with it is hashed.
  std::string head() {
    // The whole text so far is searched each time, so a blank line split between two reads is
    // still found.
    while (head_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n <= 0) throw std::runtime_error("no head");
      head_.append(buf_.data(), static_cast<std::size_t>(n));
    }
    const std::size_t end = head_.find("\r\n\r\n") + 4;
    // The body part is hashed before the resize drops it. With a 300-byte head and 4096 bytes
    // read, 3796 go to the digest and 300 remain.
    take(head_.data() + end, head_.size() - end);
    head_.resize(end);
    return head_;
  }
  // Reads to the end; the body's length and SHA-256 in hex.
  std::pair<std::uint64_t, std::string> rest() {
    // End of stream and a read error both stop the loop. A body cut short still shows, because
    // callers compare length and hash.
    for (ssize_t n; (n = ::recv(fd_, buf_.data(), buf_.size(), 0)) > 0;) take(buf_.data(), static_cast<std::size_t>(n));
    unsigned char md[32];
    unsigned len = 0;
    // This finishes the digest, so rest() can be called once per object, after head().
    EVP_DigestFinal_ex(sha_, md, &len);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
      char two[3];
      // Two digits and a terminator fill the buffer; %02x keeps the leading zero, so byte 10
      // becomes "0a".
      std::snprintf(two, sizeof two, "%02x", md[i]);
      hex += two;
    }
    return {got_, hex};
  }
  // Bytes the kernel holds for this socket, not yet read.
  int queued() const {
    // Stays 0 if the ioctl fails.
    int n = 0;
    ::ioctl(fd_, FIONREAD, &n);
    return n;
  }

 private:
  // Both readers pass body bytes through here, so the count and the hash cover exactly the same
  // bytes.
  void take(const char* p, std::size_t n) {
    EVP_DigestUpdate(sha_, p, n);
    got_ += n;
  }
  int fd_ = -1;
  EVP_MD_CTX* sha_ = nullptr;
  std::string head_;
  // The server runs in this same process, so the client's memory counts in the figures as well. A
  // fixed buffer keeps that share constant whatever the file's size.
  std::array<char, 64 * 1024> buf_{};
  std::uint64_t got_ = 0;
};

// A dump far larger than any answer buffer is sent from its file in
// pieces: the server's memory stays flat while it goes out, a client that
// stops reading holds one piece, and a file swept away meanwhile still
// arrives whole.
TEST_F(BackupRoutes, ALargeDownloadIsSentFromTheFileInPieces) {
  backup_engine::ensure_backup_dir();
  const std::string name = "big_2024-01-01_000000.sql.gz";
  const fs::path path = root / "backups" / name;
  {
    std::ofstream out(path, std::ios::binary);
    // One MiB is refilled and written 64 times, so the test itself does not hold the file in
    // memory either.
    std::string piece(1 << 20, '\0');
    // State of a xorshift generator: it must not start at zero, which would yield nothing but
    // zeros. It carries on from piece to piece, so pieces differ, and one sent twice or out of
    // order would change the hash.
    std::uint32_t x = 2463534242u;
    for (int mib = 0; mib < 64; ++mib) {
      for (char& ch : piece) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        ch = static_cast<char>(x);
      }
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  // The block above has closed the stream, so the size and the hash are those of the complete
  // file.
  const std::uint64_t size = fs::file_size(path);
  const std::string sha = backup_engine::hash_file(path.string());
  // Only recorded names are served, so without this record the download would be a 404.
  backup_engine::append_manifest({{"filename", name}, {"status", "SUCCESS"}, {"sha256", sha}, {"size_bytes", size}});
  const std::string route = "/api/backups/download/" + name;

  auto head = c.head(route);
  EXPECT_EQ(head.status, 200);
  // HEAD must announce the full length of 64 MiB while sending no body.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(size));
  EXPECT_TRUE(head.body.empty());

  c.get("/api/backups/status");  // the first request's own set-up is not counted
  const long before = status_kb("VmRSS");
  // Writing 5 resets the peak resident size to the current one on Linux; an earlier, higher peak
  // would otherwise be charged to this download. The temporary stream closes at once, so the reset
  // is done before the transfer starts.
  std::ofstream("/proc/self/clear_refs") << "5";
  {
    Download whole(route, admin.token);
    const std::string h = whole.head();
    EXPECT_NE(h.find("Content-Length: " + std::to_string(size)), std::string::npos) << h;
    EXPECT_NE(h.find("application/gzip"), std::string::npos) << h;
    EXPECT_EQ(whole.rest(), std::make_pair(size, sha));
  }
  // Both figures are in kB, so the limit is 16 MiB, a quarter of the file. A server that loaded
  // the file whole would go far past it.
  EXPECT_LT(status_kb("VmHWM") - before, 16 * 1024) << "the download raised the peak resident set";

  // A client that stops reading: the server fills the socket's buffers and
  // waits with one piece; the file goes meanwhile.
  Download slow(route, admin.token);
  // Reads up to the end of the head and then stops, leaving the rest to pile up in the socket
  // buffers.
  slow.head();
  // Waits for the transfer to stall: the queue must read the same 20 times in a row at 25 ms
  // steps, about half a second, and any change restarts the count. Starting last at -1 means the
  // first reading cannot count as unchanged.
  for (int still = 0, last = -1; still < 20;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const int now = slow.queued();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  // This takes the current resident size, not the peak, because the question is what the server
  // holds while it waits.
  EXPECT_LT(status_kb("VmRSS") - before, 16 * 1024) << "a stalled download holds more than a piece";
  // Unlinking removes the name, but an open descriptor still reads the data. The complete body
  // below therefore needs the server to keep its one open file and not reopen it by path.
  fs::remove(path);
  EXPECT_EQ(slow.rest(), std::make_pair(size, sha));
}

TEST_F(BackupRoutes, BadNamesAreRefusedBeforeAnythingRuns) {
  // The cases are a wrong letter case, a missing .gz, a blank and a backslash; the last two are
  // percent-encoded so that they reach the route as part of the name.
  for (std::string bad : {"x.SQL.GZ", "x.sql", "a%20b.sql.gz", "a%5Cb.sql.gz"}) {
    for (std::string route : {"/api/backups/test-restore/", "/api/backups/restore/"}) {
      auto r = c.post(route + bad);
      EXPECT_EQ(r.status, 400) << route << bad;
      EXPECT_EQ(r.detail(), "Invalid backup filename.") << route << bad;
    }
    EXPECT_EQ(c.get("/api/backups/download/" + bad).status, 400) << bad;
  }
  // Well-formed but unknown: a failed test, recorded beside the name.
  fs::create_directories(root / "backups");
  // One dot before the .sql.gz ending satisfies the name rule, so the answer is a failed record
  // and not a 400.
  auto t = c.post("/api/backups/test-restore/..sql.gz");
  ASSERT_EQ(t.status, 200);
  EXPECT_EQ(t.json(), (Json{{"restorable", false}, {"reason", "No manifest found"}}));
  auto entry = backup_engine::list_backups().at(0);
  EXPECT_EQ(entry["status"], "TEST_FAILED");
  EXPECT_EQ(entry["error"], "No manifest found");
}

// A name as long as a request head admits, well-formed or not, gets the
// same answers as a short one, and the server goes on serving; the guard
// itself takes names of a megabyte.
TEST_F(BackupRoutes, LongNamesGetTheAnswersOfShortOnes) {
  const std::string letters(60000, 'a');
  // The three break the rule in different places: the ending is incomplete, a backslash sits far
  // into the name, or the ending is absent.
  for (const std::string& bad : {letters + ".sql", letters + "%5C.sql.gz", "." + letters}) {
    for (std::string route : {"/api/backups/test-restore/", "/api/backups/restore/"})
      EXPECT_EQ(c.post(route + bad).detail(), "Invalid backup filename.") << route;
    EXPECT_EQ(c.get("/api/backups/download/" + bad).status, 400);
  }
  const std::string good = letters + ".sql.gz";
  auto download = c.get("/api/backups/download/" + good);
  EXPECT_EQ(download.status, 404);
  EXPECT_EQ(download.detail(), "No backup of that name is recorded.");
  auto test = c.post("/api/backups/test-restore/" + good);
  EXPECT_EQ(test.status, 200) << test.body;
  EXPECT_EQ(test.json(), (Json{{"restorable", false}, {"reason", "No manifest found"}}));
  auto restore = c.post("/api/backups/restore/" + good + "?confirm=true");
  EXPECT_EQ(restore.status, 200) << restore.body;
  // The default of true makes a missing member fail the check.
  EXPECT_EQ(restore.json().value("restored", true), false) << restore.body;
  EXPECT_EQ(c.get("/api/backups/status").status, 200);

  // The guard is called directly from here on, because names this long would not fit in a request
  // head.
  const std::string megabyte(1 << 20, 'b');
  struct Case {
    std::string name;
    bool safe;
  };
  // The accepted names have at least one character before an exact .sql.gz ending and use letters,
  // dots, hyphens and underscores. A trailing blank, a backslash, a colon, a missing ending or
  // nothing before the ending is refused.
  for (const auto& [name, safe] : std::vector<Case>{{megabyte + ".sql.gz", true},
                                                    {megabyte + "-" + megabyte + "._.sql.gz", true},
                                                    {"a.sql.gz", true},
                                                    {"..sql.gz", true},
                                                    {megabyte + ".sql.gz ", false},
                                                    {megabyte + "\\.sql.gz", false},
                                                    {megabyte + ":x.sql.gz", false},
                                                    {megabyte, false},
                                                    {".sql.gz", false},
                                                    {"", false}}) {
    bool taken = true;
    try {
      const std::string path = api::routers::backups::_safe_backup_path(name);
      EXPECT_TRUE(path.ends_with(name));
    } catch (const DomainError& e) {
      // Refusal is an exception, so reaching the end of the try block means the name was accepted.
      taken = false;
      EXPECT_STREQ(e.what(), "Invalid backup filename.");
    }
    // Prints the length and the last 12 bytes, not a megabyte of text. The size test avoids
    // unsigned wrap-around: for the 8-byte "a.sql.gz", 8 - 12 would become a huge offset.
    EXPECT_EQ(taken, safe) << name.size() << " bytes ending " << name.substr(name.size() > 12 ? name.size() - 12 : 0);
  }
}

TEST_F(BackupRoutes, CopyLocationRules) {
  const std::string backups = (root / "backups").string();
  // An empty detail means that only the status is checked, as for the two bodies that fail
  // validation.
  struct Case {
    Json body;
    int status;
    std::string detail;
  } cases[] = {
      {{{"path", "relative/dir"}}, 400, "Use a full path, e.g. E:\\PawnBackups or \\\\server\\share\\backups."},
      {{{"path", "E:"}}, 400, "Use a full path, e.g. E:\\PawnBackups or \\\\server\\share\\backups."},
      {{{"path", "E:\\PawnBackups"}}, 400, "That is a Windows path."},
      {{{"path", "e:/PawnBackups"}}, 400, "That is a Windows path."},
      {{{"path", "\\\\server\\share\\backups"}}, 400, "That is a Windows path."},
      {{{"path", "\\PawnBackups"}}, 400, "That is a Windows path."},
      {{{"path", "./backups2"}}, 400, "Use a full path"},
      {{{"path", backups}}, 400, "That's the same place backups already go. Pick a different drive."},
      {{{"path", backups + "/sub"}}, 400, "That's the same place backups already go. Pick a different drive."},
      {{{"path", backups + "-usb"}}, 400, "That's the same place backups already go. Pick a different drive."},
      {{{"path", "/proc/no-such-place"}}, 400, "Can't write to /proc/no-such-place: "},
      {{{"path", "/x"}, {"other", 1}}, 422, ""},
      {{{"path", 5}}, 422, ""},
  };
  for (const auto& k : cases) {
    auto r = c.put("/api/backups/copy-location", k.body);
    EXPECT_EQ(r.status, k.status) << k.body.dump();
    if (!k.detail.empty()) {
      // Details are matched as prefixes, since the message for an unwritable place goes on with
      // the reason for the failure.
      EXPECT_EQ(r.detail().rfind(k.detail, 0), 0u) << r.detail();
    }
  }
  // On this platform a backslash or a drive letter is an ordinary file name character, so
  // accepting such a path would create an oddly named folder in the working directory.
  for (const char* made : {"E:\\PawnBackups", "e:", "\\\\server\\share\\backups", "\\PawnBackups", "backups2"})
    EXPECT_FALSE(fs::exists(made)) << "no folder under the working directory: " << made;
  // None of the refused paths may have been stored.
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key = 'backup_copy_dir'"), 0);
  const std::string good = (root / "drive").string();
  EXPECT_EQ(c.put("/api/backups/copy-location", {{"path", good}}).json()["copy_dir"], good);
  // The write probe must not stay behind in the chosen folder.
  EXPECT_FALSE(fs::exists(fs::path(good) / ".write_test"));
  // After trimming blanks and quotes nothing is left, and an empty path clears the setting.
  EXPECT_EQ(c.put("/api/backups/copy-location", {{"path", " \"\" "}}).json()["copy_dir"], "");
  // Either a removed row or a NULL value counts as cleared.
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key = 'backup_copy_dir' AND value IS NOT NULL"), 0);
  // Two rows for the two accepted changes; the refused ones above left no trace in the log.
  EXPECT_EQ(audit("backup.copy_location"),
            (std::vector<std::string>{"Second backup location set to " + good, "Second backup location cleared"}));
}

TEST_F(BackupRoutes, RestoreFromDiskPutsTheBackupBackAndAFailedLoadChangesNothing) {
  // The backup is taken before the new employee is added, so a restore shows as a count lower by
  // one.
  auto before = backup_engine::create_backup();
  corvance::testing::make_signed_in(db::EmployeeRole::associate, "Late", "Hire");
  const long long staff_after = count("SELECT count(*) FROM employees");

  // Without confirm=true the answer is a refusal and the later employee must still be there.
  auto refused = c.post("/api/backups/restore/" + before.filename);
  EXPECT_EQ(refused.json(), (Json{{"restored", false}, {"reason", restore::kConfirmRefusal}}));
  EXPECT_EQ(count("SELECT count(*) FROM employees"), staff_after);

  corvance::testing::AnswerCheck check(c);
  auto r = c.post("/api/backups/restore/" + before.filename + "?confirm=true");
  ASSERT_EQ(r.status, 200) << r.body;
  check.add("POST", "/api/backups/restore/{filename}", r);
  Json res = r.json();
  ASSERT_EQ(res["restored"], true) << r.body;
  EXPECT_EQ(keys(res), (std::vector<std::string>{"restored", "reason", "safety_backup", "filename", "id_images"}));
  EXPECT_EQ(res["filename"], before.filename);
  EXPECT_EQ(res["id_images"]["status"], "unknown");
  EXPECT_EQ(count("SELECT count(*) FROM employees"), staff_after - 1);
  const std::string undo = res["safety_backup"];
  // The restore replaces audit_log along with the other tables, so finding this row afterwards
  // shows that it was written after the load. It also names the undo backup.
  EXPECT_EQ(audit("backup.restore"),
            std::vector<std::string>{"Ada Admin (employee #" + std::to_string(admin.employee.id) +
                                     " before the restore) restored live DB from " + before.filename +
                                     " (undo point: " + undo + ")"});

  // A dump that breaks half-way: the load is rolled back whole.
  const std::string bad_sql = (root / "bad.sql").string();
  {
    std::ofstream out(bad_sql);
    // Header, version table and completion line make this pass as a whole dump, so it is the
    // unknown function that stops it, during the load itself.
    out << "--\n-- PostgreSQL database dump\n--\n"
           "CREATE TABLE public.alembic_version (version_num varchar(32) NOT NULL);\n"
           "COPY public.alembic_version (version_num) FROM stdin;\n";
    db::Session s;
    // The live database's own version goes in, so that a difference in version is not what fails.
    // The backslash and dot end the COPY data.
    out << s.exec("SELECT version_num FROM alembic_version")[0][0].str() << "\n\\.\n";
    out << "SELECT no_such_function();\n--\n-- PostgreSQL database dump complete\n--\n";
  }
  std::ifstream bad_in(bad_sql);
  const std::string bad_dump((std::istreambuf_iterator<char>(bad_in)), {});
  auto up = c.send_raw("POST", "/api/backups/upload-restore",
                       form({{"file", "bad.sql", bad_dump},
                             {"confirm", std::nullopt, "true"},
                             {"doc_encryption_key", std::nullopt, "some key"}}),
                       kForm);
  ASSERT_EQ(up.status, 200) << up.body;
  Json fail = up.json();
  EXPECT_EQ(fail["restored"], false);
  EXPECT_EQ(fail["reason"].get<std::string>().rfind("Restore failed and was rolled back: ", 0), 0u) << up.body;
  // safety_backup is present because the undo backup was taken before the load began; an upload
  // reports source where a restore from disk reports filename.
  EXPECT_EQ(keys(fail), (std::vector<std::string>{"restored", "reason", "safety_backup", "source"}));
  check.add("POST", "/api/backups/upload-restore", up);
  check.expect_all_match();
  EXPECT_EQ(count("SELECT count(*) FROM employees"), staff_after - 1) << "the database is as it was";
  // The log keeps only restores that succeeded under this action.
  EXPECT_TRUE(audit("backup.restore_upload").empty());
}

TEST_F(BackupRoutes, UploadRestoreNeedsConfirmationAndAFile) {
  // A missing file part and a confirm value that is no boolean are both malformed requests, hence
  // 422.
  auto none = c.send_raw("POST", "/api/backups/upload-restore", form({{"confirm", std::nullopt, "true"}}), kForm);
  EXPECT_EQ(none.status, 422);
  auto notbool = c.send_raw("POST", "/api/backups/upload-restore",
                            form({{"file", "x.sql", "x"}, {"confirm", std::nullopt, "perhaps"}}), kForm);
  EXPECT_EQ(notbool.status, 422);
  // Leaving confirm out is valid and counts as not confirmed, so the answer is a 200 with the
  // refusal.
  auto unconfirmed = c.send_raw("POST", "/api/backups/upload-restore",
                                form({{"file", "x.sql", "--\n-- PostgreSQL database dump\n"},
                                      {"doc_encryption_key", std::nullopt, "k"}}),
                                kForm);
  ASSERT_EQ(unconfirmed.status, 200);
  EXPECT_EQ(unconfirmed.json(), (Json{{"restored", false}, {"reason", restore::kConfirmRefusal}}));
  // The upper-case name is not what is refused: the reason speaks of the contents, which have the
  // two gzip magic bytes and then junk.
  auto shouting = c.send_raw("POST", "/api/backups/upload-restore",
                             form({{"file", "X.SQL.GZ", "\x1f\x8b binary"}, {"confirm", std::nullopt, "true"}}), kForm);
  EXPECT_EQ(shouting.json()["reason"],
            "File does not look like a backup made by this software \xE2\x80\x94 refusing to restore.");
}

// Dumps that are cut short or reach the database server's programs and
// files are refused before anything is touched: no undo backup, no load.
// A good one still restores, and leaves ownership as it was.
TEST_F(BackupRoutes, UploadRestoreLoadsOnlyWholeHarmlessDumps) {
  auto backup = backup_engine::create_backup();
  const fs::path gz = root / "backups" / backup.filename;
  const std::string dump = corvance::testing::gunzip_file(gz);
  const std::string gz_bytes = read_file(gz);
  // Added after the backup, so this employee survives the refused uploads and disappears with the
  // good one.
  corvance::testing::make_signed_in(db::EmployeeRole::associate, "Late", "Hire");
  const long long staff = count("SELECT count(*) FROM employees");
  // The process id keeps test runs at the same time apart, and a leftover file is removed so that
  // it cannot look like a program that ran.
  const std::string marker = "/tmp/corvance_restore_probe_" + std::to_string(::getpid());
  fs::remove(marker);

  // The mark is four characters long, so the cut falls right after the first table's data. What
  // remains is well-formed SQL that merely lacks its ending.
  const std::size_t first_data_end = dump.find("\n\\.\n") + 4;
  struct Case {
    std::string filename, content, reason;
  } refused[] = {
      {"cut.sql", dump.substr(0, first_data_end), "Refusing to restore: the backup is incomplete"},
      {"cut.sql.gz", gz_bytes.substr(0, gz_bytes.size() / 2), "Not a valid gzip backup: unexpected end of file"},
      {"program.sql", with_statement(dump, "COPY public.employees TO PROGRAM 'touch " + marker + "';"),
       "COPY to or from a program"},
      {"file.sql", with_statement(dump, "SELECT pg_catalog.pg_read_file('/etc/passwd');"), "pg_read_file"},
  };
  for (const auto& k : refused) {
    auto r = c.send_raw("POST", "/api/backups/upload-restore",
                        form({{"file", k.filename, k.content}, {"confirm", std::nullopt, "true"}}), kForm);
    ASSERT_EQ(r.status, 200) << r.body;
    Json res = r.json();
    EXPECT_EQ(res["restored"], false) << k.filename;
    // The reason is searched for anywhere in the text, as the last two cases give only the part
    // that names the construct.
    EXPECT_NE(res["reason"].get<std::string>().find(k.reason), std::string::npos) << k.filename << ": " << r.body;
    EXPECT_FALSE(res.contains("safety_backup")) << k.filename << ": refused before the undo backup";
  }
  // The one record is the backup made at the start of this test.
  EXPECT_EQ(backup_engine::list_backups().size(), 1u) << "no undo backup was taken";

  EXPECT_FALSE(fs::exists(marker)) << "the program never ran";
  EXPECT_EQ(count("SELECT count(*) FROM employees"), staff) << "the database is as it was";
  EXPECT_TRUE(audit("backup.restore_upload").empty());

  auto good = c.send_raw("POST", "/api/backups/upload-restore",
                         form({{"file", backup.filename, gz_bytes}, {"confirm", std::nullopt, "true"}}), kForm);
  ASSERT_EQ(good.status, 200) << good.body;
  ASSERT_EQ(good.json()["restored"], true) << good.body;
  EXPECT_EQ(keys(good.json()),
            (std::vector<std::string>{"restored", "reason", "safety_backup", "source", "id_images"}));
  corvance::testing::AnswerCheck check(c);
  check.add("POST", "/api/backups/upload-restore", good);
  check.expect_all_match();
  EXPECT_EQ(count("SELECT count(*) FROM employees"), staff - 1);
  // Ownership is as before the restore, and the load login is gone.
  EXPECT_EQ(count("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                  "WHERE n.nspname IN ('public', 'sync_remote') AND c.relowner <> current_user::regrole"),
            0);
  db::Session s;
  // Counting tables would miss the schema itself, so its owner is checked separately.
  EXPECT_EQ(s.exec("SELECT nspowner::regrole::text FROM pg_namespace WHERE nspname = 'public'")[0][0].str(),
            "pg_database_owner");
  // Roles belong to the whole cluster, and a test in another process may have a load login of its
  // own. The join on pg_shdepend therefore counts only those that still have dependencies in this
  // database. The backslashes make LIKE take the underscores literally.
  EXPECT_EQ(s.exec("SELECT count(*) FROM pg_roles r WHERE rolname LIKE 'corvance\\_load\\_%' AND EXISTS "
                   "(SELECT 1 FROM pg_shdepend d JOIN pg_database db ON db.oid = d.dbid "
                   "WHERE d.refobjid = r.oid AND db.datname = current_database())")[0][0].int64(),
            0);
}

// The load login holds where the screen would not: under it, a script can
// neither run a program nor get back to the configured superuser.
TEST_F(BackupRoutes, TheLoadLoginHasNoWayToTheServer) {
  // This local hides the fixture's signed-in admin: here it is the configured database login.
  auto admin = backup_engine::parse_database_url(backup_engine::database_url());
  const std::string marker = "/tmp/corvance_login_probe_" + std::to_string(::getpid());
  fs::remove(marker);
  const std::string script = root.string() + "/probe.sql";
  fs::create_directories(root);
  {
    std::ofstream out(script);
    // Setting role to none returns to the session's login, which would undo a mere SET ROLE. The
    // function then tries to start a program, so it succeeds only if the login itself has the
    // rights.
    out << "CREATE FUNCTION pg_temp.escape() RETURNS text LANGUAGE plpgsql AS $$\nBEGIN\n"
           "  PERFORM set_config('role', 'none', false);\n"
           "  EXECUTE 'COPY (SELECT 1) TO PROGRAM ' || quote_literal('touch " + marker + "');\n"
           "  RETURN current_user;\nEND $$;\n";
  }
  // Declared outside the block so that the name is still known once the login object is gone.
  std::string role;
  {
    load_login::LoadLogin login(admin);
    // The test needs a configured login that is a superuser; without a restricted load login the
    // checks below would prove nothing.
    ASSERT_TRUE(login.restricted()) << "the test cluster's login is a superuser";
    auto as_load = login.target(admin.dbname);
    role = as_load.user;
    auto psql = [&](std::vector<std::string> args) {
      // -X ignores any psqlrc, and ON_ERROR_STOP gives a failing script a non-zero exit code. The
      // password goes through the environment, which keeps it out of the argument list.
      std::vector<std::string> argv = {pgtools::pg_tool("psql"), "-X", "-v", "ON_ERROR_STOP=1", "-h", as_load.host,
                                       "-p", as_load.port, "-U", as_load.user, "-d", as_load.dbname};
      argv.insert(argv.end(), args.begin(), args.end());
      return backup_engine::run_child(argv, {"PGPASSWORD=" + as_load.password});
    };
    // Script and call share one psql run because a pg_temp function exists only within its
    // session.
    auto escaped = psql({"-f", script, "-c", "SELECT pg_temp.escape()"});
    EXPECT_NE(escaped.exit_code, 0);
    EXPECT_NE(escaped.stderr_text.find("COPY"), std::string::npos) << escaped.stderr_text;
    for (const char* sql : {"SET SESSION AUTHORIZATION postgres", "SET ROLE postgres",
                            "SELECT pg_read_file('/etc/hostname')", "CREATE ROLE intruder SUPERUSER",
                            "ALTER SYSTEM SET work_mem = '1MB'"}) {
      // Each statement gets a psql run of its own, so a failure cannot hide whether the next would
      // have been allowed.
      auto r = psql({"-c", sql});
      EXPECT_NE(r.exit_code, 0) << sql << " ran";
    }
  }
  EXPECT_FALSE(fs::exists(marker));
  // The login object was destroyed at the end of the block, and its role must have gone with it.
  EXPECT_EQ(count("SELECT count(*) FROM pg_roles WHERE rolname = '" + role + "'"), 0) << "the role is gone";
}

}  // namespace

