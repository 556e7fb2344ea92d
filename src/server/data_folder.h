#pragma once
// The one folder that a shop's install keeps: the private database cluster
// (scripts/run's), the certificate authority and server certificate,
// backups, the at-rest key, the token-signing key, LEADS exports and the
// store link's identity. Each place can still be set on its own; a variable
// that is set wins.
//
//   <data>/pg             the private PostgreSQL cluster (scripts/pg)
//   <data>/database.env   the private database's address and password (scripts/run)
//   <data>/certs          TLS_DIR
//   <data>/backups        BACKUP_DIR
//   <data>/leads_exports  LEADS_OUTPUT_DIR
//   <data>/sync           SYNC_DIR
//   <data>/doc.key        DOC_KEY_FILE, unless DOC_ENCRYPTION_KEY is set
//   <data>/token.key      the token-signing key, unless PIN_SALT is set
//   <data>/server.lock    held by the running server (core/folder_guard.h)
#include <string>

namespace corvance::server {

inline constexpr const char* kDocKeyFile = "doc.key";
inline constexpr const char* kTokenKeyFile = "token.key";

// Reads the install's environment files, then points every unset place at
// the data folder. Returns the data folder. Used by the server and halvek.
std::string apply_data_folder_defaults();

// The shop server's start-up: the defaults above, the data folder created
// and held for the life of the process (folder_guard: a second server on it
// is refused) with a .gitignore laid in it, folders an earlier version kept
// beside the executable moved in, then the at-rest key and the
// token-signing key loaded (each file made on first start). Throws, naming
// the file, when a key file is there but unusable.
void prepare_data_folder();

}  // namespace corvance::server
