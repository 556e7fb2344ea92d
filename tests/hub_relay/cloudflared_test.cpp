// The Hub's own tunnel-client copy: versions and the state record, the
// checksum check against the release notes and the optional signature
// checker, the release query and download against fakes on loopback, the
// first install and the update with its rollback. No copy may run before
// it has been accepted.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "fakes.h"
#include "core/encoding.h"
#include "hub/cloudflared.h"
#include "hub/hub_fixture.h"
#include "hub/relay.h"
#include "hub/relay_supervisor.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace corvance::testing {
namespace {

namespace fs = std::filesystem;
namespace cf = hub_cloudflared;
using cf::Version;
using security::sha256_hex;

// The day is fixed at the 15th, so test dates differ only in year and month, the two parts the age
// cases below vary.
std::chrono::year_month_day ymd(int y, unsigned m) { return std::chrono::year(y) / std::chrono::month(m) / 15; }

TEST(CloudflaredVersion, ParseFormatAndAge) {
  struct Case {
    std::optional<std::string> text;
    std::optional<Version> want;
  };
  // A version is found anywhere in the text, but the year needs four digits and the month at most
  // two, so "2025.123.4" and "25.4.0" give nothing. Leading zeros drop out: "2025.04.1" is {2025,
  // 4, 1}, and a million zeros before a 7 still make 7. A number too large to hold gives no
  // version rather than a wrapped one.
  const Case cases[] = {{"2025.4.0", Version{2025, 4, 0}},
                        {"release-2025.10.12-beta", Version{2025, 10, 12}},
                        {"cloudflared version 2025.04.1 (built 2025-04-02)", Version{2025, 4, 1}},
                        {"2025.123.4", std::nullopt},
                        {"25.4.0", std::nullopt},
                        {"2025-04-01", std::nullopt},
                        {"", std::nullopt},
                        {std::nullopt, std::nullopt},
                        // A megabyte of output around or inside the version.
                        {std::string(1 << 20, 'x') + " 2025.4.1", Version{2025, 4, 1}},
                        {"2025.4." + std::string(1 << 20, '0') + "7", Version{2025, 4, 7}},
                        {std::string(1 << 20, '9'), std::nullopt},
                        {"2025.4." + std::string(1 << 20, '9'), std::nullopt}};
  // The message is cut to 40 characters because some inputs are a megabyte long.
  for (const auto& c : cases) EXPECT_EQ(cf::parse_version(c.text), c.want) << c.text.value_or("<none>").substr(0, 40);
  EXPECT_EQ(cf::fmt(Version{2025, 1, 0}), "2025.1.0");
  EXPECT_EQ(cf::fmt(std::nullopt), "");
  EXPECT_EQ(cf::age_months(Version{2025, 1, 0}, ymd(2026, 12)), 23);
  EXPECT_EQ(cf::age_months(Version{2025, 12, 3}, ymd(2026, 1)), 1);
  EXPECT_EQ(cf::age_months(std::nullopt, ymd(2026, 1)), std::nullopt);
}

class CloudflaredFiles : public HubTest {
 protected:
  // As a member this is in place before SetUp runs and lasts until after TearDown, so a value in
  // the developer's own environment can't switch the Hub to a client supplied by the system.
  ScopedEnv unmanaged_off{"HUB_CLOUDFLARED", nullptr};
  void SetUp() override {
    HubTest::SetUp();
    // Each test starts from an empty client folder; a copy left by an earlier test would otherwise
    // count as installed and change how many downloads are seen.
    fs::remove_all(cf::_bin_dir());
  }
};

TEST_F(CloudflaredFiles, StateMergesInFirstWrittenOrderAndACutFileReadsEmpty) {
  cf::_save({{"version", "2025.4.0"}, {"sha256", "ab"}});
  // A key that is already there keeps its place and takes the new value, while a new key goes to
  // the end. That is why "version" stays ahead of "sha256" although it is written second here.
  auto merged = cf::_save({{"last_error", "é"}, {"version", "2025.5.0"}});
  EXPECT_EQ(merged.dump(), R"({"version":"2025.5.0","sha256":"ab","last_error":"é"})");
  std::string text = read_text(cf::_state_path());
  EXPECT_EQ(text, "{\n  \"version\": \"2025.5.0\",\n  \"sha256\": \"ab\",\n  \"last_error\": \"\\u00e9\"\n}");
  // Twenty characters end inside the version string, after {, a line break and "version": "2025,
  // so the file is no longer valid JSON. The temporary stream closes at the end of the statement,
  // which puts the text on disk before state() reads it.
  std::ofstream(cf::_state_path()) << text.substr(0, 20);
  EXPECT_TRUE(cf::state().empty());
  // The panel must still get an answer from a damaged record: the version turns null and no
  // warning is made up for it.
  auto i = cf::info(ymd(2026, 12));
  EXPECT_TRUE(i["version"].is_null());
  EXPECT_EQ(i["warning"], "");
}

TEST_F(CloudflaredFiles, PanelRecordAndItsWarnings) {
  // With nothing recorded, unknown facts are null but the two texts are empty strings, so a reader
  // of the panel data must handle both forms. The comparison of the whole dump also fixes the
  // order of the keys.
  auto blank = cf::info(ymd(2026, 12));
  EXPECT_EQ(blank.dump(),
            R"({"managed":true,"installed":false,"version":null,"latest":null,"checked_at":null,)"
            R"("installed_at":null,"last_error":"","warning":""})");
  struct Case {
    std::string version;
    std::string warning;
  };
  // Seen from December 2026, 2024.12.0 is 24 months old yet gets the minimum-version text, so that
  // check comes before the age. 2025.12.0 is exactly 12 months old and already counts as over a
  // year, 2026.2.5 at 10 months gets the early notice, and 2026.3.0 at 9 months gets none. An
  // empty version gives no warning.
  const Case cases[] = {
      {"2024.12.0", "cloudflared 2024.12.0 is below the minimum this Hub accepts (2025.1.0)."},
      {"2025.12.0",
       "cloudflared 2025.12.0 is over a year old -- Cloudflare no longer supports it and remote stores may "
       "stop connecting. Updating keeps failing; see the problem below."},
      {"2026.2.5", "cloudflared 2026.2.5 is 10 months old; Cloudflare stops supporting it at 12."},
      {"2026.3.0", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    cf::_save({{"version", c.version}});
    EXPECT_EQ(cf::info(ymd(2026, 12))["warning"], c.warning) << c.version;
  }
  // A value of nothing but spaces counts as not set, so the Hub still manages its own copy.
  ScopedEnv given("HUB_CLOUDFLARED", "   ");
  EXPECT_TRUE(cf::managed());
  ScopedEnv given2("HUB_CLOUDFLARED", "/opt/cloudflared");
  EXPECT_FALSE(cf::managed());
  // For a client supplied by the system, "installed" is null and not false: the Hub makes no
  // statement about a copy it doesn't manage.
  EXPECT_TRUE(cf::info()["installed"].is_null());
}

// Fakes of the outside world: the release API (whose notes list the
// assets' checksums), the download, an optional signature checker, and
// copies of the client that log every time they run.
class CloudflaredInstall : public CloudflaredFiles {
 protected:
  // Must stay ahead of checker, whose initializer uses it; members are initialized in the order
  // they are declared.
  fs::path dir = fresh_scratch_dir("cf-install");
  std::string checker = (dir / "checker").string();
  // The checker is off unless a test names it, so by default a copy is accepted on its checksum
  // alone.
  ScopedEnv checker_env{"HUB_CLOUDFLARED_CHECKER", nullptr};
  LoopbackServer github;
  // Held by pointer because its value, the address of the fake server, is only known once the
  // server has started in SetUp.
  std::unique_ptr<ScopedEnv> api_env;
  // The JSON the fake release API serves. While it is empty the API answers 503, which is how
  // tests put the release list out of reach.
  std::string release;
  // Bodies served under /dl/, keyed by the name in the address; a name not listed here answers
  // 404.
  std::map<std::string, std::string> files;
  // Both counters are atomic because the server's handlers raise them on its own threads while the
  // test thread reads them.
  std::atomic<int> downloads{0};
  std::atomic<int> loops{0};

  void SetUp() override {
    CloudflaredFiles::SetUp();
    // Accepts a file holding the marker line; logs each path it examines.
    write_script(checker, "printf '%s\\n' \"$QX_VERIFY_PATH\" >> " + (dir / "checked.log").string() +
                              "\nif grep -q SIGNED-BY-CLOUDFLARE \"$QX_VERIFY_PATH\"; then\n"
                              "  echo '{\"status\":\"Valid\",\"subject\":\"CN=Cloudflare, O=\\\"Cloudflare, "
                              "Inc.\\\", C=US\"}'\nelse\n  echo '{\"status\":\"NotSigned\",\"subject\":\"\"}'\nfi\n");
    github.http.Get("/repos/cloudflare/cloudflared/releases/latest",
                    [this](const httplib::Request&, httplib::Response& res) {
                      // The string is read anew on each request, so a test can change the
                      // published release between two calls without touching the server.
                      if (release.empty()) res.status = 503;
                      else res.set_content(release, "application/json");
                    });
    github.http.Get(R"(/dl/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the lookup, so a request that ends in 404 counts as well. A redirect counts
      // only once it arrives here.
      ++downloads;
      auto it = files.find(req.matches[1]);
      if (it == files.end()) res.status = 404;
      else res.set_content(it->second, "application/octet-stream");
    });
    github.http.Get(R"(/moved/(.+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("/dl/" + std::string(req.matches[1]));
    });
    // /hops/N/x takes N more redirects to reach /dl/x; /loop, for ever.
    github.http.Get(R"(/hops/(\d+)/(.+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      const std::string name = req.matches[2];
      // /hops/0/x still redirects, to /dl/x, so the whole chain is one longer than N: /hops/4/good
      // passes through 3, 2, 1 and 0 and then /dl/good, which is five redirects.
      res.set_redirect(left > 0 ? "/hops/" + std::to_string(left - 1) + "/" + name : "/dl/" + name);
    });
    github.http.Get("/loop", [this](const httplib::Request&, httplib::Response& res) {
      ++loops;
      res.set_redirect("/loop");
    });
    github.start();
    api_env = std::make_unique<ScopedEnv>("HUB_CLOUDFLARED_RELEASE_API", github.url().c_str());
  }

  // A copy of the client: reports `version`, logs each run to ran.log.
  std::string copy(const std::string& version, bool signed_ = true) {
    // The marker is a shell comment, so signed and unsigned copies behave alike and differ only in
    // their bytes and in what the checker answers. Logging the arguments lets a test tell a run
    // for --version from a real start.
    return std::string(signed_ ? "# SIGNED-BY-CLOUDFLARE\n" : "") + "echo \"$@\" >> " + (dir / "ran.log").string() +
           "\necho 'cloudflared version " + version + " (built 2025-01-01-0000 UTC)'\n";
  }
  // Publishes `content` as the release's Linux build, its checksum listed in
  // the notes unless `notes` says otherwise.
  void publish(const std::string& tag, const std::string& name, const std::string& content,
               const std::string& route = "dl", std::optional<std::string> notes = std::nullopt) {
    // The same first line that write_script adds, so a copy published here and one installed from
    // the same content are byte for byte equal and share a digest.
    files[name] = "#!/bin/sh\n" + content;
    // The default notes put another build's digest ahead of the right one; taking the first digest
    // found would make every default download fail its check.
    if (!notes)
      notes = "### SHA256 Checksums:\n```\ncloudflared-linux-arm64: " + std::string(64, 'a') + "\n" + cf::ASSET +
              ": " + sha256_hex(files[name]) + "\n```\n";
    // The list holds two traps: another build comes first, and the wanted name appears twice. A
    // correct query skips the first and takes the earlier of the two matches, since /dl/wrong and
    // /dl/second have no file behind them.
    release = api::Json{{"tag_name", tag},
                        {"body", *notes},
                        {"assets", api::Json::array({{{"name", "cloudflared-linux-arm64"},
                                                      {"browser_download_url", github.url("/dl/wrong")}},
                                                     {{"name", cf::ASSET},
                                                      {"browser_download_url", github.url("/" + route + "/" + name)}},
                                                     {{"name", cf::ASSET},
                                                      {"browser_download_url", github.url("/dl/second")}}})}}
                  .dump();
  }
  // A copy accepted earlier: in place, with its digest in the record.
  void install_active(const std::string& content) {
    write_script(cf::active_path(), content);
    // Only the digest is recorded, not a version, so code that needs the version of this copy has
    // to find it out for itself.
    cf::_save({{"sha256", cf::_sha256(cf::active_path())}});
  }
  // A log that doesn't exist reads as an empty string, so "" means that no copy has run.
  std::string ran() { return read_text(dir / "ran.log"); }
};

