#pragma once
// How much of a provider's own error text a failed text keeps: it goes into
// the message row and the clerk's answer, and a provider (or a proxy in
// front of it) may answer with megabytes of an HTML page.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/unicode.h"

namespace corvance::sms {

inline constexpr std::size_t REPLY_DETAIL_CHARS = 300;

// The first REPLY_DETAIL_CHARS characters (code points) of the text.
inline std::string reply_detail(std::string_view text) { return unicode::cut(text, REPLY_DETAIL_CHARS); }

}  // namespace corvance::sms
