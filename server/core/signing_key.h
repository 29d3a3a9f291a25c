// The release signing key on disk, and the defaults of a signed list: the
// key file holds the Ed25519 seed as 64 hex digits and a newline, mode 0600.
// Nothing here prints or logs the secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "release_spec.h"
#include "sign/release_sig.h"

namespace veltroy::server {

// Writes a new random key to strPath, which must not exist (mode 0600).
// The key, or nullopt with a message naming the file and the reason.
std::optional<sign::CSigningKey> CreateKeyFile(const std::string& strPath, std::string& strError);

// Reads a key file written by CreateKeyFile. strWarning is set when the file
// can be read by other users.
std::optional<sign::CSigningKey> ReadKeyFile(const std::string& strPath, std::string& strError,
                                             std::string& strWarning);

// The default release serial: the newest modification time (Unix seconds)
// of the release's source files; 0 for an empty release. false with the
// file when one cannot be examined.
bool NewestModification(const ReleaseSpec& spec, uint64_t& nSerial, std::string& strError);

}  // namespace veltroy::server
