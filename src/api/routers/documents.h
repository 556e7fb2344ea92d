#pragma once
// Customers' stored ID documents: capture, listing, viewing, the
// law-enforcement dossier, and the admin's encryption and retention
// controls. Mounted at /api. Every capture, view, dossier, back-fill and
// purge is audited.
#include <string>
#include <string_view>
#include <tuple>

#include "api/model.h"
#include "api/router.h"

namespace corvance::api::routers::documents {

// Whether stored ID images are encrypted at rest, and where the key comes
// from; shown on the documents' security page and the integrations page.
struct EncryptionStatusOut {
  static constexpr std::string_view model_name = "AtRestEncryption";
  bool enabled = false;
  std::string source{};
  static constexpr auto fields() {
    return std::tuple{
        field("enabled", &EncryptionStatusOut::enabled),
        field("source", &EncryptionStatusOut::source, {.description = "env, keyfile or none"})};
  }
  static constexpr ModelRules rules{.answer = true};
};

Router router();

}  // namespace corvance::api::routers::documents
