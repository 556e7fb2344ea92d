#pragma once
// Every outside service a shop route calls, faked on loopback, each
// answering as its service does and at the most its client reads (the
// reply cap its client reads against): the fields the client reads, and the
// rest of the cap a list of empty texts or empty elements, the shape that
// parses into the most for its size. The eBay seller's four lists of
// policies and locations are lists of entries, each just under the cap.
#include <httplib.h>

#include <string>

namespace corvance::testing::sweep {

// The fakes, on `http`: every service's address in the server's
// environment names it (LeadsOnline at /leads, eBay's GraphQL at /graphql).
void serve_outside(httplib::Server& http);

// The shop's accounts with the services, in the shard's database, so a
// route that calls one does: Claude (by the server's environment), eBay's
// app and the gold price service, and with `one_by_one` Twilio and textbee
// (with the customer's consent to texts) and LeadsOnline. A shard of a
// year's rows leaves those three unset: its reminder pass would text every
// due loan of the year, and its submission send every unreported ticket,
// one call each, far past any time a test has (they stop once their list
// is read). `outside` is the fakes' address.
void set_up_outside(const std::string& outside, bool one_by_one, long long customer_id);

}  // namespace corvance::testing::sweep