TEST_F(CloudflaredInstall, SignatureCheckerReadsOnlyStatusAndSigner) {
  ScopedEnv configured("HUB_CLOUDFLARED_CHECKER", checker.c_str());
  // A name full of characters that a shell would expand or split. It reaches the checker through
  // an environment variable, where none of them has a meaning, and the file itself needn't exist
  // for this test.
  fs::path odd = dir / "it's $HOME; [a]*\"b\".bin";
  struct Case {
    std::string answer;
    bool ok;
    std::string detail;
  };
  std::string long_subject = "CN=" + std::string(100, 'z');
  // The status is compared exactly, so "valid" in lower case is refused, and the signer has to
  // stand in the O= part: the same name under CN= is not enough. No output at all counts as a
  // missing status, while output that isn't JSON has its own message. A foreign subject is cut to
  // 80 characters, here "CN=" and 77 of the 100 letters z.
  const Case cases[] = {
      {R"({"status":"Valid","subject":"CN=x, O=\"Cloudflare, Inc.\""})", true, "valid, signed by Cloudflare, Inc."},
      {R"({"status":"valid","subject":"O=\"Cloudflare, Inc.\""})", false, "signature status is valid"},
      {"", false, "signature status is missing"},
      {R"({"status":"Valid","subject":"CN=\"Cloudflare, Inc.\""})", false,
       "signed by someone other than Cloudflare (CN=\"Cloudflare, Inc.\")"},
      {R"({"status":"Valid","subject":")" + long_subject + R"("})", false,
       "signed by someone other than Cloudflare (" + long_subject.substr(0, 80) + ")"},
      {"Get-AuthenticodeSignature: not here", false, "couldn't check the signature (output not JSON)"},
  };
  for (const auto& c : cases) {
    // The answer goes through a file that the script prints with cat, so its quotes and
    // backslashes need no escaping inside the script.
    std::ofstream(dir / "answer") << c.answer;
    write_script(checker, "printf '%s' \"$QX_VERIFY_PATH\" > " + (dir / "seen").string() + "\ncat " +
                              (dir / "answer").string() + "\n");
    EXPECT_EQ(cf::verify_signature(odd.string()), std::make_pair(c.ok, c.detail)) << c.answer;
    EXPECT_EQ(read_text(dir / "seen"), odd.string());
  }
  // The variable is meant for the checker's process alone and must not stay behind in the
  // environment of the Hub.
  EXPECT_EQ(std::getenv("QX_VERIFY_PATH"), nullptr);
  {
    // A checker that is configured but can't be started refuses the copy; it must not be treated
    // as if none were configured.
    ScopedEnv missing("HUB_CLOUDFLARED_CHECKER", (dir / "no-checker").c_str());
    EXPECT_EQ(cf::verify_signature(odd.string()),
              std::make_pair(false, std::string("couldn't check the signature (start failure)")));
  }
  ScopedEnv blank("HUB_CLOUDFLARED_CHECKER", "  ");
  EXPECT_EQ(cf::checker(), std::nullopt);
}

