#pragma once
// The documentation pages beside /openapi.json. /docs is Swagger UI from the
// copy Debian's python3-flasgger installs (its ui3/static folder), served by
// this server so the page works on a LAN with no internet; /redoc is a
// reference page of our own that renders the description in the browser
// from a copy of it carried in the page.
#include <filesystem>
#include <optional>
#include <string>

namespace corvance::api::docs {

// The Swagger UI folder (SWAGGER_UI_DIR, else python3-flasgger's), looked
// for once; nullopt when it isn't installed.
const std::optional<std::filesystem::path>& swagger_ui_dir();

// One of the few Swagger UI files the page loads, by name; nullopt for any
// other name or when Swagger UI is absent.
std::optional<std::filesystem::path> swagger_file(const std::string& name);

// GET /docs: Swagger UI on /openapi.json, or a page that says it is missing.
std::string swagger_page(const std::string& title);

// The description as the reference page is given it: each operation's
// answers that refer to components/responses written out in place, so
// every error answer carries its description and shape where it stands.
std::string reference_document(const std::string& openapi_json);

// GET /redoc: the reference page, with that document inside it.
std::string reference_page(const std::string& title, const std::string& openapi_json);

}  // namespace corvance::api::docs
