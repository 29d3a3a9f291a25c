// The quick form (--files or --manifest) without --cache: the release is
// encoded into a pack in the temporary directory ($TMPDIR, else /var/tmp),
// opened, and its name removed at once. The server's open descriptor keeps
// the file until the release is replaced, and the payloads go out of it as
// they do from any pack (sendfile), so serving a release takes the memory of
// a pack whatever the release's size, not the release's size.
#pragma once

#include <memory>
#include <string>

#include "release.h"
#include "release_spec.h"

namespace veltroy::server {

std::shared_ptr<const CRelease> BuildTemporaryPack(const ReleaseSpec& spec, const ReleaseOptions& opts,
                                                   std::string& strError);

}  // namespace veltroy::server