TEST(CloudflaredChecksum, ReadsTheAssetsLineFromTheNotes) {
  std::string hex(64, 'c'), other(64, 'd');
  std::string upper = "ABCDEF" + std::string(58, '0');
  struct Case {
    std::string notes;
    std::optional<std::string> want;
  };
  // Both layouts count, name before digest and digest before name, and the digest comes back in
  // lower case. The name must match exactly, including case, so neither the .deb file nor
  // "Cloudflared-Linux-Amd64" counts. A digest of 63 digits is ignored. The same digest listed
  // twice is fine, but two different ones for the asset give no answer, since neither can be
  // preferred. The megabyte lines must not upset the reading of a good line beside them.
  const Case cases[] = {
      {"### SHA256 Checksums:\n```\ncloudflared-linux-arm64: " + other + "\ncloudflared-linux-amd64: " + hex +
           "\n```",
       hex},
      {"- `cloudflared-linux-amd64`: " + upper + "\r\n", "abcdef" + std::string(58, '0')},
      {hex + "  cloudflared-linux-amd64\n" + other + "  cloudflared-linux-amd64.deb\n", hex},
      {"cloudflared-linux-amd64.deb: " + hex + "\nCloudflared-Linux-Amd64: " + hex, std::nullopt},
      {"cloudflared-linux-amd64: " + hex.substr(1), std::nullopt},
      {"cloudflared-linux-amd64: " + hex + "\ncloudflared-linux-amd64: " + other, std::nullopt},
      {"cloudflared-linux-amd64: " + hex + "\n" + hex + " cloudflared-linux-amd64", hex},
      {"", std::nullopt},
      // Lines of a megabyte: a name, a gap, a digest, a file name.
      {std::string(1 << 20, 'c') + ": " + other + "\ncloudflared-linux-amd64: " + hex, hex},
      {"cloudflared-linux-amd64:" + std::string(1 << 20, ' ') + hex, hex},
      {hex + std::string(1 << 20, '\t') + "*cloudflared-linux-amd64", hex},
      {std::string(1 << 20, 'a') + " cloudflared-linux-amd64", std::nullopt},
      {hex + "  " + std::string(1 << 20, 'x') + "\n" + hex + "  cloudflared-linux-amd64", hex},
  };
  for (const auto& c : cases) EXPECT_EQ(cf::published_sha256(c.notes), c.want) << c.notes.substr(0, 200);
}

