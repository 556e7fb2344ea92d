/*
 * Derives file paths from hub_db::data_dir() and hands the certificate work to tls_cert and the
 * key format to sync::seal. The sealing key is published through create_private_file and then read
 * back, so the file on disk, not the value just generated, decides which key is used. The
 * certificate functions gather names and addresses afresh on each call.
 */
#include "hub/keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/env.h"
#include "core/text.h"
#include "hub/db.h"

namespace corvance::hub_keys {

namespace fs = std::filesystem;

namespace {

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Could not read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

bool create_private_file(const std::string& path, const std::string& data) {
  fs::path target(path);
  // Placed beside the target because link() can't cross file systems: "/d/k.pem" gives
  // "/d/.k.pem.XXXXXX". mkostemp fills in the X's in place, so tmpl then names the real file.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // 0600
  if (fd < 0) throw std::runtime_error("Could not write " + path + ": " + std::strerror(errno));
  bool ok = true;
  // write() may take only part of the data, so `done` carries the position forward. Empty data
  // skips the loop and still yields an empty file.
  for (std::size_t done = 0; ok && done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // Saved now because close() and unlink() may overwrite errno before the message is built.
  int err = errno;
  ::close(fd);
  bool wrote = false;
  if (ok) {
    // link() refuses an existing name: the first writer wins, whole.
    if (::link(tmpl.c_str(), path.c_str()) == 0) wrote = true;
    else if (errno != EEXIST) ok = false, err = errno;
  }
  ::unlink(tmpl.c_str());
  if (!ok) throw std::runtime_error("Could not write " + path + ": " + std::strerror(err));
  return wrote;
}

const sync::Key& seal_private_key() {
  // Made in the main thread before any listener serves; handlers only read.
  static sync::Key cached;
  if (cached) return cached;
  std::string path = (fs::path(hub_db::data_dir()) / SEAL_KEY_FILE).string();
  // The result is ignored on purpose: if another process linked its key first, the read below
  // picks up that one.
  if (!fs::exists(path)) create_private_file(path, sync::seal::private_pem(sync::seal::new_private_key()));
  cached = sync::seal::load_private_pem(read_whole(path));
  return cached;
}

std::string seal_public_text() { return sync::seal::public_text(seal_private_key()); }

std::string cert_dir() { return (fs::path(hub_db::data_dir()) / "certs").string(); }

std::optional<std::string> lan_ip() { return tls_cert::detect_lan_ip(); }

std::vector<std::string> host_names() {
  std::vector<std::string> names{"localhost"};
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) names.emplace_back(host);
  std::string extra = env::get("HUB_TLS_HOSTNAMES").value_or("");
  std::size_t start = 0;
  // With "a, b" `start` goes 0, 2, 5 and the loop ends past size 4.
  while (start <= extra.size()) {
    std::size_t comma = extra.find(',', start);
    if (comma == std::string::npos) comma = extra.size();
    std::string item = text::trim(std::string_view(extra).substr(start, comma - start));
    if (!item.empty()) names.push_back(item);
    start = comma + 1;
  }
  return names;
}

std::vector<std::string> ip_addresses() {
  std::vector<std::string> ips{"127.0.0.1"};
  if (auto ip = lan_ip()) ips.push_back(*ip);
  return ips;
}

tls_cert::CertPaths ensure_server_cert() {
  return tls_cert::ensure_server_cert(cert_dir(), host_names(), ip_addresses(),
                                      std::chrono::system_clock::now(), CA_NAME);
}

std::optional<std::string> ca_pem() { return tls_cert::ca_pem(cert_dir()); }

std::string ca_sha256() {
  auto pem = ca_pem();
  if (!pem || pem->empty()) return "";
  return tls_cert::ca_sha256(cert_dir());
}

}  // namespace corvance::hub_keys
