#pragma once
// The browser-hardening headers, written from this one place onto every
// answer: the application's and the transport's own refusals (a 413, a 408,
// a 431, a 503) alike, so that no answer of the server goes out without
// them.
#include "api/http.h"

namespace corvance::api {

// Which of them a server sends; each application says so for its own
// answers and the transport's refusals follow it.
struct Hardening {
  bool headers = true;  // nosniff, frame denial, no referrer
  bool hsts = true;     // Strict-Transport-Security, on HTTPS only
};

// Sets each header the answer does not carry yet (an answer that set its
// own value keeps it); HSTS only when `https`.
void add_hardening_headers(Headers& headers, bool https, const Hardening& what = {});

}  // namespace corvance::api