TEST_F(CloudflaredInstall, ReleaseQueryPicksTheExactAssetAndRefusesRedirects) {
  publish("2025.4.0", "a", copy("2025.4.0"));
  auto rel = cf::latest_release_record();
  EXPECT_EQ(rel.version, (Version{2025, 4, 0}));
  EXPECT_EQ(rel.address, github.url("/dl/a"));
  EXPECT_EQ(rel.sha256, sha256_hex(files["a"]));
  EXPECT_EQ(cf::latest_release(), std::make_pair(Version{2025, 4, 0}, github.url("/dl/a")));

  // An asset with the right name isn't enough: the tag has to parse as a version too, and
  // "nightly" fails with the same message as a missing build.
  release = R"({"tag_name":"nightly","assets":[{"name":"cloudflared-linux-amd64","browser_download_url":"x"}]})";
  try {
    cf::latest_release();
    ADD_FAILURE();
  } catch (const cf::FetchError& e) {
    EXPECT_STREQ(e.what(), "the latest cloudflared release has no Linux build listed");
  }
  // Asset names are compared with case, so this list has no usable build.
  release = R"({"tag_name":"2025.4.0","assets":[{"name":"Cloudflared-Linux-Amd64","browser_download_url":"x"}]})";
  EXPECT_THROW(cf::latest_release(), cf::FetchError);
  // Notes that aren't text only cost the checksum. The release is still reported, and the missing
  // digest leads to a refusal later, at the download.
  release = R"({"tag_name":"2025.4.0","body":7,"assets":[{"name":"cloudflared-linux-amd64",)"
            R"("browser_download_url":"x"}]})";
  EXPECT_EQ(cf::latest_release_record().sha256, std::nullopt);
  // The query path is added to this base, so the request goes to an address that the fake answers
  // with a redirect instead of a release.
  ScopedEnv moved("HUB_CLOUDFLARED_RELEASE_API", github.url("/moved").c_str());
  EXPECT_THROW(cf::latest_release(), cf::FetchError);
}

