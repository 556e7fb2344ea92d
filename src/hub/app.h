#pragma once
// The Hub's two web applications, each built once and shared by every
// listener that serves it:
// - app: the console application (store API under /api/link, console API
//   under /api/hub, health, API docs, the console front end), with three
//   security headers on every answer and the remote-access hooks;
// - link_app: the relay origin (store API and its own health only), which
//   is all that remote access exposes.
#include <filesystem>
#include <functional>
#include <optional>

#include "api/app.h"
#include "api/router.h"

namespace corvance::hub_app {

struct Parts {
  api::Router link = {};   // the store API, mounted on both applications
  api::Router admin = {};  // the console API, console application only
  api::Router relay_admin = {};  // the console's remote-access routes, under /api/hub
  // Start-up hook of the console application (remote access); run once per
  // process however many listeners serve it.
  std::function<void()> start_relay = {};
  // The console front end; default hub/frontend/dist beside the executable.
  std::optional<std::filesystem::path> frontend_dist = {};
};

api::App build_app(const Parts& parts = {});
api::App build_link_app(const Parts& parts = {});

const api::App& app();
const api::App& link_app();

}  // namespace corvance::hub_app
