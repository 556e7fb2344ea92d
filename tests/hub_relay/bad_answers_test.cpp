// The Hub's tunnel-client release feed and download against a peer answering
// badly in each named way: each is that peer's failure, in bounded time, and
// no reply is held whole.
#include <gtest/gtest.h>

#include "hub/cloudflared.h"
#include "hub/hub_fixture.h"
#include "support/bad_peer.h"
#include "support/scoped_env.h"

namespace corvance::testing {
namespace {

namespace cf = hub_cloudflared;
using Way = BadPeer::Way;

class TunnelBadAnswers : public HubTest, public ::testing::WithParamInterface<Way> {
 protected:
  BadPeer peer{GetParam()};
  ScopedEnv feed{"HUB_CLOUDFLARED_RELEASE_API", peer.url().c_str()};
  ScopedEnv unmanaged_off{"HUB_CLOUDFLARED", nullptr};
  ShortBounds short_bounds;
};

TEST_P(TunnelBadAnswers, FeedAndDownloadReportTheirPeersFailure) {
  const std::string download = peer.url("/cloudflared-linux-amd64");
  expect_peer_failures(
      GetParam(), {{"The cloudflared release feed",
                    [] { return thrown<cf::FetchError>([] { cf::latest_release_record(); }); }},
                   {"The cloudflared download server", [&] {
                      return thrown<cf::FetchError>(
                          [&] { cf::_download_verified(download, std::nullopt, std::nullopt); });
                    }}});
}

INSTANTIATE_TEST_SUITE_P(Ways, TunnelBadAnswers, ::testing::ValuesIn(BadPeer::kWays),
                         BadPeer::TestName());

}  // namespace
}  // namespace corvance::testing