// Every refusal deletes the staged file before anything ran it.
TEST_F(CloudflaredInstall, DownloadNeverRunsACopyThatFailsItsCheck) {
  files["good"] = "#!/bin/sh\n" + copy("2025.4.0");
  files["unsigned"] = "#!/bin/sh\n" + copy("2025.4.0", false);
  std::string good = sha256_hex(files["good"]), unsigned_copy = sha256_hex(files["unsigned"]);
  struct Case {
    const char* file;
    std::optional<std::string> published;
    bool with_checker;
    std::string refusal;
  };
  // The second case serves one file with the digest of the other, a plain mismatch. In the third
  // the digest is right and only the checker objects, which shows that a matching checksum doesn't
  // outweigh a configured checker.
  const Case cases[] = {
      {"good", std::nullopt, false, "couldn't check the signature (no checksum published)"},
      {"good", unsigned_copy, false, "couldn't check the signature (checksum mismatch)"},
      {"unsigned", unsigned_copy, true, "signature status is NotSigned"},
  };
  for (const auto& c : cases) {
    // Declared outside the if so that the setting lasts through the download and is undone at the
    // end of each round.
    std::optional<ScopedEnv> configured;
    if (c.with_checker) configured.emplace("HUB_CLOUDFLARED_CHECKER", checker.c_str());
    try {
      cf::_download_verified(github.url(std::string("/dl/") + c.file), Version{2025, 4, 0}, c.published);
      ADD_FAILURE() << c.refusal;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "downloaded cloudflared refused: " + c.refusal);
    }
    // A refused file left in the staging place could later be taken for a checked one.
    EXPECT_FALSE(fs::exists(cf::_staging_path())) << c.refusal;
  }
  EXPECT_EQ(ran(), "");  // no copy ran, not even for its version

  try {
    // The digest matches here, so the copy may run, and only its own answer gives it away: it
    // reports 2025.4.0 where 2025.5.0 was asked for. The address also shows that downloads follow
    // redirects.
    cf::_download_verified(github.url("/moved/good"), Version{2025, 5, 0}, good);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "downloaded cloudflared reports version 2025.4.0, expected 2025.5.0");
  }
  EXPECT_FALSE(fs::exists(cf::_staging_path()));

  // Remains of an interrupted download must be replaced, not added to; the comparison of the whole
  // file further down would show any leftover text.
  std::ofstream(cf::_staging_path()) << "left over";
  {
    // A configured checker runs in addition to the checksum.
    ScopedEnv configured("HUB_CLOUDFLARED_CHECKER", checker.c_str());
    EXPECT_EQ(cf::_download_verified(github.url("/moved/good"), Version{2025, 4, 0}, good), good);
    // The checker has to examine the staged file, before it is moved to where the Hub runs it.
    EXPECT_NE(read_text(dir / "checked.log").find(cf::_staging_path()), std::string::npos);
  }
  EXPECT_EQ(read_text(cf::_staging_path()), files["good"]);
  // The staged file accepted just above is still there, so this also shows that a failed download
  // leaves no older staged copy behind.
  EXPECT_THROW(cf::_download_verified(github.url("/dl/missing"), std::nullopt, good), cf::FetchError);
  EXPECT_FALSE(fs::exists(cf::_staging_path()));
}

TEST_F(CloudflaredInstall, DownloadFollowsFiveRedirectsAndNoMore) {
  files["good"] = "#!/bin/sh\n" + copy("2025.4.0");
  const std::string good = sha256_hex(files["good"]);
  EXPECT_EQ(cf::_download_verified(github.url("/hops/4/good"), Version{2025, 4, 0}, good), good);
  const std::string refusal = "cloudflared download failed: The cloudflared download server redirected too many times";
  // /hops/5/good needs six redirects, one more than allowed, although a good file waits at its
  // end; /loop would never end without the limit.
  for (const char* path : {"/hops/5/good", "/loop"}) {
    try {
      cf::_download_verified(github.url(path), Version{2025, 4, 0}, good);
      ADD_FAILURE() << path;
    } catch (const cf::FetchError& e) {
      EXPECT_EQ(e.what(), refusal) << path;
    }
    EXPECT_FALSE(fs::exists(cf::_staging_path())) << path;
  }
  EXPECT_EQ(loops, 6) << "the first request and five redirects followed";
}

