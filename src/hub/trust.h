#pragma once
// The Hub's trust listener: plain HTTP on the LAN serving only the page
// "/trust" (with the CA's fingerprint to compare against the console) and
// the CA download "/ca.crt"; every other GET is sent on to the same path on
// the Hub's HTTPS address (308, query dropped). Nothing is cached.
#include <string>

#include "api/app.h"

namespace corvance::hub_trust {

// "https://<host>:<HUB_PORT>". The host is the request's Host header without
// its port, lower-cased, when that is a plain host name or address (with an
// optional port); otherwise "localhost".
std::string _https_url(const std::string& host_header);
// The CA's SHA-256 as upper-case hex pairs separated by spaces; empty
// without a CA.
std::string _fingerprint_pairs();
// Points at the console only while the Hub hands out its pages.
std::string _page(const std::string& host_header);
// Whether the console application serves the built console front end, as
// decided when it was assembled; false until then.
void set_console_served(bool served);

api::App build_trust_app();
const api::App& trust_app();

}  // namespace corvance::hub_trust
