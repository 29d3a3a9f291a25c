// The signing keys on disk: a release key file holds the Ed25519 seed as 64
// hex digits and a newline; a root key file the same after "root:", so that
// neither is taken for the other. Mode 0600. Nothing here prints or logs the
// secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "release_spec.h"
#include "sign/release_sig.h"

namespace veltroy::server {

enum class EKeyKind { kRelease, kRoot };

// Writes a new random key of that kind to strPath, which must not exist
// (mode 0600). The key, or nullopt with a message naming the file and the
// reason.
std::optional<sign::CSigningKey> CreateKeyFile(const std::string& strPath, std::string& strError,
                                               EKeyKind eKind = EKeyKind::kRelease);

// Reads a key file of that kind written by CreateKeyFile (a key of the
// other kind is refused, saying so). strWarning is set when the file can be
// read by other users.
std::optional<sign::CSigningKey> ReadKeyFile(const std::string& strPath, std::string& strError, std::string& strWarning,
                                             EKeyKind eKind = EKeyKind::kRelease);

}  // namespace veltroy::server