TEST_F(CloudflaredInstall, FirstInstallAndARefusedActiveCopyIsReplaced) {
  publish("2025.4.0", "good", copy("2025.4.0"));
  EXPECT_EQ(cf::ensure_present(), cf::active_path());
  auto st = cf::state();
  EXPECT_EQ(st["version"], "2025.4.0");
  EXPECT_EQ(st["latest"], "2025.4.0");
  EXPECT_EQ(st["last_error"], "");
  EXPECT_EQ(st["sha256"], sha256_hex(files["good"]));
  EXPECT_EQ(downloads, 1);
  // The file still has the recorded digest, so it is accepted without a download and without being
  // run; the log at the end of this test has no line for this call.
  EXPECT_EQ(cf::ensure_present(), cf::active_path());  // accepted again, nothing fetched
  EXPECT_EQ(downloads, 1);

  // The installed copy altered: refused, deleted, and a fresh one fetched.
  std::string altered = copy("2025.4.0") + "# altered\n";
  // The altered copy reports the same version as before. Only the digest in the record can tell it
  // apart.
  write_script(cf::active_path(), altered);
  EXPECT_EQ(cf::ensure_present(), cf::active_path());
  EXPECT_EQ(downloads, 2);
  EXPECT_EQ(read_text(cf::active_path()), files["good"]);
  // The successful install clears the note about the refused copy, so the panel doesn't go on
  // showing a problem that is solved.
  EXPECT_EQ(cf::state()["last_error"], "");

  // Again, with a release that lists no checksum: nothing is installed.
  write_script(cf::active_path(), altered);
  publish("2025.4.0", "good", copy("2025.4.0"), "dl", "Bug fixes.");
  try {
    cf::ensure_present();
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "downloaded cloudflared refused: couldn't check the signature (no checksum published)");
  }
  // The altered copy is gone even though nothing could replace it: having no client is preferred
  // to keeping one that failed its check.
  EXPECT_FALSE(fs::exists(cf::active_path()));
  EXPECT_FALSE(fs::exists(cf::_staging_path()));
  // The two failures are reported apart. The record tells why the installed copy was refused,
  // while the exception carries the reason the download failed.
  EXPECT_EQ(cf::state()["last_error"],
            "installed copy refused (couldn't check the signature (checksum mismatch)); downloading a fresh one");
  EXPECT_EQ(ran(), "--version\n--version\n");  // the two accepted downloads, nothing else

  ScopedEnv given("HUB_CLOUDFLARED", "/opt/cloudflared");
  try {
    cf::ensure_present();
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "cloudflared is supplied by the system here, not managed by the Hub");
  }
}

// A copy found without a recorded digest (placed by hand, or the record
// lost) is adopted only when it is the latest release's published build.
TEST_F(CloudflaredInstall, AdoptsACopyWithoutARecordOnlyWhenItIsThePublishedBuild) {
  publish("2025.6.1", "current", copy("2025.6.1"));
  write_script(cf::active_path(), copy("2025.6.1"));
  // This makes a record that has no digest. Its "latest" differs from the published release on
  // purpose, to show below that adopting a copy leaves that field alone.
  cf::_save({{"latest", "2025.7.0"}});
  EXPECT_EQ(cf::ensure_present(), cf::active_path());
  auto st = cf::state();
  EXPECT_EQ(st["version"], "2025.6.1");
  EXPECT_EQ(st["sha256"], sha256_hex(files["current"]));
  EXPECT_EQ(st["latest"], "2025.7.0");
  // The bytes on disk already match the published checksum, so the copy is adopted where it is and
  // nothing is fetched.
  EXPECT_EQ(downloads, 0);

  struct Case {
    std::string release_body;  // empty: the release API fails
    std::string refusal;
  };
  const Case cases[] = {
      {"", "release record unreadable"},
      {"{not json", "release record unreadable"},
      {"notes", "no checksum published"},
      {"other", "checksum mismatch"},
  };
  for (const auto& c : cases) {
    // The record must go in each round: a stored digest would decide the check, and the release
    // would not be asked.
    fs::remove(cf::_state_path());
    // The extra line changes the digest but not the reported version, so the "other" case ends in
    // a mismatch against the properly published build.
    write_script(cf::active_path(), copy("2025.6.1") + "# by hand\n");
    publish("2025.6.1", "current", copy("2025.6.1"), "dl", 
            c.release_body == "notes" ? std::optional<std::string>("Bug fixes.") : std::nullopt);
    // Applied after publish, which has just filled in a valid release. An empty text makes the API
    // answer 503 and "{not json" is served as it stands; both end in the same refusal.
    if (c.release_body.empty() || c.release_body[0] == '{') release = c.release_body;
    EXPECT_EQ(cf::verify_installed(cf::active_path()),
              std::make_pair(false, "couldn't check the signature (" + c.refusal + ")"))
        << c.refusal;
  }
  EXPECT_EQ(ran(), "--version\n");  // only the adopted copy, for its version
}

TEST_F(CloudflaredInstall, UpdateDecisionsAndOutcomes) {
  int swaps = 0;
  bool healthy = true;
  bool raise = false;
  // Stands in for the real swap and shows what is expected of one: it calls apply to put the new
  // copy in place, calls rollback itself when the copy isn't healthy, and returns whether the new
  // copy stays. If it throws after apply, the rollback is left to the caller.
  cf::Swap swap = [&](const std::function<void()>& apply, const std::function<void()>& rollback) {
    ++swaps;
    apply();
    if (raise) throw std::runtime_error("tunnel would not stop");
    if (!healthy) rollback();
    return healthy;
  };
  // Current and at least the minimum: nothing downloaded.
  install_active(copy("2025.4.0"));
  publish("2025.4.0", "same", copy("2025.4.0"));
  auto st = cf::check_for_update(swap);
  EXPECT_EQ(downloads, 0);
  EXPECT_EQ(swaps, 0);
  EXPECT_EQ(st["version"], "2025.4.0");
  EXPECT_EQ(st["latest"], "2025.4.0");

  // A newer release that is swapped in.
  publish("2025.5.0", "newer", copy("2025.5.0"));
  st = cf::check_for_update(swap);
  EXPECT_EQ(swaps, 1);
  EXPECT_EQ(st["version"], "2025.5.0");
  EXPECT_EQ(st["previous"], "2025.4.0");
  EXPECT_EQ(st["last_error"], "");
  EXPECT_EQ(read_text(cf::active_path()), files["newer"]);
  // The replaced copy is kept whole beside the new one, which is what a rollback puts back.
  EXPECT_EQ(read_text(cf::_previous_path()), "#!/bin/sh\n" + copy("2025.4.0"));

  // Not healthy: the old copy is back and the record says what runs.
  publish("2025.6.0", "bad", copy("2025.6.0"));
  healthy = false;
  st = cf::check_for_update(swap);
  EXPECT_EQ(st["last_error"], "cloudflared 2025.6.0 didn't reconnect; kept 2025.5.0");
  EXPECT_EQ(st["version"], "2025.5.0");
  // The digest has to return together with the file. Had the record kept that of 2025.6.0, the
  // restored copy would be refused at the next check as altered.
  EXPECT_EQ(st["sha256"], sha256_hex(files["newer"]));
  EXPECT_EQ(read_text(cf::active_path()), files["newer"]);

  // The swap raising: rolled back by the check itself.
  healthy = true;
  raise = true;
  // 2025.6.0 is still the published release and is tried again: the failure before doesn't bar it,
  // and the swap count goes from 2 to 3.
  st = cf::check_for_update(swap);
  EXPECT_EQ(st["last_error"], "update to 2025.6.0 failed and was rolled back: tunnel would not stop");
  EXPECT_EQ(read_text(cf::active_path()), files["newer"]);
  EXPECT_EQ(swaps, 3);

  // A release whose notes give another digest: refused, nothing swapped.
  raise = false;
  publish("2025.7.0", "tampered", copy("2025.7.0"), "dl", "cloudflared-linux-amd64: " + std::string(64, 'e'));
  st = cf::check_for_update(swap);
  EXPECT_EQ(st["last_error"], "downloaded cloudflared refused: couldn't check the signature (checksum mismatch)");
  EXPECT_EQ(read_text(cf::active_path()), files["newer"]);
  // Still 3: the refusal comes before the swap, so a running tunnel isn't disturbed by a bad
  // download.
  EXPECT_EQ(swaps, 3);

  // An active copy altered since it was accepted doesn't run, not even for
  // its version; it counts as no version and is replaced.
  write_script(cf::active_path(), "echo altered >> " + (dir / "ran.log").string() + "\necho 2025.9.0\n");
  publish("2025.7.0", "fresh", copy("2025.7.0"));
  st = cf::check_for_update(swap);
  EXPECT_EQ(st["version"], "2025.7.0");
  // The copy that was replaced had no accepted version, so there is none to name as the previous
  // one.
  EXPECT_EQ(st["previous"], "");
  EXPECT_EQ(st["sha256"], sha256_hex(files["fresh"]));
  EXPECT_EQ(ran().find("altered"), std::string::npos);

  // The release list out of reach.
  release.clear();
  st = cf::check_for_update(swap);
  EXPECT_EQ(st["last_error"], "couldn't check for updates (bad status)");
  ScopedEnv given("HUB_CLOUDFLARED", "/opt/cloudflared");
  // With a client supplied by the system the answer holds nothing but this flag, and the swap
  // isn't called.
  EXPECT_EQ(cf::check_for_update(swap).dump(), R"({"managed":false})");
}

TEST_F(CloudflaredInstall, BelowTheMinimumIsReplacedEvenByTheSameRelease) {
  // 2024.12.0 is below the minimum of 2025.1.0, and the release offers nothing newer. An equal
  // version normally means no download, but here the minimum outweighs that rule.
  install_active(copy("2024.12.0"));
  publish("2024.12.0", "old", copy("2024.12.0"));
  int swaps = 0;
  cf::Swap swap = [&](const std::function<void()>& apply, const std::function<void()>&) {
    ++swaps;
    apply();
    return true;
  };
  cf::check_for_update(swap);
  // The replacement is still below the minimum, so the second check fetches and swaps once more,
  // which makes two of each.
  cf::check_for_update(swap);
  EXPECT_EQ(swaps, 2);
  EXPECT_EQ(downloads, 2);
}

// The real swap under a running tunnel: a new copy that never registers is
// stopped, the old one put back and started again; one that registers stays.
TEST_F(CloudflaredInstall, UpdateUnderARunningTunnelKeepsOnlyACopyThatReconnects) {
  // Shortens the unit the Hub's waits are built on from 1000 to 10 milliseconds, so waiting for a
  // copy that never registers doesn't hold up the test. The last line puts it back because later
  // tests in the same process share it.
  cf::set_second(std::chrono::milliseconds(10));
  // Both kinds answer --version, so both pass the download's check and differ only once started as
  // a tunnel. They ignore TERM, so stopping one takes more than a polite request, and the
  // "Registered tunnel connection" line is what the relay takes as being connected.
  auto tunnel_copy = [](const std::string& version, bool registers) {
    return "# SIGNED-BY-CLOUDFLARE\nif [ \"$1\" = --version ]; then echo " + version + "; exit 0; fi\n" +
           "trap '' TERM\n" + (registers ? "echo 'INF Registered tunnel connection'\n" : "") +
           "while :; do sleep 1; done\n";
  };
  install_active(tunnel_copy("2025.4.0", true));
  hub_relay::start("quick");
  // An assertion that ends the test, since an update under a running tunnel means nothing unless
  // the old copy has connected first.
  ASSERT_TRUE(eventually([] { return hub_relay::RELAY.connected_at.get().has_value(); }));

  publish("2025.5.0", "silent", tunnel_copy("2025.5.0", false));
  auto st = cf::check_for_update(hub_relay::swap_binary);
  EXPECT_EQ(st["last_error"], "cloudflared 2025.5.0 didn't reconnect; kept 2025.4.0");
  EXPECT_EQ(read_text(cf::active_path()), "#!/bin/sh\n" + tunnel_copy("2025.4.0", true));
  EXPECT_EQ(hub_relay::RELAY.mode.get(), "quick");
  // The old copy is started again as a new process, so its connection has to be waited for; the
  // file being back is not enough.
  EXPECT_TRUE(eventually([] { return hub_relay::RELAY.connected_at.get().has_value(); }));

  publish("2025.6.0", "good", tunnel_copy("2025.6.0", true));
  st = cf::check_for_update(hub_relay::swap_binary);
  EXPECT_EQ(st["version"], "2025.6.0");
  // Not 2025.5.0: that copy was rolled back, so 2025.4.0 is the one that was really replaced.
  EXPECT_EQ(st["previous"], "2025.4.0");
  EXPECT_EQ(st["last_error"], "");
  EXPECT_TRUE(hub_relay::running());
  hub_relay::stop();
  cf::set_second(std::chrono::milliseconds(1000));
}

// The real swap with remote access off: healthy means the new copy answers
// --version; one that doesn't is rolled back.
TEST_F(CloudflaredInstall, SwapWithTheRelayOffTestsOnlyTheNewCopysVersion) {
  hub_relay::stop();
  install_active(copy("2025.4.0"));
  // This copy exits normally but sends its version to /dev/null. Its version therefore reads as
  // none, which is printed as an empty string in the message below.
  publish("2025.5.0", "mute", "# SIGNED-BY-CLOUDFLARE\necho 2025.5.0 >/dev/null\n");
  auto st = cf::check_for_update(hub_relay::swap_binary);
  // The download's own version check refuses a copy that reports nothing.
  EXPECT_EQ(st["last_error"], "downloaded cloudflared reports version , expected 2025.5.0");

  publish("2025.5.0", "ok", copy("2025.5.0"));
  st = cf::check_for_update(hub_relay::swap_binary);
  EXPECT_EQ(st["version"], "2025.5.0");
  // A swap with remote access off must leave it off, and not start a tunnel only because a new
  // copy has arrived.
  EXPECT_EQ(hub_relay::RELAY.mode.get(), "off");
  EXPECT_FALSE(hub_relay::running());
}

}  // namespace
}  // namespace corvance::testing
